// SPDX-License-Identifier: MIT
#ifndef ZUFUZZCHECK_H
#define ZUFUZZCHECK_H

#include <cstdio>
#include <cstdlib>

// A violated property stops the fuzzer with the failing condition, so the
// input that caused it is saved as a crash.
#define ZU_FUZZ_CHECK(condition)                                                                   \
  do {                                                                                             \
    if (!(condition)) {                                                                            \
      std::fprintf(stderr, "%s:%d: property violated: %s\n", __FILE__, __LINE__, #condition);      \
      std::abort();                                                                                \
    }                                                                                              \
  } while (0)

// Deterministic read sizes drawn from the input itself, so that a saved
// input replays the same splits.
class ZuFuzzSplitter
{
public:
    explicit ZuFuzzSplitter(unsigned long long nSeed)
        : m_nState(nSeed | 1)
    {
    }

    // The size of the next read, 1..nMax, biased towards small reads.
    int next(int nMax)
    {
        m_nState ^= m_nState << 13;
        m_nState ^= m_nState >> 7;
        m_nState ^= m_nState << 17;
        const int nLimit = (m_nState & 3) == 0 ? nMax : (m_nState & 1 ? 4 : 32);
        return 1 + int((m_nState >> 8) % unsigned(nLimit < nMax ? nLimit : nMax));
    }

private:
    unsigned long long m_nState;
};

inline unsigned long long zuFuzzHash(const unsigned char *pData, size_t nSize)
{
    unsigned long long nHash = 1469598103934665603ULL;
    for (size_t i = 0; i < nSize; ++i)
        nHash = (nHash ^ pData[i]) * 1099511628211ULL;
    return nHash;
}

#endif // ZUFUZZCHECK_H
