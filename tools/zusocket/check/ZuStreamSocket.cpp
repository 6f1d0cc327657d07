// SPDX-License-Identifier: MIT
#include "ZuStreamSocket.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#if defined(Q_OS_UNIX)
#  include <sys/stat.h>
#endif

// Lets one caller work over TCP or a local socket by passing both around as a plain QIODevice and
// finding the real class again in each call. The endpoint chooses the transport once, in create;
// from then on the casts decide, and whatever is not a QTcpSocket is taken to be a QLocalSocket,
// so no other kind of device may be passed in. A connecting caller goes through create and start,
// then either blocks in a wait or reacts to signals. The listener does the same for the accepting
// side, holding one of two servers and handing out sockets that these functions accept.
QString ZuEndpoint::localPath() const
{
    if (strSocket.contains(QLatin1Char('/')))
        return QFileInfo(strSocket).absoluteFilePath();
    // An unset variable and an empty one both read as empty here, so both fall back to the
    // temporary folder. With "/run/user/1000/" and the name "zu" the result is
    // "/run/user/1000/zu": cleanPath drops the trailing slash before one is added.
    const QString strRuntime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return QDir::cleanPath(strRuntime.isEmpty() ? QDir::tempPath() : strRuntime) + QLatin1Char('/')
            + strSocket;
}

QString ZuEndpoint::text() const
{
    return isLocal() ? QStringLiteral("local socket ") + localPath()
                     : QStringLiteral("127.0.0.1:%1").arg(nPort);
}

namespace ZuStreamSocket {

QIODevice *create(const ZuEndpoint &endpoint, QObject *parent)
{
    if (endpoint.isLocal())
        return new QLocalSocket(parent);
    return new QTcpSocket(parent);
}

void start(QIODevice *pSocket, const ZuEndpoint &endpoint)
{
    // The numeric loopback address needs no name lookup and is IPv4 only, which matches the
    // address the listener binds.
    if (auto *pTcp = qobject_cast<QTcpSocket *>(pSocket))
        pTcp->connectToHost(QHostAddress(QHostAddress::LocalHost), endpoint.nPort);
    else
        static_cast<QLocalSocket *>(pSocket)->connectToServer(endpoint.localPath());
}

QIODevice *connectTo(const ZuEndpoint &endpoint, QObject *parent)
{
    QIODevice *pSocket = create(endpoint, parent);
    start(pSocket, endpoint);
    return pSocket;
}

bool waitForConnected(QIODevice *pSocket, int nMs)
{
    if (auto *pTcp = qobject_cast<QTcpSocket *>(pSocket)) {
        if (!pTcp->waitForConnected(nMs))
            return false;
        // A connection to a port nobody listens on can meet itself when the
        // kernel picks that very port as its source: nothing is there.
        if (pTcp->localPort() == pTcp->peerPort()) {
            // Dropping the self-made connection here leaves the socket unconnected, so isConnected
            // agrees with the false returned.
            pTcp->abort();
            return false;
        }
        // Each write leaves on its own: no Nagle delay on a line or a frame.
        pTcp->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        return true;
    }
    return static_cast<QLocalSocket *>(pSocket)->waitForConnected(nMs);
}

bool isConnected(const QIODevice *pSocket)
{
    if (auto *pTcp = qobject_cast<const QTcpSocket *>(pSocket))
        return pTcp->state() == QAbstractSocket::ConnectedState;
    return static_cast<const QLocalSocket *>(pSocket)->state() == QLocalSocket::ConnectedState;
}

void abort(QIODevice *pSocket)
{
    if (auto *pTcp = qobject_cast<QTcpSocket *>(pSocket))
        pTcp->abort();
    else
        static_cast<QLocalSocket *>(pSocket)->abort();
}

// Bytes still waiting to be written are sent before the connection closes, whereas abort throws
// them away and closes at once.
void disconnect(QIODevice *pSocket)
{
    if (auto *pTcp = qobject_cast<QTcpSocket *>(pSocket))
        pTcp->disconnectFromHost();
    else
        static_cast<QLocalSocket *>(pSocket)->disconnectFromServer();
}

QString errorString(const QIODevice *pSocket)
{
    return pSocket->errorString();
}

// The connection ends when pContext is destroyed, so the functor may use pContext without checking
// that it still exists.
void onDisconnected(QIODevice *pSocket, QObject *pContext, const std::function<void()> &slot)
{
    if (auto *pTcp = qobject_cast<QTcpSocket *>(pSocket))
        QObject::connect(pTcp, &QTcpSocket::disconnected, pContext, slot);
    else
        QObject::connect(static_cast<QLocalSocket *>(pSocket), &QLocalSocket::disconnected,
                         pContext, slot);
}

void onConnected(QIODevice *pSocket, QObject *pContext, const std::function<void()> &slot)
{
    if (auto *pTcp = qobject_cast<QTcpSocket *>(pSocket)) {
        // The option is set before the functor runs, so that even a first write made from inside
        // it goes out without delay.
        QObject::connect(pTcp, &QTcpSocket::connected, pContext, [pTcp, slot] {
            pTcp->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            slot();
        });
    } else {
        QObject::connect(static_cast<QLocalSocket *>(pSocket), &QLocalSocket::connected, pContext,
                         slot);
    }
}

void onConnectFailed(QIODevice *pSocket, QObject *pContext, const std::function<void()> &slot)
{
    // Only a failure before the connection was up counts; later errors end in disconnected.
    auto bUp = std::make_shared<bool>(false);
    // Both lambdas share the flag, which lives as long as either connection does. It never returns
    // to false, so this covers one connection attempt per socket, and it has to be wired before
    // start or an early signal is missed.
    onConnected(pSocket, pContext, [bUp] { *bUp = true; });
    if (auto *pTcp = qobject_cast<QTcpSocket *>(pSocket))
        QObject::connect(pTcp, &QAbstractSocket::errorOccurred, pContext,
                         [bUp, slot](QAbstractSocket::SocketError) {
                             // A refused connection arrives with the flag still false and runs the
                             // functor. A peer that closes an established connection also raises
                             // an error, but by then the flag is true and it is ignored.
                             if (!*bUp)
                                 slot();
                         });
    else
        QObject::connect(static_cast<QLocalSocket *>(pSocket), &QLocalSocket::errorOccurred,
                         pContext, [bUp, slot](QLocalSocket::LocalSocketError) {
                             if (!*bUp)
                                 slot();
                         });
}

} // namespace ZuStreamSocket

