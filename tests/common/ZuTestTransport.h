// SPDX-License-Identifier: MIT
#ifndef ZUTESTTRANSPORT_H
#define ZUTESTTRANSPORT_H

#include <QtCore/QAtomicInt>
#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>

#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Where a test's peer listens: a loopback port, or a local socket's path.
struct ZuTestEndpoint {
    quint16 nPort = 0;
    QString strPath;

    bool isLocal() const { return !strPath.isEmpty(); }
    bool isValid() const { return nPort != 0 || !strPath.isEmpty(); }
};

// The transport a test program runs on. Tests that apply to both are
// registered twice by ctest (zu_add_test ... TRANSPORTS), the second time as
// <name>_local with ZUSOCKET_TEST_TRANSPORT=local.
namespace ZuTestTransport {

inline bool isLocal()
{
    return qEnvironmentVariable("ZUSOCKET_TEST_TRANSPORT") == QLatin1String("local");
}

inline const char *name()
{
    return isLocal() ? "local" : "tcp";
}

// A path no socket has used yet, in a folder of this process's own that goes
// with it.
inline QString freshPath()
{
    static QTemporaryDir s_dir(QStringLiteral("/tmp/zu-test-XXXXXX"));
    static QAtomicInt s_nNext;
    return s_dir.path() + QStringLiteral("/s%1").arg(s_nNext.fetchAndAddRelaxed(1));
}

// A socket file that nobody listens on, as a crashed host leaves it; its path.
inline QString staleSocket()
{
    const QString strPath = freshPath();
    const QByteArray baPath = QFile::encodeName(strPath);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, baPath.constData(), size_t(baPath.size()));
    const int nSocket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::bind(nSocket, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    ::close(nSocket);
    return strPath;
}

// Where nothing listens, on the test's transport: a port just freed, or a
// socket file left without a listener (as a crashed host leaves it), so that
// a connection to it is refused.
inline ZuTestEndpoint unusedEndpoint()
{
    ZuTestEndpoint endpoint;
    if (!isLocal()) {
        QTcpServer server;
        server.listen(QHostAddress(QHostAddress::LocalHost), 0);
        endpoint.nPort = server.serverPort();
        return endpoint;
    }
    endpoint.strPath = staleSocket();
    return endpoint;
}

// Has server (a ZuSocketServer) listen on the test's transport: a free port,
// or a fresh local socket; invalid when listen failed.
template <typename Server> ZuTestEndpoint listenOn(Server &server)
{
    ZuTestEndpoint endpoint;
    if (!isLocal()) {
        if (server.listen(quint16(0)))
            endpoint.nPort = server.serverPort();
        return endpoint;
    }
    const QString strPath = freshPath();
    if (server.listen(strPath))
        endpoint.strPath = server.fullServerName();
    return endpoint;
}

// Has client (a ZuSocketClient) connect to endpoint.
template <typename Client> void connectClient(Client &client, const ZuTestEndpoint &endpoint)
{
    if (endpoint.isLocal())
        client.connectToServer(endpoint.strPath);
    else
        client.connectToHost(endpoint.nPort);
}

// The command-line options that name endpoint to a companion program.
inline QStringList targetArgs(const ZuTestEndpoint &endpoint)
{
    if (endpoint.isLocal())
        return {QStringLiteral("--socket"), endpoint.strPath};
    return {QStringLiteral("--port"), QString::number(endpoint.nPort)};
}

// How the library names the endpoint in its failure texts.
inline QString peerName(const ZuTestEndpoint &endpoint)
{
    return endpoint.isLocal() ? endpoint.strPath
                              : QStringLiteral("127.0.0.1:%1").arg(endpoint.nPort);
}

} // namespace ZuTestTransport

#endif // ZUTESTTRANSPORT_H
