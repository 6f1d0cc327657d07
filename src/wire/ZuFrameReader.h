// SPDX-License-Identifier: MIT
#ifndef ZUFRAMEREADER_H
#define ZUFRAMEREADER_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <climits>

// Cuts "FCS<length>#<payload>" frames out of the bytes received so far without
// copying them, and keeps the cursor over the frame at their head between
// reads. Pure byte work: no socket, no signals, so tests, benchmarks and
// fuzzers drive the same object the connection does.
// With a preview limit it streams instead: of each frame it keeps the header
// and the first bytes of the payload, and only counts the rest as it passes,
// so that a reader that records frames (the tool's proxy) holds about the
// same few bytes whatever size a frame declares.
class ZuFrameReader
{
public:
    enum class Status {
        Frame,      // a whole frame starts at the head; its payload is known
        Incomplete, // wait for more bytes
        Blocked,    // the head can never become a frame; nothing is consumed
        TooLarge    // the head declares more than the reader accepts; nothing is consumed
    };

    // Why the head is Blocked.
    enum class Blocker {
        None,
        Marker,      // it does not begin with "FCS"
        Separator,   // no "#" within kMaxHeaderScan bytes after "FCS"
        Length,      // the length field does not convert, or overflows
        ShortLength, // the length converts but cannot hold the frame's own header
    };

    // A real header is "FCS", at most ten digits and a few characters of white
    // space and sign; this many bytes after "FCS" without a "#" can never be one.
    static constexpr int kMaxHeaderScan = 64 * 1024;

    // A declared length above nMaxLength gives TooLarge.
    explicit ZuFrameReader(qint32 nMaxLength = INT_MAX)
        : m_nMaxLength(nMaxLength)
    {
    }

    void setMaxLength(qint32 nMaxLength) { m_nMaxLength = nMaxLength; }
    qint32 maxLength() const { return m_nMaxLength; }

    // Keeps at most nBytes of each payload (0, the default: whole frames). Set
    // it before the first append.
    void setPreviewLimit(int nBytes) { m_nPreview = nBytes; }
    int previewLimit() const { return m_nPreview; }

    // Adds received bytes behind those held; with a preview limit, those of the
    // head frame's payload past its preview are counted and not kept.
    void append(const char *pData, int nSize)
    {
        if (m_nPreview > 0 && m_nLength > 0)
            appendStreaming(pData, nSize);
        else
            m_baBuffer.append(pData, nSize);
    }
    void append(const QByteArray &baData) { append(baData.constData(), baData.size()); }

    // Examines the frame at the head. On Frame, frame() and payload() show it
    // until consume(); on TooLarge, declaredLength() is the length it declared.
    Status next();
    // Moves the head past the frame next() found.
    void consume();
    // Gives back the bytes of consumed frames; once per read, so that a burst
    // of small frames costs time linear in its bytes.
    void compact();
    // Drops every byte held and the cursor.
    void clear();

    const char *frame() const { return m_baBuffer.constData() + m_nHead; }
    qint32 frameLength() const { return m_nLength; }
    const char *payload() const { return frame() + m_nOffset; }
    // The declared payload size; with a preview limit only previewSize() of it is held.
    int payloadSize() const { return m_nLength - m_nOffset; }
    // The bytes of the head frame's payload that payload() holds.
    int previewSize() const
    {
        return m_nPreview > 0 ? qMin(payloadSize(), m_nPreview) : payloadSize();
    }
    // Bytes of the head frame that have arrived, those only counted included.
    qint64 receivedSize() const;
    // Why next() said Blocked; None otherwise.
    Blocker blocker() const { return m_blocker; }

    // The head frame's declared length once its header has been read, else 0.
    qint32 declaredLength() const { return m_nLength; }
    // The head frame's payload offset, kept beside a zero length by a header
    // that blocked.
    qint32 payloadOffset() const { return m_nOffset; }
    // Where the search for the head's "#" resumes, counted from the head.
    int scanned() const { return m_nScanned; }
    // The bytes held from the head on.
    const char *held() const { return frame(); }
    int heldSize() const { return m_baBuffer.size() - m_nHead; }

    // Holds baSame, the very bytes it holds now, in place of its own copy: a
    // fuzzer hands over a block of exactly their size, so that a look past
    // the end shows.
    void replaceBuffer(const QByteArray &baSame) { m_baBuffer = baSame; }

    // The payload as text: UTF-8, ending at the first zero byte.
    static QString payloadText(const char *pData, int nSize);
    // Whether every byte is ASCII and none is zero: payloadText() then holds
    // exactly these bytes, one character each.
    static bool isPlainAscii(const char *pData, int nSize);

private:
    void appendStreaming(const char *pData, int nSize);
    // The bytes of the head frame that are held: all, or the header and the preview.
    int keptLength() const;
    // Drops what is held of the head frame's payload past its preview.
    void trim();

    QByteArray m_baBuffer;
    int m_nHead = 0;      // where the head frame starts in m_baBuffer
    qint32 m_nLength = 0; // its declared length, 0 while no usable header is known
    qint32 m_nOffset = 0; // its payload offset, relative to the head
    int m_nScanned = 0;
    qint32 m_nMaxLength;
    int m_nPreview = 0;    // bytes of each payload kept; 0: all
    qint64 m_nDropped = 0; // bytes of the head frame counted and not kept
    Blocker m_blocker = Blocker::None;
};

#endif // ZUFRAMEREADER_H
