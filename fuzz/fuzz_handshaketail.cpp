// SPDX-License-Identifier: MIT
// The blocking handshake's running tail over arbitrary bytes in arbitrary
// reads: after every read it must equal the last seven characters of a full
// decode of everything received up to the first zero byte.

#include "ZuFuzzCheck.h"
#include "blocking/ZuHandshakeTail.h"

#include <cstdint>

namespace {

void check(const char *pData, int nSize, ZuFuzzSplitter *pSplitter)
{
    ZuHandshakeTail tail;
    int nDone = 0;
    while (nDone < nSize) {
        const int nLeft = nSize - nDone;
        const int nRead = pSplitter ? qMin(pSplitter->next(nLeft), nLeft) : nLeft;
        tail.append(QByteArray(pData + nDone, nRead));
        nDone += nRead;
        const QString strFull = QString::fromUtf8(pData, int(qstrnlen(pData, uint(nDone))));
        ZU_FUZZ_CHECK(tail.text() == strFull.right(ZuHandshakeTail::kTailChars));
        ZU_FUZZ_CHECK(tail.receivedBytes() == nDone);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    if (nSize > 1 << 16)
        return 0;
    const char *pBytes = reinterpret_cast<const char *>(pData);
    check(pBytes, int(nSize), nullptr);
    ZuFuzzSplitter splitter(zuFuzzHash(pData, nSize));
    check(pBytes, int(nSize), &splitter);
    return 0;
}
