#include "ZuTcpServer.h"

#include "ZuSocketThread.h"

ZuTcpServer::ZuTcpServer(QObject *parent)
    : QTcpServer(parent)
{
}

ZuTcpServer::~ZuTcpServer()
{
    // Every loop is told to quit before the first wait, so the threads wind
    // down side by side; each one closes and deletes its own socket.
    for (ZuSocketThread *pThread : qAsConst(m_listThread))
        pThread->quit();
    for (ZuSocketThread *pThread : qAsConst(m_listThread))
        pThread->wait();
    qDeleteAll(m_listThread);
    m_listThread.clear();
}

void ZuTcpServer::sendRequest(int nClient, const QString &strData)
{
    if (nClient < 0 || nClient >= m_listThread.size())
        return;
    m_listThread.at(nClient)->postRequest(strData);
}

void ZuTcpServer::incomingConnection(qintptr nDescriptor)
{
    auto *pThread = new ZuSocketThread(nDescriptor);
    connect(pThread, SIGNAL(sgResponse(const QString &)), this, SLOT(slResponse(const QString &)));
    pThread->start(QThread::InheritPriority);
    m_listThread.append(pThread);
    emit sgClientsChanged(m_listThread.size());
}

void ZuTcpServer::slResponse(const QString &strData)
{
    // A null cast result is never in the list, so it also yields -1.
    const int nClient = m_listThread.indexOf(qobject_cast<ZuSocketThread *>(sender()));
    emit sgResponse(nClient, strData);
}
