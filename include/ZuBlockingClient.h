// SPDX-License-Identifier: MIT
#ifndef ZUBLOCKINGCLIENT_H
#define ZUBLOCKINGCLIENT_H

#include "ZuPeerPolicy.h"
#include "ZuSocketExport.h"

#include <QtNetwork/QTcpSocket>

#include <memory>

class ZuBlockingClientPrivate;

/// A plain TCP socket for hosts that work synchronously: its wait for the
/// connection also carries out the opening handshake, after which every byte
/// on the connection is the host's to read and write.
///
/// \code
/// ZuBlockingClient socket; // in the thread that uses it; no event loop needed
/// socket.connectToHost(QStringLiteral("127.0.0.1"), 4711);
/// if (!socket.waitForConnected(5000)) // TCP, the peer's user, then SYN / SYN-ACK / ACK
///     std::fprintf(stderr, "%s\n", qPrintable(socket.errorString()));
/// else if (socket.write("0001#hello\n") > 0 && socket.waitForBytesWritten(5000)
///          && socket.waitForReadyRead(5000))
///     std::printf("%s\n", socket.readAll().constData()); // FCS27#0001#{"echo":"hello"}
/// \endcode
class ZUSOCKET_EXPORT ZuBlockingClient : public QTcpSocket
{
    Q_OBJECT

public:
    /// An unconnected socket; use it from one thread, like any blocking socket.
    /// \param parent the QObject parent, or nullptr
    explicit ZuBlockingClient(QObject *parent = nullptr);
    /// Closes the socket.
    ~ZuBlockingClient() override;

    /// Waits up to msecs for the TCP connection only, then carries out the
    /// handshake, each of whose waits has its own 30000 ms bound.
    /// Before the handshake the peer's user is checked against peerPolicy():
    /// a peer refused by it is closed without a byte written, and false is
    /// returned with errorString() saying why.
    /// \param msecs the bound of the wait for the TCP connection, in milliseconds
    /// \return true once "ACK" has been written. After false the caller may
    /// abort() the socket.
    bool waitForConnected(int msecs = 30000) override;

    /// Whose companion the connection may speak to (default ZuPeer::SameUser),
    /// checked by the next waitForConnected. A peer on another machine has no
    /// user to check: only AnyLocalUser, which skips the check, reaches it.
    /// Use it from the socket's thread; never fails.
    /// \param nPolicy the policy for the next waitForConnected
    void setPeerPolicy(ZuPeer::Policy nPolicy);
    /// The policy the next waitForConnected checks against.
    /// \return the policy last set, ZuPeer::SameUser by default
    ZuPeer::Policy peerPolicy() const;

private:
    Q_DECLARE_PRIVATE_D(m_pPrivate, ZuBlockingClient)
    // Room for state to come, so that it can grow without changing this
    // class's size.
    const std::unique_ptr<ZuBlockingClientPrivate> m_pPrivate;
};

#endif // ZUBLOCKINGCLIENT_H
