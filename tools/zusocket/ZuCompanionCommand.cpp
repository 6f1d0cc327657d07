// SPDX-License-Identifier: MIT
#include "ZuCompanionCommand.h"

#include "ZuEchoConnection.h"
#include "ZuToolSupport.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

namespace {

const QString kCommand = QStringLiteral("companion");
constexpr int kRetryIntervalMs = 100;

int listenForClients(quint16 nPort, bool bVerbose)
{
    QTcpServer server;
    if (!server.listen(QHostAddress(QHostAddress::LocalHost), nPort))
        return ZuTool::fail(kCommand,
                            QStringLiteral("cannot listen on 127.0.0.1:%1: %2")
                                    .arg(nPort)
                                    .arg(server.errorString()));
    int nConnections = 0;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        while (QTcpSocket *pSocket = server.nextPendingConnection()) {
            auto *pConnection = new ZuEchoConnection(pSocket, nConnections++, bVerbose, &server);
            QObject::connect(pConnection, &ZuEchoConnection::sgClosed, pConnection,
                             &QObject::deleteLater);
        }
    });
    ZuTool::printJson(QJsonObject{{QStringLiteral("listening"), server.serverPort()}});
    // Serves until the process is stopped.
    return QCoreApplication::exec();
}

// Connects to a listening ZuSocketServer, retrying until nTimeoutMs, and
// serves that one connection until the server closes it.
int connectToServer(quint16 nPort, int nTimeoutMs, bool bVerbose)
{
    QElapsedTimer timer;
    timer.start();
    auto *pSocket = new QTcpSocket;
    QString strError;
    for (;;) {
        pSocket->connectToHost(QHostAddress(QHostAddress::LocalHost), nPort);
        const int nLeft = nTimeoutMs - static_cast<int>(timer.elapsed());
        if (pSocket->waitForConnected(qMax(1, nLeft)))
            break;
        strError = pSocket->errorString();
        pSocket->abort();
        if (timer.elapsed() + kRetryIntervalMs >= nTimeoutMs) {
            delete pSocket;
            return ZuTool::fail(kCommand,
                                QStringLiteral("Connection to 127.0.0.1:%1 failed: %2 "
                                               "(retried for %3 ms)")
                                        .arg(nPort)
                                        .arg(strError)
                                        .arg(nTimeoutMs));
        }
        QThread::msleep(kRetryIntervalMs);
    }

    ZuEchoConnection connection(pSocket, 0, bVerbose);
    QObject::connect(&connection, &ZuEchoConnection::sgClosed, [] { QCoreApplication::exit(0); });
    return QCoreApplication::exec();
}

// The start convention of a companion that a host starts without options:
// ZUSOCKET_PORT, and ZUSOCKET_ROLE (without it port 0 listens, any other connects).
bool endpointFromEnvironment(bool &bConnect, quint16 &nPort, QString &strError)
{
    const QByteArray baPort = qgetenv("ZUSOCKET_PORT");
    const QByteArray baRole = qgetenv("ZUSOCKET_ROLE");
    bool bOk = false;
    const uint nValue = baPort.toUInt(&bOk);
    if (!bOk || nValue > 65535) {
        strError = QStringLiteral("ZUSOCKET_PORT=%1 is not a port number (0-65535)")
                           .arg(QString::fromLocal8Bit(baPort));
        return false;
    }
    if (baRole.isEmpty())
        bConnect = nValue != 0;
    else if (baRole == "listen" || baRole == "connect")
        bConnect = baRole == "connect";
    else {
        strError = QStringLiteral("ZUSOCKET_ROLE=%1 is neither listen nor connect")
                           .arg(QString::fromLocal8Bit(baRole));
        return false;
    }
    if (bConnect && nValue == 0) {
        strError = QStringLiteral("ZUSOCKET_ROLE=connect needs a ZUSOCKET_PORT other than 0");
        return false;
    }
    nPort = static_cast<quint16>(nValue);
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
                    "\"SYN-ACK\" frame and each request line IIII#TEXT with a frame holding\n"
                    "IIII# and {\"echo\":TEXT}, or TEXT itself when TEXT begins with \"raw:\".\n"
                    "Without --connect it listens on 127.0.0.1:P for any number of request\n"
                    "clients, prints {\"listening\":P} and runs until stopped; with --connect\n"
                    "it connects to a server on 127.0.0.1:P and ends when that connection does.\n"
                    "Without --port it follows ZUSOCKET_PORT and ZUSOCKET_ROLE, as a host that\n"
                    "starts it (ZuCompanionProcess) sets them."));
    const QCommandLineOption port = ZuTool::portOption(QStringLiteral(
            "Port on 127.0.0.1: to listen on (0 picks a free one), or with --connect "
            "the server's."));
    const QCommandLineOption connectTo(
            QStringLiteral("connect"),
            QStringLiteral("Connect to a listening ZuSocketServer instead of listening."));
    const QCommandLineOption verbose(
            QStringLiteral("verbose"),
            QStringLiteral("Print every line received on standard error."));
    const QCommandLineOption timeout = ZuTool::timeoutOption();
    parser.addOptions({port, connectTo, verbose, timeout});
    const int nParsed =
            ZuTool::parse(parser, kCommand,
                          QStringLiteral("--port P [--connect] [--verbose] [options]"), arguments);
    if (nParsed >= 0)
        return nParsed;

    quint16 nPort = 0;
    int nTimeoutMs = 0;
    QString strError;
    bool bConnect = parser.isSet(connectTo);
    const bool bFromEnvironment = !parser.isSet(port) && qEnvironmentVariableIsSet("ZUSOCKET_PORT");
    if (!parser.isSet(port) && !bFromEnvironment && qEnvironmentVariableIsSet("ZUSOCKET_SOCKET")) {
        ZuTool::fail(kCommand,
                     QStringLiteral("ZUSOCKET_SOCKET is set, but this companion runs on "
                                    "TCP only: start it with ZUSOCKET_PORT or --port"));
        return ZuTool::kExitUsage;
    }
    if (!(bFromEnvironment ? endpointFromEnvironment(bConnect, nPort, strError)
                           : ZuTool::readPort(parser, port, !bConnect, nPort, strError))
        || !ZuTool::readPositive(parser, timeout, nTimeoutMs, strError)) {
        ZuTool::fail(kCommand, strError);
        return ZuTool::kExitUsage;
    }
    if (bConnect)
        return connectToServer(nPort, nTimeoutMs, parser.isSet(verbose));
    return listenForClients(nPort, parser.isSet(verbose));
}
