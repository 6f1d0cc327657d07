// SPDX-License-Identifier: MIT
#include "ZuBlockingClient.h"

#include "ZuHandshakeTail.h"
#include "ZuPeerCheck.h"
#include "ZuProtocol.h"
#include "ZuWireTrace.h"

#include <QtNetwork/QHostAddress>

namespace {

// A companion that keeps talking without ever ending in the answer is given
// up on once this much has arrived, instead of being listened to for ever.
constexpr qint64 kMaxHandshakeBytes = 64 * 1024;

QByteArray line(const char *pText)
{
    return QByteArray(pText) + ZuProtocol::kLineTerminator;
}

} // namespace

// A host built against one release keeps working with the next only while
// the public class stays its base and one pointer.
static_assert(sizeof(ZuBlockingClient) == sizeof(QTcpSocket) + sizeof(void *),
              "ZuBlockingClient keeps its state in ZuBlockingClientPrivate");

class ZuBlockingClientPrivate
{
    Q_DECLARE_PUBLIC(ZuBlockingClient)

public:
    explicit ZuBlockingClientPrivate(ZuBlockingClient *q)
        : q_ptr(q)
    {
    }

    bool admitPeer();
    bool handshake();
    void writeLine(const char *pText);

    ZuBlockingClient *const q_ptr;
    ZuPeer::Policy m_nPeerPolicy = ZuPeer::SameUser;
};

ZuBlockingClient::ZuBlockingClient(QObject *parent)
    : QTcpSocket(parent)
    , m_pPrivate(new ZuBlockingClientPrivate(this))
{
}

ZuBlockingClient::~ZuBlockingClient() = default;

bool ZuBlockingClient::waitForConnected(int msecs)
{
    Q_D(ZuBlockingClient);
    if (!QTcpSocket::waitForConnected(msecs) || !d->admitPeer())
        return false;
    // The host's own small writes would otherwise wait for delayed acknowledgements.
    setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return d->handshake();
}

void ZuBlockingClient::setPeerPolicy(ZuPeer::Policy nPolicy)
{
    Q_D(ZuBlockingClient);
    d->m_nPeerPolicy = nPolicy;
}

ZuPeer::Policy ZuBlockingClient::peerPolicy() const
{
    Q_D(const ZuBlockingClient);
    return d->m_nPeerPolicy;
}

bool ZuBlockingClientPrivate::admitPeer()
{
    Q_Q(ZuBlockingClient);
    const ZuPeerCheck::Verdict verdict =
            ZuPeerCheck::check(q->socketDescriptor(), ZuPeerCheck::Transport::Tcp, m_nPeerPolicy);
    if (verdict.bAllowed)
        return true;
    const QString strError = QStringLiteral("Connection to %1:%2 refused: %3")
                                     .arg(q->peerAddress().toString())
                                     .arg(q->peerPort())
                                     .arg(verdict.strReason);
    // Closing clears the error, so it is set once the socket is closed.
    q->abort();
    q->setSocketError(QAbstractSocket::SocketAccessError);
    q->setErrorString(strError);
    return false;
}

void ZuBlockingClientPrivate::writeLine(const char *pText)
{
    Q_Q(ZuBlockingClient);
    const QByteArray baLine = line(pText);
    if (ZuWireTrace::isEnabled())
        ZuWireTrace::written(q->peerPort(), baLine.constData(), baLine.size());
    q->write(baLine);
}

bool ZuBlockingClientPrivate::handshake()
{
    Q_Q(ZuBlockingClient);
    writeLine(ZuProtocol::kSyn);
    if (!q->waitForBytesWritten(ZuProtocol::timeoutMs()))
        return false;

    // Bytes the socket took in before now (while "SYN" was written, say) have
    // arrived already; waiting for more would let such an answer go unseen.
    if (q->bytesAvailable() == 0 && !q->waitForReadyRead(ZuProtocol::timeoutMs()))
        return false;

    ZuHandshakeTail tail;
    for (;;) {
        while (!q->atEnd()) {
            const QByteArray baRead = q->readAll();
            if (ZuWireTrace::isEnabled())
                ZuWireTrace::received(q->peerPort(), baRead.constData(), baRead.size());
            tail.append(baRead);
        }
        if (tail.text() == QLatin1String(ZuProtocol::kSynAck))
            break;
        if (tail.receivedBytes() > kMaxHandshakeBytes)
            return false;
        if (!q->waitForReadyRead(ZuProtocol::timeoutMs()))
            return false;
    }

    writeLine(ZuProtocol::kAck);
    return q->waitForBytesWritten(ZuProtocol::timeoutMs());
}
