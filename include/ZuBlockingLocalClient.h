// SPDX-License-Identifier: MIT
#ifndef ZUBLOCKINGLOCALCLIENT_H
#define ZUBLOCKINGLOCALCLIENT_H

#include "ZuPeerPolicy.h"
#include "ZuSocketExport.h"

#include <QtNetwork/QLocalSocket>

#include <memory>

class ZuBlockingLocalClientPrivate;

/// A plain local (Unix-domain) socket for hosts that work synchronously, the
/// sibling of ZuBlockingClient: its wait for the connection also carries out
/// the opening handshake, after which every byte on the connection is the
/// host's to read and write.
///
/// \code
/// ZuBlockingLocalClient socket; // not through a QLocalSocket pointer
/// socket.connectToServer(QStringLiteral("/run/user/1000/companion"));
/// if (!socket.waitForConnected(5000)) // the peer's user, then SYN / SYN-ACK / ACK
///     std::fprintf(stderr, "%s\n", qPrintable(socket.errorString()));
/// else if (socket.write("0001#hello\n") > 0 && socket.waitForBytesWritten(5000)
///          && socket.waitForReadyRead(5000))
///     std::printf("%s\n", socket.readAll().constData()); // FCS27#0001#{"echo":"hello"}
/// \endcode
///
/// Use it from one thread, like any blocking socket.
/// Call connectToServer and waitForConnected on this class: through a
/// QLocalSocket pointer they reach Qt's own versions, which neither check the
/// peer nor shake hands. Such a connection is not admitted: every read and
/// write fails (errorString() says why) until this class's waitForConnected
/// has checked the peer and carried out the handshake on it.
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
    /// Before the handshake the server's end is checked against peerPolicy():
    /// one of another user is closed without a byte written.
    /// \return true once "ACK" has been written; false otherwise, with
    ///         errorString() saying why; after false the caller may abort().
    bool waitForConnected(int msecs = 30000);

    /// Whose server the connection may speak to (default ZuPeer::SameUser),
    /// checked by the next waitForConnected with the kernel's word on the
    /// peer. Use it from the socket's thread; never fails.
    /// \param nPolicy the policy for the next waitForConnected
    void setPeerPolicy(ZuPeer::Policy nPolicy);
    /// The policy the next waitForConnected checks against.
    /// \return the policy last set, ZuPeer::SameUser by default
    ZuPeer::Policy peerPolicy() const;

protected:
    /// Reads the connection's bytes once waitForConnected has admitted it.
    /// \param pData Where the bytes go.
    /// \param nMaxSize The most bytes to read.
    /// \return the bytes read; -1 before the admission, with errorString() set
    qint64 readData(char *pData, qint64 nMaxSize) override;
    /// Reads a line of the connection's bytes once it is admitted.
    /// \param pData Where the line goes.
    /// \param nMaxSize The most bytes to read.
    /// \return the bytes read; -1 before the admission, with errorString() set
    qint64 readLineData(char *pData, qint64 nMaxSize) override;
    /// Writes to the connection once waitForConnected has admitted it.
    /// \param pData The bytes to write.
    /// \param nSize How many.
    /// \return the bytes taken; -1 before the admission, with errorString() set
    qint64 writeData(const char *pData, qint64 nSize) override;

private:
    Q_DECLARE_PRIVATE_D(m_pPrivate, ZuBlockingLocalClient)
    // Room for state to come, so that it can grow without changing this
    // class's size.
    const std::unique_ptr<ZuBlockingLocalClientPrivate> m_pPrivate;
};

#endif // ZUBLOCKINGLOCALCLIENT_H