ZuListener::ZuListener(QObject *parent)
    : QObject(parent)
{
}

ZuListener::~ZuListener() = default;

bool ZuListener::listen(const ZuEndpoint &endpoint, QString &strError)
{
    if (endpoint.isLocal()) {
        m_pLocal = std::make_unique<QLocalServer>();
        // Only this user may connect, as with the library's own local listener.
        // The file is made so by the mask in force when it is bound: Qt's own
        // option binds elsewhere and renames, which hides from a host that
        // vets the announced path the fact that this process listens there.
#if defined(Q_OS_UNIX)
        const mode_t nOldMask = ::umask(0077);
        // The mask 0077 removes all group and other permissions, so 0777 becomes 0700. It belongs
        // to the whole process, not to this server, which is why it is held only around this call
        // and put back before the result is looked at.
        const bool bListening = m_pLocal->listen(endpoint.localPath());
        ::umask(nOldMask);
#else
        // The option takes effect when the server starts listening, so it must come before listen.
        m_pLocal->setSocketOptions(QLocalServer::UserAccessOption);
        const bool bListening = m_pLocal->listen(endpoint.localPath());
#endif
        if (!bListening) {
            strError = QStringLiteral("cannot listen on %1: %2")
                               .arg(endpoint.text(), m_pLocal->errorString());
            return false;
        }
        connect(m_pLocal.get(), &QLocalServer::newConnection, this, &ZuListener::sgNewConnection);
        return true;
    }
    m_pTcp = std::make_unique<QTcpServer>();
    // With port 0 the system picks a free port, and port() then tells which one it was.
    if (!m_pTcp->listen(QHostAddress(QHostAddress::LocalHost), endpoint.nPort)) {
        strError = QStringLiteral("cannot listen on %1: %2")
                           .arg(endpoint.text(), m_pTcp->errorString());
        return false;
    }
    connect(m_pTcp.get(), &QTcpServer::newConnection, this, &ZuListener::sgNewConnection);
    return true;
}

quint16 ZuListener::port() const
{
    return m_pTcp ? m_pTcp->serverPort() : 0;
}

QString ZuListener::path() const
{
    return m_pLocal ? m_pLocal->fullServerName() : QString();
}

QString ZuListener::text() const
{
    // Both branches report what the server is bound to, not what was asked for, so a port chosen
    // by the system shows its real number.
    return m_pLocal ? QStringLiteral("local socket ") + path()
                    : QStringLiteral("127.0.0.1:%1").arg(port());
}

QJsonObject ZuListener::announcement() const
{
    if (m_pLocal)
        return QJsonObject{{QStringLiteral("listening"), path()}};
    return QJsonObject{{QStringLiteral("listening"), port()}};
}

bool ZuListener::hasPendingConnections() const
{
    return m_pLocal ? m_pLocal->hasPendingConnections()
                    : (m_pTcp && m_pTcp->hasPendingConnections());
}

// Blocks without needing an event loop. Call it only after listen: with no local server it goes
// straight to the TCP one.
bool ZuListener::waitForNewConnection(int nMs)
{
    return m_pLocal ? m_pLocal->waitForNewConnection(nMs) : m_pTcp->waitForNewConnection(nMs);
}

QIODevice *ZuListener::nextPendingConnection()
{
    QIODevice *pSocket = nullptr;
    if (m_pLocal)
        pSocket = m_pLocal->nextPendingConnection();
    else if (m_pTcp)
        pSocket = m_pTcp->nextPendingConnection();
    if (!pSocket)
        return nullptr;
    // Qt makes an accepted socket a child of its server, which would delete it along with the
    // listener. Without a parent it outlives the listener, and the caller must delete it.
    pSocket->setParent(nullptr);
    // An accepted socket is already connected and emits no connected signal, so the option is set
    // here instead of through onConnected.
    if (auto *pTcp = qobject_cast<QTcpSocket *>(pSocket))
        pTcp->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return pSocket;
}
