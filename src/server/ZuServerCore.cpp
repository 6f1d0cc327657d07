// SPDX-License-Identifier: MIT
#include "ZuServerCore.h"

#include "ZuListenBacklog.h"
#include "ZuLocalListener.h"
#include "connection/ZuAdmission.h"
#include "connection/ZuFailure.h"
#include "connection/ZuInboundBudget.h"
#include "connection/ZuSocketThread.h"
#include "platform/ZuDescriptors.h"
#include "platform/ZuLog.h"
#include "platform/ZuLogLimiter.h"
#include "platform/ZuPeerCredentials.h"
#include "wire/ZuProtocol.h"

#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>

#include <algorithm>

#if defined(Q_OS_WIN)
#  include <winsock2.h>
#else
#  include <sys/socket.h>
#  include <unistd.h>
#endif

namespace {

constexpr char kLogTag[] = "ZUSOCKET";
constexpr int kLogNotable = 1;
constexpr int kLogWarning = 2;
// After the listener itself ran out of descriptors, accepting resumes this much later.
constexpr int kAcceptRetryMs = 100;

// Accepted connections that may wait at once for a shed client's
// descriptors: each holds one of those kept for the host meanwhile.
constexpr size_t kMaxWaiting = ZuDescriptors::kHostReserve / 2;

// The kinds of line the refusal log limits, each on its own.
enum Refusal : int {
    kRefusedUser,
    kRefusedUnknownUser,
    kRefusedMaxClients,
    kRefusedNoDescriptors,
    kShed,
    kOverBudget
};

// The kinds of message the server will not send, limited in a client's log
// beside its failures, whose kinds they must not share.
enum MessageRefusal : int { kRefusedLineBreak = ZuFailure::InboundBudget + 1, kRefusedReserved };

// A companion takes a line that reads exactly "SYN" or "ACK" for the
// handshake (a second "SYN" is answered with "SYN-ACK", which the worker
// consumes), so the host's text would vanish; near-forms such as "SYN\r" or
// "syn" reach it as text and pass.
bool isHandshakeLine(const QString &strData)
{
    return strData == QLatin1String(ZuProtocol::kSyn) || strData == QLatin1String(ZuProtocol::kAck);
}

void closeDescriptor(qintptr nDescriptor)
{
#if defined(Q_OS_WIN)
    ::closesocket(SOCKET(nDescriptor));
#else
    ::close(int(nDescriptor));
#endif
}

} // namespace

ZuServerCore::ZuServerCore(QObject *parent)
    : QTcpServer(parent)
    , m_pBudget(std::make_shared<ZuInboundBudget>(LLONG_MAX))
    , m_pRefusalLog(new ZuLogLimiter(kLogTag, kLogWarning))
{
    connect(this, &QTcpServer::acceptError, this, &ZuServerCore::slAcceptError);
}

ZuServerCore::~ZuServerCore()
{
    endAllClients();
}

QList<int> ZuServerCore::endAllClients()
{
    // Every loop is told to quit before the first wait, so the threads wind
    // down side by side; each one closes and deletes its own socket.
    for (const Client &client : qAsConst(m_hashClients)) {
        disconnect(client.pThread, nullptr, this, nullptr);
        client.pThread->quit();
    }
    for (const Client &client : qAsConst(m_hashClients))
        client.pThread->wait();
    QList<int> listNotGone;
    for (auto it = m_hashClients.cbegin(); it != m_hashClients.cend(); ++it) {
        if (!it->bGone)
            listNotGone.append(it.key());
        delete it->pThread;
    }
    m_hashClients.clear();
    m_setUnshaken.clear();
    m_nConnected = 0;
    m_nShedding = 0;
    m_mapLogLimiter.clear();
    for (const Waiting &connection : m_queWaiting)
        closeDescriptor(connection.nDescriptor);
    m_queWaiting.clear();
    std::sort(listNotGone.begin(), listNotGone.end());
    return listNotGone;
}

void ZuServerCore::closeAll()
{
    close();
    if (m_pLocal)
        m_pLocal->close();
    const QList<int> listNotGone = endAllClients();
    for (int nClient : listNotGone) {
        Log(kLogTag, kLogNotable, "Client %d disconnected", nClient);
        Q_EMIT sgClientGone(nClient);
    }
}

