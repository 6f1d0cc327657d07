// SPDX-License-Identifier: MIT
#ifndef ZUSTREAMSOCKET_H
#define ZUSTREAMSOCKET_H

#include <QtCore/QIODevice>
#include <QtCore/QJsonObject>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <functional>
#include <memory>

class QLocalServer;
class QTcpServer;

// Where the tool meets its peer: a port on 127.0.0.1, or a local socket.
struct ZuEndpoint {
    quint16 nPort = 0;
    QString strSocket; // non-empty: a local socket by this name

    bool isLocal() const { return !strSocket.isEmpty(); }
    // The local socket's path: a name with a "/" as given, a bare name in
    // $XDG_RUNTIME_DIR (else the temporary folder), as the library places it.
    QString localPath() const;
    // "127.0.0.1:P" or "local socket PATH", for messages.
    QString text() const;
};

// The few calls where a TCP and a local socket differ, on either.
namespace ZuStreamSocket {

// A new socket that starts connecting to endpoint; a failure shows in its wait or its signals.
QIODevice *connectTo(const ZuEndpoint &endpoint, QObject *parent = nullptr);
// The same in two steps, for a caller that wires signals first: a local
// socket may connect, or fail, within start itself.
QIODevice *create(const ZuEndpoint &endpoint, QObject *parent = nullptr);
void start(QIODevice *pSocket, const ZuEndpoint &endpoint);
bool waitForConnected(QIODevice *pSocket, int nMs);
bool isConnected(const QIODevice *pSocket);
void abort(QIODevice *pSocket);
void disconnect(QIODevice *pSocket);
QString errorString(const QIODevice *pSocket);
// Connects a functor to the socket's disconnected signal.
void onDisconnected(QIODevice *pSocket, QObject *pContext, const std::function<void()> &slot);
// Connects a functor to a failure to connect (refused, no such socket).
void onConnectFailed(QIODevice *pSocket, QObject *pContext, const std::function<void()> &slot);
void onConnected(QIODevice *pSocket, QObject *pContext, const std::function<void()> &slot);

} // namespace ZuStreamSocket

// A listener on a port of 127.0.0.1 or on a local socket (made user-only).
class ZuListener : public QObject
{
    Q_OBJECT

public:
    explicit ZuListener(QObject *parent = nullptr);
    ~ZuListener() override;

    // False with strError set when it cannot listen there.
    bool listen(const ZuEndpoint &endpoint, QString &strError);
    // The port listened on, or the local socket's path, as one JSON-ready value's text.
    quint16 port() const;
    QString path() const;
    QString text() const;
    // {"listening":P} or {"listening":"PATH"}, the line that tells a caller where.
    QJsonObject announcement() const;
    bool hasPendingConnections() const;
    bool waitForNewConnection(int nMs);
    // The next accepted connection, owned by the caller; nullptr when none is pending.
    QIODevice *nextPendingConnection();

Q_SIGNALS:
    void sgNewConnection();

private:
    std::unique_ptr<QTcpServer> m_pTcp;
    std::unique_ptr<QLocalServer> m_pLocal;
};

#endif // ZUSTREAMSOCKET_H
