// SPDX-License-Identifier: MIT
#include "ZuCompanionCommand.h"

#include "ZuEchoConnection.h"
#include "ZuToolSupport.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>
#include <QtCore/QTimer>

namespace {

const QString kCommand = QStringLiteral("companion");
constexpr int kRetryIntervalMs = 100;

int listenForClients(const ZuEndpoint &endpoint, bool bVerbose)
{
    ZuListener listener;
    QString strError;
    if (!ZuTool::listen(listener, endpoint, strError)) {
        ZuTool::fail(kCommand, strError);
        return ZuTool::kExitUnreachable;
    }
    int nConnections = 0;
    QObject::connect(&listener, &ZuListener::sgNewConnection, &listener, [&] {
        while (QIODevice *pSocket = listener.nextPendingConnection()) {
            auto *pConnection = new ZuEchoConnection(
                    pSocket, nConnections++, ZuEchoConnection::RequestRole, bVerbose, &listener);
            QObject::connect(pConnection, &ZuEchoConnection::sgClosed, pConnection,
                             &QObject::deleteLater);
        }
    });
    ZuTool::printListening(listener);
    // Serves until the process is stopped.
    return QCoreApplication::exec();
}

// Connects to a listening ZuSocketServer, retrying until nTimeoutMs, and
// serves that one connection until the server closes it.
int connectToServer(const ZuEndpoint &endpoint, int nTimeoutMs, bool bVerbose)
{
    QElapsedTimer timer;
    timer.start();
    QIODevice *pSocket = nullptr;
    for (;;) {
        pSocket = ZuStreamSocket::connectTo(endpoint);
        const int nLeft = nTimeoutMs - static_cast<int>(timer.elapsed());
        if (ZuStreamSocket::waitForConnected(pSocket, qMax(1, nLeft)))
            break;
        const QString strError = pSocket->errorString();
        delete pSocket;
        if (timer.elapsed() + kRetryIntervalMs >= nTimeoutMs) {
            ZuTool::fail(kCommand,
                         QStringLiteral("Connection to %1 failed: %2 "
                                        "(retried for %3 ms)")
                                 .arg(endpoint.text(), strError)
                                 .arg(nTimeoutMs));
            return ZuTool::kExitUnreachable;
        }
        QThread::msleep(kRetryIntervalMs);
    }

    ZuEchoConnection connection(pSocket, 0, ZuEchoConnection::ServerRole, bVerbose);
    QObject::connect(&connection, &ZuEchoConnection::sgClosed, [] { QCoreApplication::exit(0); });
    return QCoreApplication::exec();
}

// The start convention of a companion that a host starts without options:
// ZUSOCKET_PORT or ZUSOCKET_SOCKET, and ZUSOCKET_ROLE (without it port 0 and a
// socket listen, any other port connects).
bool endpointFromEnvironment(bool &bConnect, ZuEndpoint &endpoint, QString &strError)
{
    const QByteArray baSocket = qgetenv("ZUSOCKET_SOCKET");
    const QByteArray baRole = qgetenv("ZUSOCKET_ROLE");
    if (!baSocket.isEmpty()) {
        endpoint.strSocket = QString::fromLocal8Bit(baSocket);
        bConnect = false;
    } else {
        const QByteArray baPort = qgetenv("ZUSOCKET_PORT");
        bool bOk = false;
        const uint nValue = baPort.toUInt(&bOk);
        if (!bOk || nValue > 65535) {
            strError = QStringLiteral("ZUSOCKET_PORT=%1 is not a port number (0-65535)")
                               .arg(QString::fromLocal8Bit(baPort));
            return false;
        }
        endpoint.nPort = static_cast<quint16>(nValue);
        bConnect = nValue != 0;
    }
    if (baRole == "listen" || baRole == "connect") {
        bConnect = baRole == "connect";
    } else if (!baRole.isEmpty()) {
        strError = QStringLiteral("ZUSOCKET_ROLE=%1 is neither listen nor connect")
                           .arg(QString::fromLocal8Bit(baRole));
        return false;
    }
    if (bConnect && !endpoint.isLocal() && endpoint.nPort == 0) {
        strError = QStringLiteral("ZUSOCKET_ROLE=connect needs a ZUSOCKET_PORT other than 0");
        return false;
    }
    return true;
}

} // namespace

int zuCompanionMain(const QStringList &arguments)
{
    QCommandLineParser parser;
    ZuTool::setUp(
            parser,
            QStringLiteral(
                    "A reference companion on Qt's own sockets. It answers \"SYN\" with the\n"
                    "\"SYN-ACK\" frame. Without --connect it plays the request role: it listens\n"
                    "on 127.0.0.1:P for any number of request clients, prints {\"listening\":P},\n"
                    "answers each request line IIII#TEXT with a frame holding IIII# and\n"
                    "{\"echo\":TEXT}, or TEXT itself when TEXT begins with \"raw:\", and runs\n"
                    "until stopped. With --connect it plays the server role: it connects to a\n"
                    "server on 127.0.0.1:P, answers each line with a frame of the same text and\n"
                    "ends when that connection does. Lines over 64 MiB are dropped unanswered.\n"
                    "Without --port or --socket it follows ZUSOCKET_PORT or ZUSOCKET_SOCKET and\n"
                    "ZUSOCKET_ROLE, as a host that starts it (ZuCompanionProcess) sets them."));
    const QCommandLineOption port = ZuTool::portOption(QStringLiteral(
            "Port on 127.0.0.1: to listen on (0 picks a free one), or with --connect "
            "the server's."));
    const QCommandLineOption socket = ZuTool::socketOption(QStringLiteral(
            "Local socket instead of a port: to listen on (user-only), or with --connect "
            "the server's."));
    const QCommandLineOption connectTo(
            QStringLiteral("connect"),
            QStringLiteral("Connect to a listening ZuSocketServer instead of listening."));
    const QCommandLineOption verbose(
            QStringLiteral("verbose"),
            QStringLiteral("Print every line received on standard error."));
    const QCommandLineOption timeout = ZuTool::timeoutOption();
    parser.addOptions({port, socket, connectTo, verbose, timeout});
    const int nParsed = ZuTool::parse(
            parser, kCommand,
            QStringLiteral("--port P|--socket NAME [--connect] [--verbose] [options]"), arguments);
    if (nParsed >= 0)
        return nParsed;

    ZuEndpoint endpoint;
    int nTimeoutMs = 0;
    QString strError;
    bool bConnect = parser.isSet(connectTo);
    const bool bFromEnvironment = !parser.isSet(port) && !parser.isSet(socket)
            && (qEnvironmentVariableIsSet("ZUSOCKET_PORT")
                || qEnvironmentVariableIsSet("ZUSOCKET_SOCKET"));
    if (!(bFromEnvironment
                  ? endpointFromEnvironment(bConnect, endpoint, strError)
                  : ZuTool::readEndpoint(parser, port, socket, !bConnect, endpoint, strError))
        || !ZuTool::readPositive(parser, timeout, nTimeoutMs, strError)) {
        ZuTool::fail(kCommand, strError);
        return ZuTool::kExitUsage;
    }
    if (bConnect)
        return connectToServer(endpoint, nTimeoutMs, parser.isSet(verbose));
    return listenForClients(endpoint, parser.isSet(verbose));
}