bool ZuServerCore::listenOnLoopback(quint16 nPort)
{
    m_bLocalError = false;
    m_strPolicyError.clear();
    if (!ZuPeerCheck::canCheck(ZuPeerCheck::Transport::Tcp, m_nPeerPolicy, &m_strPolicyError))
        return false;
    const int nBacklog = zuLongestListenBacklog();
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    setListenBacklogSize(nBacklog);
    return listen(QHostAddress(QHostAddress::LocalHost), nPort);
#else
    if (!listen(QHostAddress(QHostAddress::LocalHost), nPort))
        return false;
        // Qt 5 listens with a backlog of 50; listening again only lengthens the queue.
#  if defined(Q_OS_WIN)
    ::listen(SOCKET(socketDescriptor()), nBacklog);
#  else
    ::listen(int(socketDescriptor()), nBacklog);
#  endif
    return true;
#endif
}

void ZuServerCore::sendRequest(int nClient, const QString &strData)
{
    const auto it = m_hashClients.constFind(nClient);
    if (it == m_hashClients.cend())
        return;
    // Lines go out unescaped, so a line break would make two messages of one.
    if (strData.contains(QLatin1Char('\n'))) {
        if (admitClientLine(nClient, kRefusedLineBreak, "messages refused, holding a line break"))
            Log(kLogTag, kLogNotable, "Message to client %d refused: its text holds a line break",
                nClient);
        return;
    }
    if (isHandshakeLine(strData)) {
        if (admitClientLine(nClient, kRefusedReserved,
                            "messages refused, reserved for the handshake"))
            Log(kLogTag, kLogNotable,
                "Message to client %d refused: \"%s\" is reserved for the handshake", nClient,
                qUtf8Printable(strData));
        return;
    }
    qint64 nPending = 0;
    if (!it->pThread->postBounded(strData, m_nMaxPendingWriteBytes, &nPending)) {
        // A client that does not read would otherwise hold the host's memory.
        Log(kLogTag, kLogWarning,
            "Client %d disconnected: %lld bytes waiting to be written would pass the limit of %lld",
            nClient, static_cast<long long>(nPending),
            static_cast<long long>(m_nMaxPendingWriteBytes));
        it->pThread->abortConnection();
    }
}

bool ZuServerCore::listenOnLocal(const QString &strName)
{
    m_bLocalError = false;
    m_strPolicyError.clear();
    if (!ZuPeerCheck::canCheck(ZuPeerCheck::Transport::Local, m_nPeerPolicy, &m_strPolicyError))
        return false;
    if (!m_pLocal)
        m_pLocal = new ZuLocalListener(
                [this](qintptr nDescriptor) {
                    adoptConnection(nDescriptor, ZuTransport::Kind::Local);
                },
                this);
    m_bLocalError = !m_pLocal->open(strName);
    return !m_bLocalError;
}

QString ZuServerCore::localServerName() const
{
    return m_pLocal ? m_pLocal->requestedName() : QString();
}

QString ZuServerCore::fullLocalServerName() const
{
    return m_pLocal && m_pLocal->isListening() ? m_pLocal->fullServerName() : QString();
}

QString ZuServerCore::listenError() const
{
    if (!m_strPolicyError.isEmpty())
        return m_strPolicyError;
    return m_bLocalError ? m_pLocal->lastError() : errorString();
}

void ZuServerCore::setPeerPolicy(ZuPeer::Policy nPolicy)
{
    m_nPeerPolicy = nPolicy;
    // listen refuses a policy it cannot enforce; one set later can only be told.
    QString strFailure;
    if ((isListening() && !ZuPeerCheck::canCheck(ZuPeerCheck::Transport::Tcp, nPolicy, &strFailure))
        || (m_pLocal && m_pLocal->isListening()
            && !ZuPeerCheck::canCheck(ZuPeerCheck::Transport::Local, nPolicy, &strFailure)))
        Log(kLogTag, kLogWarning, "%s", qUtf8Printable(strFailure));
}

qint64 ZuServerCore::peerPid(int nClient) const
{
    const auto it = m_hashClients.constFind(nClient);
    return it == m_hashClients.cend() || it->bGone ? -1 : it->nPeerPid;
}

void ZuServerCore::incomingConnection(qintptr nDescriptor)
{
    adoptConnection(nDescriptor, ZuTransport::Kind::Tcp);
}

