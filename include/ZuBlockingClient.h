// SPDX-License-Identifier: MIT
#ifndef ZUBLOCKINGCLIENT_H
#define ZUBLOCKINGCLIENT_H

#include "ZuPeerPolicy.h"
#include "ZuSocketExport.h"

#include <QtNetwork/QTcpSocket>

#include <memory>

class ZuBlockingClientPrivate;

// A plain TCP socket for hosts that work synchronously: its wait for the
// connection also carries out the opening handshake, after which every byte
// on the connection is the host's to read and write.
class ZUSOCKET_EXPORT ZuBlockingClient : public QTcpSocket
{
    Q_OBJECT

public:
    // An unconnected socket; use it from one thread, like any blocking socket.
    explicit ZuBlockingClient(QObject *parent = nullptr);
    ~ZuBlockingClient() override;

    // Waits up to msecs for the TCP connection only, then carries out the
    // handshake, each of whose waits has its own 30000 ms bound; true once
    // "ACK" has been written. After false the caller may abort() the socket.
    bool waitForConnected(int msecs = 30000) override;
    // Before the handshake, the peer is checked against peerPolicy(): one of
    // another user is closed without a byte written, and false returned with
    // errorString() saying why.

    /// Whose companion the connection may speak to (default ZuPeer::SameUser),
    /// checked by the next waitForConnected. Use it from the socket's thread;
    /// never fails.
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
