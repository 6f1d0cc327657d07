// SPDX-License-Identifier: MIT
#ifndef ZUSOCKETSERVER_H
#define ZUSOCKETSERVER_H

#include "ZuPeerPolicy.h"
#include "ZuSocketExport.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <memory>

class ZuSocketServerPrivate;

/// Listens on a loopback port or a local socket and runs every accepted
/// companion connection in a worker thread of its own.
///
/// \code
/// ZuSocketServer server; // in a thread that runs an event loop
/// QObject::connect(&server, &ZuSocketServer::sgClientsChanged, [&server](int nClients) {
///     server.request(nClients - 1, QStringLiteral("hello")); // reaches the new client after "SYN"
/// });
/// QObject::connect(&server, &ZuSocketServer::sgResponse, [](int nClient, const QString &strData) {
///     std::printf("%d %s\n", nClient, qPrintable(strData));
/// });
/// if (!server.listen(quint16(0))) // or listen(QStringLiteral("companion")) for a local socket
///     std::fprintf(stderr, "%s\n", qPrintable(server.errorString()));
/// \endcode
///
/// A client's index is its place in the order of acceptance and never
/// changes, nor is it used again; a client that has gone leaves nothing else
/// behind. When the process runs short of descriptors, a new connection takes
/// the place of the oldest client that has not answered "SYN" yet (closed,
/// logged at level 2, then sgClientGone), so that connections which never
/// answer cannot lock a companion out; with none to close, it is closed at
/// once and gets no index. Use it from the thread that created it, which must
/// run a Qt event loop.
class ZUSOCKET_EXPORT ZuSocketServer : public QObject
{
    Q_OBJECT

public:
    /// Not listening until listen; the creating thread becomes the owner thread,
    /// from which every operation below is called.
    /// \param parent the QObject parent, or nullptr
    explicit ZuSocketServer(QObject *parent = nullptr);
    /// Stops every client's worker; the companions see their connections close.
    ~ZuSocketServer() override;

