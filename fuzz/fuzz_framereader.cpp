// SPDX-License-Identifier: MIT
// Frame cutting over arbitrary bytes: the stream is fed whole, byte by byte and
// in two pseudo-random splittings; every feeding must give the same messages
// and the same final state, and no read may reach past the received bytes.

#include "ZuFuzzCheck.h"
#include "platform/ZuQtCompat.h"
#include "wire/ZuFrameReader.h"

#include <QtCore/QStringList>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

using Status = ZuFrameReader::Status;

// Small, so that frames over the limit are common in the inputs.
constexpr qint32 kMaxLength = 4096;

// The framed socket's read handling, without the socket: append, cut every
// whole frame from a moving head, compact once.
class ZuFuzzConnection
{
public:
    void read(const char *pData, int nSize)
    {
        // A head that can never become a frame stops delivery for good, and
        // what arrives after it is dropped, as the socket does.
        if (m_bStopped)
            return;
        m_reader.append(pData, nSize);
        // The reader sees the bytes in a block of exactly their size, so that
        // AddressSanitizer catches any look past the end.
        const int nBuffered = m_reader.heldSize();
        std::unique_ptr<char[]> pExact(new char[size_t(nBuffered ? nBuffered : 1)]);
        std::memcpy(pExact.get(), m_reader.held(), size_t(nBuffered));
        m_reader.replaceBuffer(QByteArray::fromRawData(pExact.get(), nBuffered));

        int nConsumed = 0;
        for (;;) {
            m_status = m_reader.next();
            if (m_status != Status::Frame)
                break;
            const qint32 nLength = m_reader.frameLength();
            ZU_FUZZ_CHECK(m_reader.payloadOffset() >= 5 && m_reader.payloadOffset() <= nLength);
            ZU_FUZZ_CHECK(nLength <= nBuffered - nConsumed && nLength <= kMaxLength);
            ZU_FUZZ_CHECK(m_reader.frame() == pExact.get() + nConsumed);
            const char *pPayload = m_reader.payload();
            m_listMessages.append(ZuFrameReader::payloadText(pPayload, m_reader.payloadSize()));
            // The ASCII shortcut reads exactly as Qt's own decoding does.
            ZU_FUZZ_CHECK(m_listMessages.last() == zuFromUtf8(pPayload, m_reader.payloadSize()));
            m_reader.consume();
            nConsumed += nLength;
        }
        ZU_FUZZ_CHECK(m_reader.scanned() >= 0 && m_reader.scanned() <= nBuffered - nConsumed);
        // A header that blocked keeps its payload offset beside a zero length.
        ZU_FUZZ_CHECK(m_reader.declaredLength() == 0
                      || (m_reader.payloadOffset() >= 5
                          && m_reader.payloadOffset() <= m_reader.declaredLength()));
        // The reader takes its own copy back before the exact block goes.
        m_reader.replaceBuffer(QByteArray(pExact.get(), nBuffered));
        m_reader.compact();
        m_baLeft = QByteArray(m_reader.held(), m_reader.heldSize());
        if (m_status == Status::Blocked || m_status == Status::TooLarge) {
            ZU_FUZZ_CHECK(m_status == Status::Blocked || m_reader.declaredLength() > kMaxLength);
            m_bStopped = true;
            m_reader.clear();
            m_baLeft.clear();
        }
    }

    bool operator==(const ZuFuzzConnection &other) const
    {
        return m_listMessages == other.m_listMessages && m_baLeft == other.m_baLeft
                && m_reader.declaredLength() == other.m_reader.declaredLength()
                && m_reader.payloadOffset() == other.m_reader.payloadOffset()
                && m_status == other.m_status && m_bStopped == other.m_bStopped;
    }

    QStringList m_listMessages;
    ZuFrameReader m_reader{kMaxLength};
    QByteArray m_baLeft; // what the reader holds after a read, as a copy of its own
    Status m_status = Status::Incomplete;
    bool m_bStopped = false;
};

ZuFuzzConnection feed(const char *pData, int nSize, ZuFuzzSplitter *pSplitter, int nStep)
{
    ZuFuzzConnection connection;
    int nDone = 0;
    do {
        const int nLeft = nSize - nDone;
        const int nRead =
                pSplitter ? pSplitter->next(nLeft > 0 ? nLeft : 1) : (nStep > 0 ? nStep : nLeft);
        const int nTake = nRead < nLeft ? nRead : nLeft;
        connection.read(pData + nDone, nTake);
        nDone += nTake;
    } while (nDone < nSize);
    return connection;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    if (nSize > 1 << 20)
        return 0;
    const char *pBytes = reinterpret_cast<const char *>(pData);
    const int nBytes = int(nSize);

    const ZuFuzzConnection whole = feed(pBytes, nBytes, nullptr, 0);
    const unsigned long long nHash = zuFuzzHash(pData, nSize);
    ZuFuzzSplitter first(nHash);
    ZuFuzzSplitter second(nHash * 31 + 7);
    ZU_FUZZ_CHECK(feed(pBytes, nBytes, &first, 0) == whole);
    ZU_FUZZ_CHECK(feed(pBytes, nBytes, &second, 0) == whole);
    if (nBytes <= 4096)
        ZU_FUZZ_CHECK(feed(pBytes, nBytes, nullptr, 1) == whole);
    return 0;
}