void ZuServerCore::adoptConnection(qintptr nDescriptor, ZuTransport::Kind kind)
{
    // Before any worker or index exists, so that a refused peer costs nothing
    // more and its bytes are never read.
    const ZuPeerCheck::Verdict verdict =
            ZuAdmission::decide(nDescriptor, kind, m_nPeerPolicy, m_vetPeer);
    if (!verdict.bAllowed) {
        closeDescriptor(nDescriptor);
        if (!m_pRefusalLog->admit(verdict.bUidKnown ? kRefusedUser : kRefusedUnknownUser,
                                  "Connection refused"))
            return;
        if (verdict.bUidKnown)
            Log(kLogTag, kLogWarning, "Connection from user %d refused: not the host's user",
                static_cast<int>(verdict.nUid));
        else
            Log(kLogTag, kLogWarning, "Connection refused: %s", qUtf8Printable(verdict.strReason));
        return;
    }
    // Only after the check, so that a peer of another user, who can come
    // without end, meets the refusal log's limit even at a full server.
    // Clients that have answered "SYN" are the host's to keep; one still in
    // its handshake is not, so the newcomer takes its place.
    const int nCounted = m_nConnected + int(m_queWaiting.size());
    if (m_nMaxClients > 0 && nCounted >= m_nMaxClients
        && !shedOldestUnshaken("the most clients allowed are connected")) {
        closeDescriptor(nDescriptor);
        if (m_pRefusalLog->admit(kRefusedMaxClients,
                                 "Connection closed: the most clients allowed are connected"))
            Log(kLogTag, kLogWarning, "Connection closed: %d clients connected, the most allowed",
                nCounted);
        return;
    }

    // The kernel names a local peer's process, kept for the companion
    // supervisor; the check above asked only when the policy needed the user.
    Waiting connection{nDescriptor, kind, verdict.nPid};
    if (kind == ZuTransport::Kind::Local && connection.nPeerPid < 0)
        connection.nPeerPid = zuLocalPeerCredentials(nDescriptor).nPid;

    // Qt aborts the process when a new thread's event loop finds no
    // descriptor for its wake-up, so a connection without room waits for the
    // descriptors of one still in its handshake, shed for it; with none to
    // shed it is turned away. Those already waiting go first.
    if (m_queWaiting.empty() && ZuDescriptors::reserve(ZuDescriptors::kPerWorker, 1)) {
        startWorker(connection);
        return;
    }
    if (m_queWaiting.size() < kMaxWaiting
        && (int(m_queWaiting.size()) < m_nShedding
            || shedOldestUnshaken("no file descriptors left")))
        m_queWaiting.push_back(connection);
    else
        closeWithoutRoom(nDescriptor);
}

void ZuServerCore::startWorker(const Waiting &connection)
{
    auto *pThread = new ZuSocketThread(connection.nDescriptor, connection.kind);
    pThread->setMaxFrameSize(m_nMaxFrameSize);
    pThread->setHandshakeTimeout(m_nHandshakeTimeoutMs);
    pThread->setInboundBudget(m_pBudget);
    // The index is known here and never changes, so each message is tagged
    // without a lookup, and handed on by plain calls up to the public signal.
    const int nClient = m_nNextClient++;
    // Small enough to be copied per batch without an allocation.
    pThread->setTextSink([this, nClient](const QString &strText) {
        if (m_fnMessage)
            m_fnMessage(nClient, strText);
    });
    connect(pThread, &ZuSocketThread::sgConnected, this, [this, nClient] {
        m_setUnshaken.erase(nClient);
        Q_EMIT sgClientReady(nClient);
    });
    connect(pThread, &ZuSocketThread::sgDisconnected, this,
            [this, nClient] { clientGone(nClient); });
    connect(pThread, &ZuSocketThread::sgFailure, this,
            [this, nClient](int nKind, const QString &strText) {
                clientFailed(nClient, nKind, strText);
            });
    // Queued after the worker's last delivery, which it posted before it ended.
    connect(
            pThread, &QThread::finished, this, [this, nClient] { workerFinished(nClient); },
            Qt::QueuedConnection);
    m_hashClients.insert(nClient, Client{pThread, false, connection.nPeerPid, true, false});
    m_setUnshaken.insert(m_setUnshaken.end(), nClient);
    ++m_nConnected;
    pThread->start(QThread::InheritPriority);
    Log(kLogTag, kLogNotable, "Client %d connected", nClient);
    Q_EMIT sgClientsChanged(m_nNextClient);
}

