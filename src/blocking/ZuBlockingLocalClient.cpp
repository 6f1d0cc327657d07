// SPDX-License-Identifier: MIT
#include "ZuBlockingLocalClient.h"

#include "ZuBlockingHandshake.h"
#include "connection/ZuAdmission.h"
#include "platform/ZuLocalName.h"

// A host built against one release keeps working with the next only while
// the public class stays its base and one pointer.
static_assert(sizeof(ZuBlockingLocalClient) == sizeof(QLocalSocket) + sizeof(void *),
              "ZuBlockingLocalClient keeps its state in ZuBlockingLocalClientPrivate");

class ZuBlockingLocalClientPrivate
{
public:
    // Whether the connection's bytes are the host's: only after this class's
    // waitForConnected, since QLocalSocket's own, reached through a base
    // pointer, checks no peer and shakes no hands.
    enum class Admission { None, Handshaking, Admitted };

    // False, with the error set, while the bytes are not the host's yet.
    bool mayTransfer(ZuBlockingLocalClient *q);

    ZuPeer::Policy m_nPeerPolicy = ZuPeer::SameUser;
    Admission m_nAdmission = Admission::None;
};

bool ZuBlockingLocalClientPrivate::mayTransfer(ZuBlockingLocalClient *q)
{
    if (m_nAdmission != Admission::None)
        return true;
    q->setErrorString(QStringLiteral("Connection to %1 not admitted: the peer check and the "
                                     "handshake run in ZuBlockingLocalClient::waitForConnected")
                              .arg(q->fullServerName()));
    return false;
}

ZuBlockingLocalClient::ZuBlockingLocalClient(QObject *parent)
    : QLocalSocket(parent)
    , m_pPrivate(new ZuBlockingLocalClientPrivate)
{
    // However the next connection is made, its bytes wait for the next admission.
    connect(this, &QLocalSocket::stateChanged, this, [this](QLocalSocket::LocalSocketState nState) {
        Q_D(ZuBlockingLocalClient);
        if (nState != QLocalSocket::ConnectedState)
            d->m_nAdmission = ZuBlockingLocalClientPrivate::Admission::None;
    });
}

ZuBlockingLocalClient::~ZuBlockingLocalClient()
{
    // QLocalSocket's destructor closes the socket after the private object is gone.
    disconnect(this, &QLocalSocket::stateChanged, this, nullptr);
}

void ZuBlockingLocalClient::connectToServer(const QString &strName, QIODevice::OpenMode openMode)
{
    QLocalSocket::connectToServer(ZuLocalName::path(strName), openMode);
}

bool ZuBlockingLocalClient::waitForConnected(int msecs)
{
    Q_D(ZuBlockingLocalClient);
    d->m_nAdmission = ZuBlockingLocalClientPrivate::Admission::None;
    if (!QLocalSocket::waitForConnected(msecs))
        return false;
    const ZuPeerCheck::Verdict verdict =
            ZuAdmission::decide(socketDescriptor(), ZuTransport::Kind::Local, d->m_nPeerPolicy);
    if (!verdict.bAllowed) {
        const QString strError = ZuPeerCheck::refusalText(fullServerName(), verdict);
        // Closing clears the error, so it is set once the socket is closed.
        // QLocalSocket lets no subclass set error(), which keeps what the
        // abort left; errorString() is the refusal's text.
        abort();
        setErrorString(strError);
        return false;
    }
    d->m_nAdmission = ZuBlockingLocalClientPrivate::Admission::Handshaking;
    const bool bShaken =
            zuBlockingHandshake(this, "local:" + QByteArray::number(qlonglong(socketDescriptor())));
    // A failed handshake may have left the socket connected; its bytes stay refused.
    d->m_nAdmission = bShaken && state() == ConnectedState
            ? ZuBlockingLocalClientPrivate::Admission::Admitted
            : ZuBlockingLocalClientPrivate::Admission::None;
    return bShaken;
}

qint64 ZuBlockingLocalClient::readData(char *pData, qint64 nMaxSize)
{
    Q_D(ZuBlockingLocalClient);
    return d->mayTransfer(this) ? QLocalSocket::readData(pData, nMaxSize) : -1;
}

qint64 ZuBlockingLocalClient::readLineData(char *pData, qint64 nMaxSize)
{
    Q_D(ZuBlockingLocalClient);
    return d->mayTransfer(this) ? QLocalSocket::readLineData(pData, nMaxSize) : -1;
}

qint64 ZuBlockingLocalClient::writeData(const char *pData, qint64 nSize)
{
    Q_D(ZuBlockingLocalClient);
    return d->mayTransfer(this) ? QLocalSocket::writeData(pData, nSize) : -1;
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
