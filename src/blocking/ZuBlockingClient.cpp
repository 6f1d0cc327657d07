// SPDX-License-Identifier: MIT
#include "ZuBlockingClient.h"

#include "ZuBlockingHandshake.h"
#include "connection/ZuAdmission.h"

#include <QtNetwork/QHostAddress>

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
    return zuBlockingHandshake(this, QByteArray::number(peerPort()));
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
            ZuAdmission::decide(q->socketDescriptor(), ZuTransport::Kind::Tcp, m_nPeerPolicy);
    if (verdict.bAllowed)
        return true;
    const QString strError = ZuPeerCheck::refusalText(
            QStringLiteral("%1:%2").arg(q->peerAddress().toString()).arg(q->peerPort()), verdict);
    // Closing clears the error, so it is set once the socket is closed.
    q->abort();
    q->setSocketError(QAbstractSocket::SocketAccessError);
    q->setErrorString(strError);
    return false;
}
