// SPDX-License-Identifier: MIT
// The C companion's line reader over arbitrary bytes: the stream is fed whole,
// byte by byte and in a pseudo-random splitting, under a small line maximum
// taken from the first byte. Every feeding must give the lines a plain cut at
// "\n" gives, stop at the same line with the same failure, stay failed after
// it, and never hold more than the maximum.

#include "ZuFuzzCheck.h"

extern "C" {
#include "zucompanion.h"
}

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Collected {
    std::vector<std::string> lines;
    int status = 0;
};

int collect(void *pUser, const char *pLine, size_t nLen)
{
    auto *pCollected = static_cast<Collected *>(pUser);
    ZU_FUZZ_CHECK(pLine[nLen] == '\0');
    pCollected->lines.emplace_back(pLine, nLen);
    return 0;
}

// What the reader must give: lines cut at "\n" until one exceeds nMax.
Collected expected(const uint8_t *pData, size_t nSize, size_t nMax)
{
    Collected result;
    std::string line;
    for (size_t i = 0; i < nSize; ++i) {
        if (pData[i] == '\n') {
            result.lines.push_back(line);
            line.clear();
            continue;
        }
        line.push_back(char(pData[i]));
        if (line.size() > nMax) {
            result.status = ZUC_ERR_LINE_TOO_LONG;
            return result;
        }
    }
    return result;
}

// Feeds the stream in reads of the sizes nextSize() gives.
template <typename NextSize>
Collected feed(const uint8_t *pData, size_t nSize, size_t nMax, NextSize nextSize)
{
    Collected result;
    zuc_line_reader reader;
    zuc_line_reader_init(&reader, nMax);
    size_t nDone = 0;
    while (nDone < nSize && result.status == 0) {
        size_t nChunk = nextSize(nSize - nDone);
        // Exactly sized copies, so that AddressSanitizer sees any read past a chunk.
        std::vector<uint8_t> chunk(pData + nDone, pData + nDone + nChunk);
        result.status = zuc_line_reader_push(&reader, chunk.data(), chunk.size(), collect, &result);
        ZU_FUZZ_CHECK(reader.len <= nMax);
        ZU_FUZZ_CHECK(reader.cap <= nMax + 1);
        nDone += nChunk;
    }
    if (result.status != 0) {
        // A failed reader stays failed.
        const size_t nLines = result.lines.size();
        ZU_FUZZ_CHECK(zuc_line_reader_push(&reader, "x\n", 2, collect, &result) == result.status);
        ZU_FUZZ_CHECK(result.lines.size() == nLines);
    }
    zuc_line_reader_free(&reader);
    return result;
}

void same(const Collected &got, const Collected &want)
{
    ZU_FUZZ_CHECK(got.status == want.status);
    ZU_FUZZ_CHECK(got.lines == want.lines);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    if (nSize == 0)
        return 0;
    // 1..64, so that over-long lines and lines at the limit are common.
    const size_t nMax = 1 + pData[0] % 64;
    ++pData;
    --nSize;
    const Collected want = expected(pData, nSize, nMax);

    same(feed(pData, nSize, nMax, [](size_t nLeft) { return nLeft; }), want);
    same(feed(pData, nSize, nMax, [](size_t) { return size_t(1); }), want);
    ZuFuzzSplitter splitter(zuFuzzHash(pData, nSize));
    same(feed(pData, nSize, nMax,
              [&](size_t nLeft) {
                  const int nCap = nLeft > 4096 ? 4096 : int(nLeft);
                  return size_t(splitter.next(nCap));
              }),
         want);
    return 0;
}
