// SPDX-License-Identifier: MIT
#include "ZuSocketServer.h"

#include "ZuServerCore.h"
#include "ZuSocketServer_p.h"

namespace {

// Both products are computed in int before widening: 256 MiB is 268435456 and fits, while a first
// factor of 2048 would overflow.
constexpr qint64 kDefaultMaxPendingWriteBytes = 64 * 1024 * 1024;
constexpr qint64 kDefaultMaxPendingReadBytes = 256 * 1024 * 1024;

} // namespace

// A host built against one release keeps working with the next only while
// the public class stays its base and one pointer.
static_assert(sizeof(ZuSocketServer) == sizeof(QObject) + sizeof(void *),
              "ZuSocketServer keeps its state in ZuSocketServerPrivate");

// The core is made as a child of this object, so the private object only borrows its pointer.
// Everything is wired here, before a host can call listen(), so no early client or message goes
// unreported.
ZuSocketServer::ZuSocketServer(QObject *parent)
    : QObject(parent)
    , m_pPrivate(new ZuSocketServerPrivate(new ZuServerCore(this)))
{
    Q_D(ZuSocketServer);
    connect(d->m_pServer, &ZuServerCore::sgClientsChanged, this, &ZuSocketServer::sgClientsChanged);
    // The one signal a message crosses is the public one.
    d->m_pServer->setMessageSink(
            [this](int nClient, const QString &strData) { Q_EMIT sgResponse(nClient, strData); });
    connect(d->m_pServer, &ZuServerCore::sgClientGone, this, &ZuSocketServer::sgClientGone);
    // maxFrameSize() answers from the private object's copy of the limit, so its default is pushed
    // into the core here to keep the two equal; the other bounds are held by the core alone.
    d->m_pServer->setMaxFrameSize(d->m_nMaxFrameSize);
    d->m_pServer->setMaxPendingWriteBytes(kDefaultMaxPendingWriteBytes);
    d->m_pServer->setMaxPendingReadBytes(kDefaultMaxPendingReadBytes);
}

ZuSocketServer::~ZuSocketServer() = default;

// On false, errorString() gives the reason, for either overload. The argument's type picks the
// transport: a number for loopback TCP, a QString for a local socket.
bool ZuSocketServer::listen(quint16 nPort)
{
    Q_D(ZuSocketServer);
    return d->m_pServer->listenOnLoopback(nPort);
}

void ZuSocketServer::request(int nClient, const QString &strData)
{
    Q_D(ZuSocketServer);
    d->m_pServer->sendRequest(nClient, strData);
}

bool ZuSocketServer::listen(const QString &strName)
{
    Q_D(ZuSocketServer);
    return d->m_pServer->listenOnLocal(strName);
}

QString ZuSocketServer::serverName() const
{
    Q_D(const ZuSocketServer);
    return d->m_pServer->localServerName();
}

QString ZuSocketServer::fullServerName() const
{
    Q_D(const ZuSocketServer);
    return d->m_pServer->fullLocalServerName();
}

quint16 ZuSocketServer::serverPort() const
{
    Q_D(const ZuSocketServer);
    return d->m_pServer->serverPort();
}

QString ZuSocketServer::errorString() const
{
    Q_D(const ZuSocketServer);
    return d->m_pServer->listenError();
}

void ZuSocketServer::setMaxFrameSize(int nBytes)
{
    Q_D(ZuSocketServer);
    // The shortest possible frame is the five bytes "FCS5#" with an empty payload, so a limit of 0
    // is stored as 5.
    d->m_nMaxFrameSize = qMax(5, nBytes);
    d->m_pServer->setMaxFrameSize(d->m_nMaxFrameSize);
}

int ZuSocketServer::maxFrameSize() const
{
    Q_D(const ZuSocketServer);
    return d->m_nMaxFrameSize;
}

void ZuSocketServer::setMaxPendingWriteBytes(qint64 nBytes)
{
    Q_D(ZuSocketServer);
    // A bound of 0 or -5 reaches the core as 1; qMax<qint64> gives the int literal and nBytes one
    // type.
    d->m_pServer->setMaxPendingWriteBytes(qMax<qint64>(1, nBytes));
}

qint64 ZuSocketServer::maxPendingWriteBytes() const
{
    Q_D(const ZuSocketServer);
    return d->m_pServer->maxPendingWriteBytes();
}

void ZuSocketServer::setMaxPendingReadBytes(qint64 nBytes)
{
    Q_D(ZuSocketServer);
    d->m_pServer->setMaxPendingReadBytes(qMax<qint64>(1, nBytes));
}

qint64 ZuSocketServer::maxPendingReadBytes() const
{
    Q_D(const ZuSocketServer);
    return d->m_pServer->maxPendingReadBytes();
}

void ZuSocketServer::setMaxClients(int nClients)
{
    Q_D(ZuSocketServer);
    // Zero passes through here, unlike in the byte bounds; only a negative count is raised, so -1
    // becomes 0.
    d->m_pServer->setMaxClients(qMax(0, nClients));
}

int ZuSocketServer::maxClients() const
{
    Q_D(const ZuSocketServer);
    return d->m_pServer->maxClients();
}

void ZuSocketServer::setHandshakeTimeout(int nMsecs)
{
    Q_D(ZuSocketServer);
    // As with the client count, 0 is passed on as it is and a negative time becomes 0.
    d->m_pServer->setHandshakeTimeout(qMax(0, nMsecs));
}

int ZuSocketServer::handshakeTimeout() const
{
    Q_D(const ZuSocketServer);
    return d->m_pServer->handshakeTimeout();
}

void ZuSocketServer::setPeerPolicy(ZuPeer::Policy nPolicy)
{
    Q_D(ZuSocketServer);
    d->m_pServer->setPeerPolicy(nPolicy);
}

ZuPeer::Policy ZuSocketServer::peerPolicy() const
{
    Q_D(const ZuSocketServer);
    return d->m_pServer->peerPolicy();
}
