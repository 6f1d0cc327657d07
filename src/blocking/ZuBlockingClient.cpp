#include "ZuBlockingClient.h"

#include "ZuHandshakeTail.h"
#include "ZuProtocol.h"

namespace {

// A companion that keeps talking without ever ending in the answer is given
// up on once this much has arrived, instead of being listened to for ever.
constexpr qint64 kMaxHandshakeBytes = 64 * 1024;

QByteArray line(const char *pText)
{
    return QByteArray(pText) + ZuProtocol::kLineTerminator;
}

} // namespace

ZuBlockingClient::ZuBlockingClient(QObject *parent)
    : QTcpSocket(parent)
{
}

ZuBlockingClient::~ZuBlockingClient() = default;

bool ZuBlockingClient::waitForConnected(int msecs)
{
    if (!QTcpSocket::waitForConnected(msecs))
        return false;
    return handshake();
}

bool ZuBlockingClient::handshake()
{
    write(line(ZuProtocol::kSyn));
    if (!waitForBytesWritten(ZuProtocol::kTimeoutMs))
        return false;

    // Bytes the socket took in before now (while "SYN" was written, say) have
    // arrived already; waiting for more would let such an answer go unseen.
    if (bytesAvailable() == 0 && !waitForReadyRead(ZuProtocol::kTimeoutMs))
        return false;

    ZuHandshakeTail tail;
    for (;;) {
        while (!atEnd())
            tail.append(readAll());
        if (tail.text() == QLatin1String(ZuProtocol::kSynAck))
            break;
        if (tail.receivedBytes() > kMaxHandshakeBytes)
            return false;
        if (!waitForReadyRead(ZuProtocol::kTimeoutMs))
            return false;
    }

    write(line(ZuProtocol::kAck));
    return waitForBytesWritten(ZuProtocol::kTimeoutMs);
}
