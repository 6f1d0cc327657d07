#ifndef ZUHANDSHAKETAIL_H
#define ZUHANDSHAKETAIL_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

// Keeps, in constant memory and time per byte, what the blocking handshake
// tests after every read: the last characters of everything received so far
// decoded as QString::fromUtf8 does (UTF-16 units, the text ending at the
// first zero byte), exactly as if the whole stream had been decoded again.
class ZuHandshakeTail
{
public:
    static constexpr int kTailChars = 7; // the length of "SYN-ACK"

    // Adds the bytes of one more read.
    void append(const QByteArray &baData)
    {
        m_nReceived += baData.size();
        if (m_bTextEnded)
            return;
        int nEnd = baData.indexOf('\0');
        if (nEnd >= 0)
            m_bTextEnded = true; // nothing after a zero byte can change the text again
        else
            nEnd = baData.size();
        m_baWindow.append(baData.constData(), nEnd);
        if (m_baWindow.size() > kWindowBytes) {
            const int nDrop = m_baWindow.size() - kWindowBytes;
            m_baWindow.remove(0, nDrop);
            m_nWindowStart += nDrop;
        }
    }

    // The last kTailChars units of the decoded text (all of it when shorter).
    QString text() const
    {
        // The decoder consumes one byte at a time, or a lead byte with up to
        // three continuation bytes for a valid character, and emits at least
        // one unit per step; so the last steps that give kTailChars units lie
        // within the last kTailChars * 4 bytes, and decoding can restart at
        // any step boundary before them with the same result.
        int nStart = qMax(0, m_baWindow.size() - kTailChars * kMaxStepBytes);
        while (nStart > 0 && !isStepBoundary(nStart))
            --nStart;
        if (m_nWindowStart + nStart == 0)
            return QString::fromUtf8(m_baWindow.constData(), m_baWindow.size()).right(kTailChars);
        // Only the very start of the stream drops a byte order mark, so an ASCII
        // sentinel keeps one that begins the restarted part.
        const QByteArray baPart = 'A' + m_baWindow.mid(nStart);
        return QString::fromUtf8(baPart.constData(), baPart.size()).mid(1).right(kTailChars);
    }

    // Every byte appended so far, those after a zero byte included.
    qint64 receivedBytes() const { return m_nReceived; }

private:
    static constexpr int kMaxStepBytes = 4;
    // Room for the steps of the tail plus the three bytes a boundary test looks back.
    static constexpr int kWindowBytes = kTailChars * kMaxStepBytes + 4;

    static bool isContinuation(char c) { return (uchar(c) & 0xC0) == 0x80; }

    // A step begins at any byte that cannot continue a sequence, and right after
    // three continuation bytes, since no valid sequence is longer than four.
    bool isStepBoundary(int nPos) const
    {
        if (!isContinuation(m_baWindow.at(nPos)))
            return true;
        return nPos >= 3 && isContinuation(m_baWindow.at(nPos - 1))
                && isContinuation(m_baWindow.at(nPos - 2))
                && isContinuation(m_baWindow.at(nPos - 3));
    }

    QByteArray m_baWindow;     // the last bytes of the text, which ends before the first zero byte
    qint64 m_nWindowStart = 0; // position of m_baWindow's first byte in the stream
    qint64 m_nReceived = 0;
    bool m_bTextEnded = false;
};

#endif // ZUHANDSHAKETAIL_H
