#include "ZuSocketServer.h"

#include "ZuTcpServer.h"

#include <QtNetwork/QHostAddress>

ZuSocketServer::ZuSocketServer(QObject *parent)
    : QObject(parent)
    , m_pServer(new ZuTcpServer(this))
{
    connect(m_pServer, SIGNAL(sgClientsChanged(int)), this, SIGNAL(sgClientsChanged(int)));
    connect(m_pServer, SIGNAL(sgResponse(int, const QString &)),
            this, SIGNAL(sgResponse(int, const QString &)));
    connect(m_pServer, SIGNAL(sgClientGone(int)), this, SIGNAL(sgClientGone(int)));
    m_pServer->setMaxFrameSize(m_nMaxFrameSize);
}

ZuSocketServer::~ZuSocketServer() = default;

bool ZuSocketServer::listen(quint16 nPort)
{
    return m_pServer->listen(QHostAddress(QHostAddress::LocalHost), nPort);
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