bool ZuServerCore::shedOldestUnshaken(const char *pWhy)
{
    if (m_setUnshaken.empty())
        return false;
    const int nClient = *m_setUnshaken.begin();
    Client &client = m_hashClients[nClient];
    stopCounting(nClient, client);
    client.bShed = true;
    ++m_nShedding;
    // Its departure follows as for any client: logged, then sgClientGone.
    client.pThread->abortConnection();
    if (m_pRefusalLog->admit(kShed, "Clients closed before their handshake to make room"))
        Log(kLogTag, kLogWarning,
            "Client %d closed before its handshake to make room for a new connection: %s", nClient,
            pWhy);
    return true;
}

void ZuServerCore::admitWaiting()
{
    while (!m_queWaiting.empty()) {
        if (ZuDescriptors::reserve(ZuDescriptors::kPerWorker)) {
            const Waiting connection = m_queWaiting.front();
            m_queWaiting.pop_front();
            startWorker(connection);
            continue;
        }
        // The host may have opened descriptors of its own meanwhile.
        if (int(m_queWaiting.size()) <= m_nShedding
            || shedOldestUnshaken("no file descriptors left"))
            return;
        closeWithoutRoom(m_queWaiting.front().nDescriptor);
        m_queWaiting.pop_front();
    }
}

void ZuServerCore::closeWithoutRoom(qintptr nDescriptor)
{
    closeDescriptor(nDescriptor);
    if (m_pRefusalLog->admit(kRefusedNoDescriptors, "No file descriptors left"))
        Log(kLogTag, kLogWarning, "No file descriptors left: connection closed");
}

void ZuServerCore::stopCounting(int nClient, Client &client)
{
    m_setUnshaken.erase(nClient);
    if (client.bCounted) {
        client.bCounted = false;
        --m_nConnected;
    }
}

void ZuServerCore::clientGone(int nClient)
{
    const auto it = m_hashClients.find(nClient);
    if (it == m_hashClients.end() || it->bGone)
        return;
    it->bGone = true;
    stopCounting(nClient, *it);
    m_mapLogLimiter.erase(nClient); // writes what it held back
    Log(kLogTag, kLogNotable, "Client %d disconnected", nClient);
    Q_EMIT sgClientGone(nClient);
}

void ZuServerCore::clientFailed(int nClient, int nKind, const QString &strText)
{
    // Every client can pass the shared bound at once, so its lines are limited together.
    if (nKind == ZuFailure::InboundBudget) {
        if (m_pRefusalLog->admit(kOverBudget, "Clients disconnected at the inbound limit"))
            Log(kLogTag, kLogWarning, "Client %d: %s", nClient, qUtf8Printable(strText));
        return;
    }
    if (admitClientLine(nClient, nKind, ZuFailure::name(nKind)))
        Log(kLogTag, kLogNotable, "Client %d: %s", nClient, qUtf8Printable(strText));
}

bool ZuServerCore::admitClientLine(int nClient, int nKind, const char *pWhat)
{
    std::unique_ptr<ZuLogLimiter> &pLimiter = m_mapLogLimiter[nClient];
    if (!pLimiter)
        pLimiter.reset(new ZuLogLimiter(kLogTag, kLogNotable));
    const QByteArray baLabel = "Client " + QByteArray::number(nClient) + ": " + pWhat;
    return pLimiter->admit(nKind, baLabel.constData());
}

void ZuServerCore::workerFinished(int nClient)
{
    const auto it = m_hashClients.find(nClient);
    if (it == m_hashClients.end())
        return;
    Client client = *it;
    m_hashClients.erase(it);
    // The thread has emitted its last signal; wait() returns at once, and
    // the descriptors of its socket and event loop are closed.
    client.pThread->wait();
    delete client.pThread;
    stopCounting(nClient, client);
    if (client.bShed)
        --m_nShedding;
    // A message refused after sgClientGone may have made it a limiter again.
    m_mapLogLimiter.erase(nClient);
    // A connection that was over before its loop began never reported itself.
    if (!client.bGone) {
        Log(kLogTag, kLogNotable, "Client %d disconnected", nClient);
        Q_EMIT sgClientGone(nClient);
    }
    admitWaiting();
}

void ZuServerCore::setMaxPendingReadBytes(qint64 nBytes)
{
    m_pBudget->setLimit(nBytes);
}

qint64 ZuServerCore::maxPendingReadBytes() const
{
    return m_pBudget->limit();
}

void ZuServerCore::slAcceptError()
{
    // Qt stops accepting after an error such as running out of descriptors;
    // once some are free again, new companions are served again.
    pauseAccepting();
    QTimer::singleShot(kAcceptRetryMs, this, &QTcpServer::resumeAccepting);
}
