// SPDX-License-Identifier: MIT
#ifndef ZUHANDSHAKETAIL_H
#define ZUHANDSHAKETAIL_H

#include "platform/ZuQtCompat.h"
#include "wire/ZuProtocol.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

// Keeps, in constant memory and time per byte, what the blocking handshake
// tests after every read with ZuProtocol::endsInHandshakeAnswer(): the last characters of everything received so far
// decoded as QString::fromUtf8 does (UTF-16 units, the text ending at the
// first zero byte), exactly as if the whole stream had been decoded again.
class ZuHandshakeTail
{
public:
    static constexpr int kTailChars = ZuProtocol::kSynAckChars;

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
        if (m_baWindow.size() > kWindowBytes)
            m_baWindow.remove(0, m_baWindow.size() - kWindowBytes);
    }

    // The last kTailChars units of the decoded text (all of it when shorter).
    QString text() const { return zuFromUtf8(m_baWindow).right(kTailChars); }

    // Every byte appended so far, those after a zero byte included.
    qint64 receivedBytes() const { return m_nReceived; }

private:
    // The last seven units come from at most seven decoder steps, each one
    // byte or a lead byte with up to three continuation bytes, so they lie in
    // the last 28 bytes. Decoding started earlier takes stray continuation
    // bytes one at a time and is in step again at the first byte of those
    // steps; a byte order mark it drops at its start lies before them as well.
    static constexpr int kWindowBytes = kTailChars * 4;

    QByteArray m_baWindow; // the last bytes of the text, which ends before the first zero byte
    qint64 m_nReceived = 0;
    bool m_bTextEnded = false;
};

#endif // ZUHANDSHAKETAIL_H
