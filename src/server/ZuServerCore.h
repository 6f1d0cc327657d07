// SPDX-License-Identifier: MIT
#ifndef ZUSERVERCORE_H
#define ZUSERVERCORE_H

#include "ZuPeerPolicy.h"
#include "connection/ZuAdmission.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtNetwork/QTcpServer>

#include "connection/ZuTransport.h"

#include <climits>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>

class ZuInboundBudget;
class ZuLocalListener;
class ZuLogLimiter;
class ZuSocketThread;

// The core of a ZuSocketServer: its listening sockets, loopback TCP (the
// QTcpServer it is) and local, and one client table for both, with one
// descriptor-mode worker per accepted connection, kept only while its thread
// runs. Lives and is used only in its owner thread, so the table needs no lock.
class ZuServerCore : public QTcpServer
{
    Q_OBJECT

public:
    explicit ZuServerCore(QObject *parent);
    // Quits, waits for and deletes every worker still running.
    ~ZuServerCore() override;

    // Stops listening on both transports and ends every client, each reported
    // by sgClientGone; listening may start again afterwards.
    void closeAll();
    // Listens on 127.0.0.1:nPort with the longest accept queue the platform
    // allows. Fails without listening where the peer policy cannot be
    // enforced, rather than refuse every connection later.
    bool listenOnLoopback(quint16 nPort);
    // Listens on the local socket strName (see ZuLocalListener); fails as above.
    bool listenOnLocal(const QString &strName);
    // The local socket's name as given, and its path; empty when not listening there.
    QString localServerName() const;
    QString fullLocalServerName() const;
    // Why the last listen of either kind failed.
    QString listenError() const;
    // The process at the other end of client nClient's local connection, for
    // the companion supervisor; -1 for a TCP client, or one unknown or gone.
    qint64 peerPid(int nClient) const;
    // Hands strData to client nClient's worker; an index that is unknown or
    // whose worker has ended does nothing, and a text that holds a line break
    // or is a handshake line is refused (logged, rate-limited). A client whose
    // unwritten bytes would pass the bound is disconnected instead.
    void sendRequest(int nClient, const QString &strData);
    // Largest frame a client accepted from now on may declare.
    void setMaxFrameSize(qint32 nBytes) { m_nMaxFrameSize = nBytes; }
    void setMaxPendingWriteBytes(qint64 nBytes) { m_nMaxPendingWriteBytes = nBytes; }
    qint64 maxPendingWriteBytes() const { return m_nMaxPendingWriteBytes; }
    void setMaxClients(int nClients) { m_nMaxClients = nClients; }
    int maxClients() const { return m_nMaxClients; }
    // Bytes of partial frames all clients may hold together; any time.
    void setMaxPendingReadBytes(qint64 nBytes);
    qint64 maxPendingReadBytes() const;
    void setHandshakeTimeout(int nMsecs) { m_nHandshakeTimeoutMs = nMsecs; }
    int handshakeTimeout() const { return m_nHandshakeTimeoutMs; }
    // Decides about each accepted connection before it gets an index: false
    // closes it (logged at level 2 with the reason it sets). Not set: all pass.
    using PeerVetter = ZuAdmission::Vetter;
    void setPeerVetter(PeerVetter vetter) { m_vetPeer = std::move(vetter); }
    // Logged at level 2 when a listening server cannot enforce the policy.
    void setPeerPolicy(ZuPeer::Policy nPolicy);
    ZuPeer::Policy peerPolicy() const { return m_nPeerPolicy; }
    // Called in the owner thread with every message of every client, in the
    // order each client sent them; set before listening.
    void setMessageSink(std::function<void(int, const QString &)> fnMessage)
    {
        m_fnMessage = std::move(fnMessage);
    }

Q_SIGNALS:
    void sgClientsChanged(int nClients);
    void sgClientGone(int nClient);
    // Client nClient has answered the handshake.
    void sgClientReady(int nClient);

protected:
    void incomingConnection(qintptr nDescriptor) override;

private Q_SLOTS:
    void slAcceptError();

private:
    struct Client {
        ZuSocketThread *pThread;
        bool bGone;      // sgClientGone has been emitted
        qint64 nPeerPid; // a local peer's process as the kernel gave it, else -1
        bool bCounted;   // counts in m_nConnected: neither gone nor shed
        bool bShed;      // closed before its handshake to make room
    };
    // An accepted connection that waits for the descriptors of a shed one.
    struct Waiting {
        qintptr nDescriptor;
        ZuTransport::Kind kind;
        qint64 nPeerPid;
    };

    // Vets an accepted connection of either transport, then makes room for it
    // or turns it away.
    void adoptConnection(qintptr nDescriptor, ZuTransport::Kind kind);
    // Gives an admitted connection its worker and index.
    void startWorker(const Waiting &connection);
    // Closes the oldest connection still in its handshake, which stops
    // counting at once; false when there is none.
    bool shedOldestUnshaken(const char *pWhy);
    // Starts the waiting connections that now fit.
    void admitWaiting();
    // Turns away an accepted connection that has no room.
    void closeWithoutRoom(qintptr nDescriptor);
    void stopCounting(int nClient, Client &client);
    void clientGone(int nClient);
    // Quits, waits for and deletes every worker; the indexes not reported gone yet, in order.
    QList<int> endAllClients();
    void clientFailed(int nClient, int nKind, const QString &strText);
    // Whether a line of nKind about client nClient goes to the log now; pWhat
    // names the kind in the count of those held back.
    bool admitClientLine(int nClient, int nKind, const char *pWhat);
    void workerFinished(int nClient);

    // The clients whose workers still run, by index; a gone client leaves
    // nothing but its index, which m_nNextClient never hands out again.
    QHash<int, Client> m_hashClients;
    int m_nNextClient = 0;
    int m_nConnected = 0; // accepted, neither gone nor shed
    // Counted clients that have not answered "SYN", oldest (lowest index) first.
    std::set<int> m_setUnshaken;
    int m_nShedding = 0; // shed clients whose workers still run
    // Accepted before there were descriptors for their workers, each behind
    // a shed client whose worker has not ended yet; first come, first started.
    std::deque<Waiting> m_queWaiting;
    const std::shared_ptr<ZuInboundBudget> m_pBudget;
    qint32 m_nMaxFrameSize = INT_MAX;
    qint64 m_nMaxPendingWriteBytes = 0;
    int m_nMaxClients = 0;
    int m_nHandshakeTimeoutMs = 0;
    PeerVetter m_vetPeer;
    ZuLocalListener *m_pLocal = nullptr; // a child, made by the first listenOnLocal
    bool m_bLocalError = false;          // the last failed listen was the local one
    QString m_strPolicyError;            // the last listen failed for the peer policy
    ZuPeer::Policy m_nPeerPolicy = ZuPeer::SameUser;
    std::function<void(int, const QString &)> m_fnMessage;
    // Failure lines per client, kept only for a client that has had one and
    // until it is gone.
    std::map<int, std::unique_ptr<ZuLogLimiter>> m_mapLogLimiter;
    // Connections refused, turned away or closed by a server-wide bound, which
    // another user, or a flood of connections, can cause without end.
    const std::unique_ptr<ZuLogLimiter> m_pRefusalLog;
};

#endif // ZUSERVERCORE_H