    /// Listens on 127.0.0.1:nPort, with the longest accept queue the platform allows.
    /// \param nPort the port on 127.0.0.1; 0 picks a free port
    /// \return false when the port cannot be bound, or when peerPolicy() is
    ///         ZuPeer::SameUser on a machine where the user at the other end
    ///         of a TCP connection cannot be learned (it would refuse every
    ///         companion); errorString() says why
    bool listen(quint16 nPort);
    /// Listens on the local (Unix-domain) socket strName as well, or instead:
    /// its companions get the same handshake, lines, frames and limits, and
    /// indexes from the same count, as those on TCP. The socket file is made
    /// readable and writable by this process's user only. A stale socket file
    /// of the same user, on which nothing listens any more, is replaced; a file
    /// of another user, a file that is not a socket, or a socket another server
    /// listens on is left alone and the call fails. Connections are checked
    /// against peerPolicy() as on TCP. Owner thread only.
    /// \param strName a name with a "/" is a path, used as given; a bare name
    ///        lives in $XDG_RUNTIME_DIR when that is set, else in the temporary
    ///        folder, as QLocalServer places it.
    /// \return false when the socket cannot be created, or when the peer's
    ///         user cannot be learned under ZuPeer::SameUser, as for TCP;
    ///         errorString() says why
    bool listen(const QString &strName);
    /// Makes room for a local socket named strName by the rule listen(const
    /// QString &) follows, for a companion that listens on one itself: only a
    /// stale socket file of this user is removed. Any thread.
    /// \param strName placed as for listen(const QString &)
    /// \param pError when not null and the path is not free, why
    /// \return true when a socket may be created there now; false for a file
    ///         of another user, a file that is not a socket, a socket another
    ///         server listens on, or a path too long for a local socket
    static bool claimLocalSocket(const QString &strName, QString *pError = nullptr);
    /// The local socket's name as listen was given it. Owner thread only.
    /// \return the name; empty when not listening on a local socket
    QString serverName() const;
    /// Where the local socket lives. Owner thread only.
    /// \return its full path; empty when not listening on a local socket
    QString fullServerName() const;
    /// The port listened on.
    /// \return the port, 0 when not listening
    quint16 serverPort() const;
    /// Why the last listen failed.
    /// \return the reason, for a person
    QString errorString() const;
    /// Sends strData as one line to client nClient; an unknown index, a client
    /// that has gone, or a text holding a "\n" (which would end the line early),
    /// sends nothing. The texts "SYN" and "ACK" are the handshake's own lines,
    /// which a companion answers as such, and are refused too; a refusal is
    /// logged at level 1, a few lines a second per client. When the line would take the client's bytes waiting to be
    /// written past maxPendingWriteBytes, it is not sent and the client is
    /// disconnected instead (logged at level 2, then sgClientGone).
    /// \param nClient the client's index
    /// \param strData the text, one line without its "\n"
    void request(int nClient, const QString &strData);
    /// Largest frame a companion may declare (default 64 MiB); a larger one stops
    /// delivery on its connection. Applies to clients accepted afterwards.
    /// \param nBytes the bound in bytes
    void setMaxFrameSize(int nBytes);
    /// The largest frame length accepted.
    /// \return the bound in bytes
    int maxFrameSize() const;
    /// Bound on one client's bytes posted by request and not yet taken by the
    /// kernel (default 64 MiB), so that a client that does not read cannot
    /// hold the host's memory. Applies from the next request on.
    /// \param nBytes the bound in bytes; values below 1 are taken as 1
    void setMaxPendingWriteBytes(qint64 nBytes);
    /// The bound on a client's bytes waiting to be written.
    /// \return the bound in bytes
    qint64 maxPendingWriteBytes() const;
    /// Bound on the bytes of partly received frames that all clients together
    /// hold (default 256 MiB), so that companions that each send part of a
    /// large frame cannot hold the host's memory. A frame counts at the length
    /// its header declares from the read that brings the header on, until it
    /// is delivered or its connection ends. The client whose frame would pass
    /// the bound is disconnected (logged at level 2, rate-limited, then
    /// sgClientGone). Applies from the next read on. Owner thread only; never
    /// fails.
    /// \param nBytes the bound in bytes; values below 1 are taken as 1
    void setMaxPendingReadBytes(qint64 nBytes);
    /// The bound on the bytes of partial frames held for all clients.
    /// \return the bound in bytes
    qint64 maxPendingReadBytes() const;
    /// At most nClients connected at once. A connection beyond it takes the
    /// place of the oldest client that has not answered "SYN" yet, which is
    /// closed (logged at level 2, then sgClientGone); when every client has
    /// answered, the new connection is closed at once, logged at level 2
    /// (rate-limited), and gets no index. Applies from the next connection on.
    /// \param nClients the bound; 0, the default, for none
    void setMaxClients(int nClients);
    /// The bound on clients connected at once.
    /// \return the bound, 0 for none
    int maxClients() const;
    /// A client that has not answered "SYN" within nMsecs is disconnected
    /// (logged, then sgClientGone). Applies to clients accepted afterwards.
    /// \param nMsecs the bound in milliseconds; 0, the default, keeps such a
    /// client connected and its messages delivered
    void setHandshakeTimeout(int nMsecs);
    /// The handshake timeout.
    /// \return the bound in milliseconds, 0 for none
    int handshakeTimeout() const;
    /// Whose companions are admitted (default ZuPeer::SameUser): a connection
    /// whose other end belongs to another user, or whose user cannot be
    /// learned, is closed at once before "SYN", gets no index, is not counted
    /// by sgClientsChanged and is logged at level 2. Applies to connections
    /// accepted afterwards; a listening server that cannot enforce the
    /// policy on this machine logs so at level 2. Owner thread only; never fails.
    /// \param nPolicy the policy for connections accepted afterwards
    void setPeerPolicy(ZuPeer::Policy nPolicy);
    /// The policy accepted connections are checked against.
    /// \return the policy last set, ZuPeer::SameUser by default
    ZuPeer::Policy peerPolicy() const;

Q_SIGNALS:
    /// The number of connections accepted so far has grown.
    /// \param nClients the connections accepted so far; it only grows. A
    /// connection closed at once, for want of descriptors, beyond maxClients or
    /// refused by peerPolicy(), is not counted.
    void sgClientsChanged(int nClients);
    /// One inbound message from client nClient.
    /// \param nClient the client's index
    /// \param strData the message's text
    void sgResponse(int nClient, const QString &strData);
    /// Client nClient's connection has ended, whichever end closed it (a
    /// client closed before its handshake to make room included): every
    /// index counted by sgClientsChanged ends so once. Its index stays reserved.
    /// \param nClient the client's index
    void sgClientGone(int nClient);

private:
    Q_DECLARE_PRIVATE_D(m_pPrivate, ZuSocketServer)
    // Everything the server keeps, so that it can grow without changing this
    // class's size.
    const std::unique_ptr<ZuSocketServerPrivate> m_pPrivate;
};

#endif // ZUSOCKETSERVER_H
