// SPDX-License-Identifier: MIT
#ifndef ZUBLOCKINGCLIENT_H
#define ZUBLOCKINGCLIENT_H

#include "ZuSocketExport.h"

#include <QtNetwork/QTcpSocket>

#include <memory>

class ZuBlockingClientPrivate;

/// A plain TCP socket for hosts that work synchronously: its wait for the
/// connection also carries out the opening handshake, after which every byte
/// on the connection is the host's to read and write.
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
    /// \param msecs the bound of the wait for the TCP connection, in milliseconds
    /// \return true once "ACK" has been written. After false the caller may
    /// abort() the socket.
    bool waitForConnected(int msecs = 30000) override;

private:
    Q_DECLARE_PRIVATE_D(m_pPrivate, ZuBlockingClient)
    // Room for state to come, so that it can grow without changing this
    // class's size.
    const std::unique_ptr<ZuBlockingClientPrivate> m_pPrivate;
};

#endif // ZUBLOCKINGCLIENT_H
