// SPDX-License-Identifier: MIT
#include "ZuFrameReader.h"

#include "ZuProtocol.h"
#include "platform/ZuQtCompat.h"

#include <climits>
#include <cstring>

#if defined(__SSE2__)
#  include <emmintrin.h>
#endif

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

bool isPlainByte(char cByte)
{
    const auto nByte = static_cast<unsigned char>(cByte);
    return nByte != 0 && nByte < 0x80;
}

#if defined(__SSE2__)
// Whether all 16 bytes are plain: the top bit marks a non-ASCII byte, and a
// zero byte compares as 0xff.
bool isPlainBlock(__m128i bytes)
{
    const __m128i zero = _mm_setzero_si128();
    return _mm_movemask_epi8(_mm_or_si128(bytes, _mm_cmpeq_epi8(bytes, zero))) == 0;
}
#endif

// Copies nSize bytes as UTF-16 to pOut while every one of them is ASCII and
// not zero; false as soon as one is not (pOut then holds a partial copy).
bool widenAscii(const char *pData, int nSize, char16_t *pOut)
{
    int i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= nSize; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pData + i));
        if (!isPlainBlock(bytes))
            return false;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(pOut + i), _mm_unpacklo_epi8(bytes, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(pOut + i + 8), _mm_unpackhi_epi8(bytes, zero));
    }
#endif
    for (; i < nSize; ++i) {
        if (!isPlainByte(pData[i]))
            return false;
        pOut[i] = char16_t(static_cast<unsigned char>(pData[i]));
    }
    return true;
}

} // namespace

ZuFrameReader::Status ZuFrameReader::next()
{
    const int nAvailable = heldSize();
    if (nAvailable <= 0)
        return Status::Incomplete;
    const char *pHead = held();

    if (m_nLength == 0) {
        const int nMarker = ZuProtocol::kFrameMarkerSize;
        const bool bMarker =
                std::memcmp(pHead, ZuProtocol::kFrameMarker, size_t(qMin(nAvailable, nMarker)))
                == 0;
        if (!bMarker) {
            m_blocker = Blocker::Marker;
            return Status::Blocked;
        }
        if (nAvailable < nMarker)
            return Status::Incomplete;

        const int nFrom = qMax(m_nScanned, nMarker);
        const void *pHash =
                std::memchr(pHead + nFrom, ZuProtocol::kFrameSeparator, size_t(nAvailable - nFrom));
        if (!pHash) {
            m_nScanned = nAvailable;
            if (nAvailable - nMarker <= kMaxHeaderScan)
                return Status::Incomplete;
            m_blocker = Blocker::Separator;
            return Status::Blocked;
        }
        if (pHash > pHead + nMarker + kMaxHeaderScan) {
            m_blocker = Blocker::Separator;
            return Status::Blocked;
        }
        const int nHash = int(static_cast<const char *>(pHash) - pHead);
        m_nScanned = nHash;
        m_nOffset = nHash + 1;

        bool bOk = false;
        const quint32 nValue = lengthField(pHead + nMarker, nHash - nMarker, &bOk);
        // A length that cannot even hold its own header, or that overflows the
        // signed length, is as unreadable as one that does not convert.
        const bool bUsable = bOk && nValue <= quint32(INT_MAX) && nValue >= quint32(m_nOffset);
        m_nLength = bUsable ? qint32(nValue) : 0;
        if (m_nLength == 0) {
            m_blocker = bOk && nValue <= quint32(INT_MAX) ? Blocker::ShortLength : Blocker::Length;
            return Status::Blocked;
        }
        if (m_nLength > m_nMaxLength)
            return Status::TooLarge;
    }

    if (m_nPreview == 0)
        return m_nLength > nAvailable ? Status::Incomplete : Status::Frame;
    trim();
    const int nKept = keptLength();
    return heldSize() < nKept || m_nDropped < m_nLength - nKept ? Status::Incomplete
                                                                : Status::Frame;
}

int ZuFrameReader::keptLength() const
{
    return m_nPreview > 0 ? int(qMin<qint64>(m_nLength, qint64(m_nOffset) + m_nPreview))
                          : m_nLength;
}

void ZuFrameReader::trim()
{
    const int nKept = keptLength();
    const int nHeld = heldSize();
    const qint64 nToDrop = qMin<qint64>(nHeld - nKept, m_nLength - nKept - m_nDropped);
    if (nToDrop <= 0)
        return;
    m_baBuffer.remove(m_nHead + nKept, int(nToDrop));
    m_nDropped += nToDrop;
}

void ZuFrameReader::appendStreaming(const char *pData, int nSize)
{
    // The header is known: fill the preview, count what the frame has left, keep what follows.
    const int nKept = keptLength();
    const int nFill = qMin(qMax(0, nKept - heldSize()), nSize);
    m_baBuffer.append(pData, nFill);
    pData += nFill;
    nSize -= nFill;
    const int nSkip = int(qMin<qint64>(nSize, m_nLength - nKept - m_nDropped));
    if (nSkip > 0) {
        m_nDropped += nSkip;
        pData += nSkip;
        nSize -= nSkip;
    }
    m_baBuffer.append(pData, nSize);
}

qint64 ZuFrameReader::receivedSize() const
{
    if (m_nLength == 0)
        return heldSize();
    return qMin(heldSize(), keptLength()) + m_nDropped;
}

void ZuFrameReader::consume()
{
    m_nHead += keptLength();
    m_nLength = 0;
    m_nOffset = 0;
    m_nScanned = 0;
    m_nDropped = 0;
}

void ZuFrameReader::compact()
{
    if (m_nHead > 0)
        m_baBuffer.remove(0, m_nHead);
    m_nHead = 0;
}

void ZuFrameReader::clear()
{
    m_baBuffer = QByteArray();
    m_nHead = 0;
    m_nLength = 0;
    m_nOffset = 0;
    m_nScanned = 0;
    m_nDropped = 0;
    m_blocker = Blocker::None;
}

bool ZuFrameReader::isPlainAscii(const char *pData, int nSize)
{
    int i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= nSize; i += 16) {
        if (!isPlainBlock(_mm_loadu_si128(reinterpret_cast<const __m128i *>(pData + i))))
            return false;
    }
#endif
    for (; i < nSize; ++i) {
        if (!isPlainByte(pData[i]))
            return false;
    }
    return true;
}

QString ZuFrameReader::payloadText(const char *pData, int nSize)
{
    // Most payloads are ASCII without a zero byte (most JSON is): checked and
    // widened in one pass into the string's own storage, which measured faster
    // than Qt's UTF-8 decoder and its Latin-1 conversion on this short text.
    // Anything else is decoded by Qt.
    if (nSize > 0) {
        QString strText(nSize, Qt::Uninitialized);
        if (widenAscii(pData, nSize, reinterpret_cast<char16_t *>(strText.data())))
            return strText;
    }
    return zuFromUtf8(pData, nSize);
}
