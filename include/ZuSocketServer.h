// SPDX-License-Identifier: MIT
#ifndef ZUSOCKETSERVER_H
#define ZUSOCKETSERVER_H

#include "ZuSocketExport.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <memory>

class ZuSocketServerPrivate;

// Listens on a loopback port and runs every accepted companion connection in a
// worker thread of its own. A client's index is its place in the order of
// acceptance and never changes, nor is it used again; a client that has gone
// leaves nothing else behind. Use it from the thread that created it, which
// must run a Qt event loop.
class ZUSOCKET_EXPORT ZuSocketServer : public QObject
{
    Q_OBJECT

public:
    // Not listening until listen; the creating thread becomes the owner thread,
    // from which every operation below is called.
    explicit ZuSocketServer(QObject *parent = nullptr);
    // Stops every client's worker; the companions see their connections close.
    ~ZuSocketServer() override;

    // Listens on 127.0.0.1:nPort (0 picks a free port), with the longest
    // accept queue the platform allows; false when the port cannot be bound,
    // and errorString() says why.
    bool listen(quint16 nPort);
    /// Listens on the local (Unix-domain) socket strName as well, or instead:
    /// its companions get the same handshake, lines, frames and limits, and
    /// indexes from the same count, as those on TCP. The socket file is made
    /// readable and writable by this process's user only. A stale socket file
    /// of the same user, on which nothing listens any more, is replaced; a file
    /// of another user, a file that is not a socket, or a socket another server
    /// listens on is left alone and the call fails. Owner thread only.
    /// \param strName A name with a "/" is a path, used as given; a bare name
    ///        lives in $XDG_RUNTIME_DIR when that is set, else in the temporary
    ///        folder, as QLocalServer places it.
    /// \return false when the socket cannot be created, and errorString() says why.
    bool listen(const QString &strName);
    /// The local socket's name as listen was given it. Owner thread only.
    /// \return The name; empty when not listening on a local socket.
    QString serverName() const;
    /// Where the local socket lives. Owner thread only.
    /// \return Its full path; empty when not listening on a local socket.
    QString fullServerName() const;
    // The port listened on, 0 when not listening.
    quint16 serverPort() const;
    // Why the last listen failed.
    QString errorString() const;
    // Sends strData as one line to client nClient; an unknown index, a client
    // that has gone, or a text holding a "\n" (which would end the line early),
    // sends nothing. When the line would take the client's bytes waiting to be
    // written past maxPendingWriteBytes, it is not sent and the client is
    // disconnected instead (logged at level 2, then sgClientGone).
    void request(int nClient, const QString &strData);
    // Largest frame a companion may declare (default 64 MiB); a larger one stops
    // delivery on its connection. Applies to clients accepted afterwards.
    void setMaxFrameSize(int nBytes);
    // The largest frame length accepted, in bytes.
    int maxFrameSize() const;
    // Bound on one client's bytes posted by request and not yet taken by the
    // kernel (default 64 MiB), so that a client that does not read cannot
    // hold the host's memory; values below 1 are taken as 1. Applies from the
    // next request on.
    void setMaxPendingWriteBytes(qint64 nBytes);
    // The bound on a client's bytes waiting to be written.
    qint64 maxPendingWriteBytes() const;
    // At most nClients connected at once (0, the default: no bound); a
    // connection beyond it is closed at once, logged at level 2, and gets no
    // index. Applies from the next connection on.
    void setMaxClients(int nClients);
    // The bound on clients connected at once, 0 for none.
    int maxClients() const;
    // A client that has not answered "SYN" within nMsecs is disconnected
    // (logged, then sgClientGone); 0, the default, keeps it connected and its
    // messages delivered. Applies to clients accepted afterwards.
    void setHandshakeTimeout(int nMsecs);
    // The handshake timeout in milliseconds, 0 for none.
    int handshakeTimeout() const;

Q_SIGNALS:
    // The number of connections accepted so far; it only grows. A connection
    // closed at once, for want of descriptors or beyond maxClients, is not counted.
    void sgClientsChanged(int nClients);
    // One inbound message from client nClient.
    void sgResponse(int nClient, const QString &strData);
    // Client nClient's connection has ended; its index stays reserved.
    void sgClientGone(int nClient);

private:
    Q_DECLARE_PRIVATE_D(m_pPrivate, ZuSocketServer)
    // Everything the server keeps, so that it can grow without changing this
    // class's size.
    const std::unique_ptr<ZuSocketServerPrivate> m_pPrivate;
};

#endif // ZUSOCKETSERVER_H
