#include "ZuSocketServer.h"

#include "ZuTcpServer.h"

namespace {

constexpr qint64 kDefaultMaxPendingWriteBytes = 64 * 1024 * 1024;

} // namespace

ZuSocketServer::ZuSocketServer(QObject *parent)
    : QObject(parent)
    , m_pServer(new ZuTcpServer(this))
{
    connect(m_pServer, SIGNAL(sgClientsChanged(int)), this, SIGNAL(sgClientsChanged(int)));
    connect(m_pServer, SIGNAL(sgResponse(int, const QString &)),
            this, SIGNAL(sgResponse(int, const QString &)));
    connect(m_pServer, SIGNAL(sgClientGone(int)), this, SIGNAL(sgClientGone(int)));
    m_pServer->setMaxFrameSize(m_nMaxFrameSize);
    m_pServer->setMaxPendingWriteBytes(kDefaultMaxPendingWriteBytes);
}

ZuSocketServer::~ZuSocketServer() = default;

bool ZuSocketServer::listen(quint16 nPort)
{
    return m_pServer->listenOnLoopback(nPort);
}

void ZuSocketServer::request(int nClient, const QString &strData)
{
    m_pServer->sendRequest(nClient, strData);
}

quint16 ZuSocketServer::serverPort() const
{
    return m_pServer->serverPort();
}

QString ZuSocketServer::errorString() const
{
    return m_pServer->errorString();
}

void ZuSocketServer::setMaxFrameSize(int nBytes)
{
    m_nMaxFrameSize = qMax(5, nBytes);
    m_pServer->setMaxFrameSize(m_nMaxFrameSize);
}

int ZuSocketServer::maxFrameSize() const
{
    return m_nMaxFrameSize;
}

void ZuSocketServer::setMaxPendingWriteBytes(qint64 nBytes)
{
    m_pServer->setMaxPendingWriteBytes(qMax<qint64>(1, nBytes));
}

qint64 ZuSocketServer::maxPendingWriteBytes() const
{
    return m_pServer->maxPendingWriteBytes();
}

void ZuSocketServer::setMaxClients(int nClients)
{
    m_pServer->setMaxClients(qMax(0, nClients));
}

int ZuSocketServer::maxClients() const
{
    return m_pServer->maxClients();
}

void ZuSocketServer::setHandshakeTimeout(int nMsecs)
{
    m_pServer->setHandshakeTimeout(qMax(0, nMsecs));
}

int ZuSocketServer::handshakeTimeout() const
{
    return m_pServer->handshakeTimeout();
}
