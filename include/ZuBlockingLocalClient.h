// SPDX-License-Identifier: MIT
#ifndef ZUBLOCKINGLOCALCLIENT_H
#define ZUBLOCKINGLOCALCLIENT_H

#include "ZuSocketExport.h"

#include <QtNetwork/QLocalSocket>

#include <memory>

class ZuBlockingLocalClientPrivate;

/// A plain local (Unix-domain) socket for hosts that work synchronously, the
/// sibling of ZuBlockingClient: its wait for the connection also carries out
/// the opening handshake, after which every byte on the connection is the
/// host's to read and write. Use it from one thread, like any blocking socket.
/// Call connectToServer and waitForConnected on this class, not through a
/// QLocalSocket pointer, which would reach Qt's own versions instead.
class ZUSOCKET_EXPORT ZuBlockingLocalClient : public QLocalSocket
{
    Q_OBJECT

public:
    /// An unconnected socket.
    /// \param parent The QObject parent.
    explicit ZuBlockingLocalClient(QObject *parent = nullptr);
    /// Closes the socket.
    ~ZuBlockingLocalClient() override;

    /// Starts connecting to the local socket strName, found as ZuSocketServer
    /// and ZuSocketClient find it; a failure shows in waitForConnected.
    /// \param strName A name with a "/" is a path, used as given; a bare name
    ///        lives in $XDG_RUNTIME_DIR when that is set, else in the temporary
    ///        folder, as QLocalServer places it.
    /// \param openMode How the connection is opened, ReadWrite for the handshake.
    void connectToServer(const QString &strName, QIODevice::OpenMode openMode = ReadWrite);

    /// Waits up to msecs for the connection only, then carries out the
    /// handshake, each of whose waits has its own 30000 ms bound.
    /// \param msecs The bound of the wait for the connection.
    /// \return true once "ACK" has been written; after false the caller may abort().
    bool waitForConnected(int msecs = 30000);

private:
    Q_DECLARE_PRIVATE_D(m_pPrivate, ZuBlockingLocalClient)
    // Room for state to come, so that it can grow without changing this
    // class's size.
    const std::unique_ptr<ZuBlockingLocalClientPrivate> m_pPrivate;
};

#endif // ZUBLOCKINGLOCALCLIENT_H
