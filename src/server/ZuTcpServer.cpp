#include "ZuTcpServer.h"

#include "ZuDescriptors.h"
#include "ZuFailure.h"
#include "ZuLog.h"
#include "ZuLogLimiter.h"
#include "ZuSocketThread.h"

#include <QtCore/QTimer>

#if defined(Q_OS_WIN)
#  include <winsock2.h>
#else
#  include <unistd.h>
#endif

namespace {

constexpr char kLogTag[] = "ZUSOCKET";
constexpr int kLogNotable = 1;
constexpr int kLogWarning = 2;
// After the listener itself ran out of descriptors, accepting resumes this much later.
constexpr int kAcceptRetryMs = 100;

void closeDescriptor(qintptr nDescriptor)
{
#if defined(Q_OS_WIN)
    ::closesocket(SOCKET(nDescriptor));
#else
    ::close(int(nDescriptor));
#endif
}

} // namespace

ZuTcpServer::ZuTcpServer(QObject *parent)
    : QTcpServer(parent)
{
    connect(this, SIGNAL(acceptError(QAbstractSocket::SocketError)), this, SLOT(slAcceptError()));
}

ZuTcpServer::~ZuTcpServer()
{
    // Every loop is told to quit before the first wait, so the threads wind
    // down side by side; each one closes and deletes its own socket.
    for (ZuSocketThread *pThread : qAsConst(m_listThread)) {
        disconnect(pThread, nullptr, this, nullptr);
        pThread->quit();
    }
    for (ZuSocketThread *pThread : qAsConst(m_listThread))
        pThread->wait();
    qDeleteAll(m_listThread);
    m_listThread.clear();
}

void ZuTcpServer::sendRequest(int nClient, const QString &strData)
{
    if (nClient < 0 || nClient >= m_listThread.size())
        return;
    // Lines go out unescaped, so a line break would make two messages of one.
    if (strData.contains(QLatin1Char('\n'))) {
        Log(kLogTag, kLogNotable, "Message to client %d refused: its text holds a line break",
            nClient);
        return;
    }
    m_listThread.at(nClient)->postRequest(strData);
}

void ZuTcpServer::incomingConnection(qintptr nDescriptor)
{
    // Qt aborts the process when a new thread's event loop finds no
    // descriptor for its wake-up, so a connection without room is turned away.
    if (!ZuDescriptors::haveRoomFor(ZuDescriptors::kPerWorker)) {
        closeDescriptor(nDescriptor);
        Log(kLogTag, kLogWarning, "No file descriptors left: connection closed");
        return;
    }

    auto *pThread = new ZuSocketThread(nDescriptor);
    pThread->setMaxFrameSize(m_nMaxFrameSize);
    // The index is known here and never changes, so each message is tagged
    // without the sender lookup that slResponse makes.
    const int nClient = m_listThread.size();
    connect(pThread, &ZuSocketThread::sgResponse, this,
            [this, nClient](const QString &strData) { emit sgResponse(nClient, strData); });
    connect(pThread, SIGNAL(sgDisconnected()), this, SLOT(slDisconnected()));
    connect(pThread, SIGNAL(sgFailure(int, const QString &)),
            this, SLOT(slFailure(int, const QString &)));
    pThread->start(QThread::InheritPriority);
    m_listThread.append(pThread);
    Log(kLogTag, kLogNotable, "Client %d connected", int(m_listThread.size() - 1));
    emit sgClientsChanged(m_listThread.size());
}

void ZuTcpServer::slResponse(const QString &strData)
{
    // A null cast result is never in the list, so it also yields -1.
    const int nClient = m_listThread.indexOf(qobject_cast<ZuSocketThread *>(sender()));
    emit sgResponse(nClient, strData);
}

void ZuTcpServer::slDisconnected()
{
    const int nClient = m_listThread.indexOf(qobject_cast<ZuSocketThread *>(sender()));
    if (nClient < 0)
        return;
    m_mapLogLimiter.erase(nClient); // writes what it held back
    Log(kLogTag, kLogNotable, "Client %d disconnected", nClient);
    emit sgClientGone(nClient);
}

void ZuTcpServer::slFailure(int nKind, const QString &strText)
{
    const int nClient = m_listThread.indexOf(qobject_cast<ZuSocketThread *>(sender()));
    std::unique_ptr<ZuLogLimiter> &pLimiter = m_mapLogLimiter[nClient];
    if (!pLimiter)
        pLimiter.reset(new ZuLogLimiter(kLogTag, kLogNotable));
    const QByteArray baLabel = "Client " + QByteArray::number(nClient) + ": " + ZuFailure::name(nKind);
    if (pLimiter->admit(nKind, baLabel.constData()))
        Log(kLogTag, kLogNotable, "Client %d: %s", nClient, qUtf8Printable(strText));
}

void ZuTcpServer::slAcceptError()
{
    // Qt stops accepting after an error such as running out of descriptors;
    // once some are free again, new companions are served again.
    pauseAccepting();
    QTimer::singleShot(kAcceptRetryMs, this, &QTcpServer::resumeAccepting);
}
