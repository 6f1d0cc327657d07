// SPDX-License-Identifier: MIT
#ifndef ZUTCPSERVER_H
#define ZUTCPSERVER_H

#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtNetwork/QTcpServer>

#include "ZuTransport.h"

#include <climits>
#include <map>
#include <memory>

class ZuLocalListener;
class ZuLogLimiter;
class ZuSocketThread;

// The listening sockets of a ZuSocketServer, loopback TCP and local: one
// descriptor-mode worker per accepted connection, kept only while its thread
// runs. Lives and is used only
// in its owner thread, so the client table needs no lock.
class ZuTcpServer : public QTcpServer
{
    Q_OBJECT

public:
    explicit ZuTcpServer(QObject *parent);
    // Quits, waits for and deletes every worker still running.
    ~ZuTcpServer() override;

    // Listens on 127.0.0.1:nPort with the longest accept queue the platform allows.
    bool listenOnLoopback(quint16 nPort);
    // Listens on the local socket strName (see ZuLocalListener).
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
    // whose worker has ended does nothing. A client whose unwritten bytes
    // would pass the bound is disconnected instead.
    void sendRequest(int nClient, const QString &strData);
    // Largest frame a client accepted from now on may declare.
    void setMaxFrameSize(qint32 nBytes) { m_nMaxFrameSize = nBytes; }
    void setMaxPendingWriteBytes(qint64 nBytes) { m_nMaxPendingWriteBytes = nBytes; }
    qint64 maxPendingWriteBytes() const { return m_nMaxPendingWriteBytes; }
    void setMaxClients(int nClients) { m_nMaxClients = nClients; }
    int maxClients() const { return m_nMaxClients; }
    void setHandshakeTimeout(int nMsecs) { m_nHandshakeTimeoutMs = nMsecs; }
    int handshakeTimeout() const { return m_nHandshakeTimeoutMs; }

Q_SIGNALS:
    void sgClientsChanged(int nClients);
    void sgResponse(int nClient, const QString &strData);
    void sgClientGone(int nClient);

protected:
    void incomingConnection(qintptr nDescriptor) override;

private Q_SLOTS:
    void slAcceptError();

private:
    struct Client {
        ZuSocketThread *pThread;
        bool bGone;      // sgClientGone has been emitted
        qint64 nPeerPid; // a local peer's process as the kernel gave it, else -1
    };

    // Gives an accepted connection of either transport its worker and index.
    void adoptConnection(qintptr nDescriptor, ZuTransport::Kind kind);
    void clientGone(int nClient);
    void clientFailed(int nClient, int nKind, const QString &strText);
    void workerFinished(int nClient);

    // The clients whose workers still run, by index; a gone client leaves
    // nothing but its index, which m_nNextClient never hands out again.
    QHash<int, Client> m_hashClients;
    int m_nNextClient = 0;
    int m_nConnected = 0; // accepted and not yet gone
    qint32 m_nMaxFrameSize = INT_MAX;
    qint64 m_nMaxPendingWriteBytes = 0;
    int m_nMaxClients = 0;
    int m_nHandshakeTimeoutMs = 0;
    ZuLocalListener *m_pLocal = nullptr; // a child, made by the first listenOnLocal
    bool m_bLocalError = false;          // the last failed listen was the local one
    // Failure lines per client, kept only for a client that has had one and
    // until it is gone.
    std::map<int, std::unique_ptr<ZuLogLimiter>> m_mapLogLimiter;
};

#endif // ZUTCPSERVER_H
