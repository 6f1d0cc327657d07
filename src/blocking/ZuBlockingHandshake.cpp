// SPDX-License-Identifier: MIT
#include "ZuBlockingHandshake.h"

#include "ZuHandshakeTail.h"
#include "connection/ZuWireTrace.h"
#include "wire/ZuProtocol.h"

#include <QtCore/QIODevice>

namespace {

// A companion that keeps talking without ever ending in the answer is given
// up on once this much has arrived, instead of being listened to for ever.
constexpr qint64 kMaxHandshakeBytes = 64 * 1024;

void writeLine(QIODevice *pSocket, const QByteArray &baPeer, const char *pText)
{
    const QByteArray baLine = QByteArray(pText) + ZuProtocol::kLineTerminator;
    if (ZuWireTrace::isEnabled())
        ZuWireTrace::written(baPeer, baLine.constData(), baLine.size());
    pSocket->write(baLine);
}

} // namespace

bool zuBlockingHandshake(QIODevice *pSocket, const QByteArray &baPeer)
{
    writeLine(pSocket, baPeer, ZuProtocol::kSyn);
    if (!pSocket->waitForBytesWritten(ZuProtocol::timeoutMs()))
        return false;

    // Bytes the socket took in before now (while "SYN" was written, say) have
    // arrived already; waiting for more would let such an answer go unseen.
    if (pSocket->bytesAvailable() == 0 && !pSocket->waitForReadyRead(ZuProtocol::timeoutMs()))
        return false;

    ZuHandshakeTail tail;
    for (;;) {
        while (!pSocket->atEnd()) {
            const QByteArray baRead = pSocket->readAll();
            if (ZuWireTrace::isEnabled())
                ZuWireTrace::received(baPeer, baRead.constData(), baRead.size());
            tail.append(baRead);
        }
        if (ZuProtocol::endsInHandshakeAnswer(tail.text()))
            break;
        if (tail.receivedBytes() > kMaxHandshakeBytes)
            return false;
        if (!pSocket->waitForReadyRead(ZuProtocol::timeoutMs()))
            return false;
    }

    writeLine(pSocket, baPeer, ZuProtocol::kAck);
    return pSocket->waitForBytesWritten(ZuProtocol::timeoutMs());
}
