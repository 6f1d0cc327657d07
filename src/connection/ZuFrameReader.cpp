// SPDX-License-Identifier: MIT
#include "ZuFrameReader.h"

#include "ZuProtocol.h"
#include "ZuQtCompat.h"

#include <climits>
#include <cstring>

namespace {

// The length field read as QString::toUInt(base 10) reads it. Plain digits,
// the common case, are read without building a string.
quint32 lengthField(const char *pData, int nSize, bool *pOk)
{
    if (nSize > 0 && nSize <= 9) {
        quint32 nValue = 0;
        int i = 0;
        for (; i < nSize && pData[i] >= '0' && pData[i] <= '9'; ++i)
            nValue = nValue * 10 + quint32(pData[i] - '0');
        if (i == nSize) {
            *pOk = true;
            return nValue;
        }
    }
    // Like every conversion of bytes to text here, the field ends at a zero byte.
    return zuToUInt10(zuFromUtf8(pData, nSize), pOk);
}

} // namespace

namespace ZuFrameReader {

Status next(const QByteArray &baBuffer, int nHead, qint32 &nLength, qint32 &nOffset, int &nScanned,
            qint32 nMaxLength)
{
    const int nAvailable = baBuffer.size() - nHead;
    if (nAvailable <= 0)
        return Status::Incomplete;
    const char *pHead = baBuffer.constData() + nHead;

    if (nLength == 0) {
        const int nMarker = ZuProtocol::kFrameMarkerSize;
        if (nAvailable < nMarker) {
            return std::memcmp(pHead, ZuProtocol::kFrameMarker, size_t(nAvailable)) == 0
                    ? Status::Incomplete
                    : Status::Blocked;
        }
        if (std::memcmp(pHead, ZuProtocol::kFrameMarker, nMarker) != 0)
            return Status::Blocked;

        const int nFrom = qMax(nScanned, nMarker);
        const void *pHash =
                std::memchr(pHead + nFrom, ZuProtocol::kFrameSeparator, size_t(nAvailable - nFrom));
        if (!pHash) {
            nScanned = nAvailable;
            return nAvailable - nMarker > kMaxHeaderScan ? Status::Blocked : Status::Incomplete;
        }
        if (pHash > pHead + nMarker + kMaxHeaderScan)
            return Status::Blocked;
        const int nHash = int(static_cast<const char *>(pHash) - pHead);
        nScanned = nHash;
        nOffset = nHash + 1;

        bool bOk = false;
        const quint32 nValue = lengthField(pHead + nMarker, nHash - nMarker, &bOk);
        // A length that cannot even hold its own header, or that overflows the
        // signed length, is as unreadable as one that does not convert.
        const bool bUsable = bOk && nValue <= quint32(INT_MAX) && nValue >= quint32(nOffset);
        nLength = bUsable ? qint32(nValue) : 0;
        if (nLength == 0)
            return Status::Blocked;
        if (nLength > nMaxLength)
            return Status::TooLarge;
    }

    return nLength > nAvailable ? Status::Incomplete : Status::Frame;
}

QString payloadText(const char *pData, int nSize)
{
    return zuFromUtf8(pData, nSize);
}

} // namespace ZuFrameReader
