#include "ZuBlockingClient.h"

#include "ZuHandshakeTail.h"
#include "ZuProtocol.h"
#include "ZuWireTrace.h"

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
    // The host's own small writes would otherwise wait for delayed acknowledgements.
    setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return handshake();
}

void ZuBlockingClient::writeLine(const char *pText)
{
    const QByteArray baLine = line(pText);
    if (ZuWireTrace::isEnabled())
        ZuWireTrace::written(peerPort(), baLine.constData(), baLine.size());
    write(baLine);
}

bool ZuBlockingClient::handshake()
{
    writeLine(ZuProtocol::kSyn);
    if (!waitForBytesWritten(ZuProtocol::timeoutMs()))
        return false;

    // Bytes the socket took in before now (while "SYN" was written, say) have
    // arrived already; waiting for more would let such an answer go unseen.
    if (bytesAvailable() == 0 && !waitForReadyRead(ZuProtocol::timeoutMs()))
        return false;

    ZuHandshakeTail tail;
    for (;;) {
        while (!atEnd()) {
            const QByteArray baRead = readAll();
            if (ZuWireTrace::isEnabled())
                ZuWireTrace::received(peerPort(), baRead.constData(), baRead.size());
            tail.append(baRead);
        }
        if (tail.text() == QLatin1String(ZuProtocol::kSynAck))
            break;
        if (tail.receivedBytes() > kMaxHandshakeBytes)
            return false;
        if (!waitForReadyRead(ZuProtocol::timeoutMs()))
            return false;
    }

    writeLine(ZuProtocol::kAck);
    return waitForBytesWritten(ZuProtocol::timeoutMs());
}
