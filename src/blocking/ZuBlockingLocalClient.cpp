// SPDX-License-Identifier: MIT
#include "ZuBlockingLocalClient.h"

#include "ZuBlockingHandshake.h"
#include "ZuLocalName.h"
#include "ZuPeerCheck.h"

// A host built against one release keeps working with the next only while
// the public class stays its base and one pointer.
static_assert(sizeof(ZuBlockingLocalClient) == sizeof(QLocalSocket) + sizeof(void *),
              "ZuBlockingLocalClient keeps its state in ZuBlockingLocalClientPrivate");

class ZuBlockingLocalClientPrivate
{
public:
    ZuPeer::Policy m_nPeerPolicy = ZuPeer::SameUser;
};

ZuBlockingLocalClient::ZuBlockingLocalClient(QObject *parent)
    : QLocalSocket(parent)
    , m_pPrivate(new ZuBlockingLocalClientPrivate)
{
}

ZuBlockingLocalClient::~ZuBlockingLocalClient() = default;

void ZuBlockingLocalClient::connectToServer(const QString &strName, QIODevice::OpenMode openMode)
{
    QLocalSocket::connectToServer(ZuLocalName::path(strName), openMode);
}

bool ZuBlockingLocalClient::waitForConnected(int msecs)
{
    Q_D(ZuBlockingLocalClient);
    if (!QLocalSocket::waitForConnected(msecs))
        return false;
    const ZuPeerCheck::Verdict verdict =
            ZuPeerCheck::check(socketDescriptor(), ZuPeerCheck::Transport::Local, d->m_nPeerPolicy);
    if (!verdict.bAllowed) {
        const QString strError = QStringLiteral("Connection to %1 refused: %2")
                                         .arg(fullServerName(), verdict.strReason);
        // Closing clears the error, so it is set once the socket is closed.
        abort();
        setErrorString(strError);
        return false;
    }
    return zuBlockingHandshake(this, "local:" + QByteArray::number(qlonglong(socketDescriptor())));
}

void ZuBlockingLocalClient::setPeerPolicy(ZuPeer::Policy nPolicy)
{
    Q_D(ZuBlockingLocalClient);
    d->m_nPeerPolicy = nPolicy;
}

ZuPeer::Policy ZuBlockingLocalClient::peerPolicy() const
{
    Q_D(const ZuBlockingLocalClient);
    return d->m_nPeerPolicy;
}
