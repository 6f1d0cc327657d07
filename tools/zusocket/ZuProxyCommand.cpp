// SPDX-License-Identifier: MIT
#include "ZuProxyCommand.h"

#include "ZuProxyConnection.h"
#include "ZuToolSupport.h"

#include <QtCore/QCoreApplication>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

namespace {

const QString kCommand = QStringLiteral("proxy");

// What the library accepts unless a host sets another limit.
constexpr qint64 kDefaultMaxFrameSize = 64 * 1024 * 1024;

} // namespace

int zuProxyMain(const QStringList &arguments)
{
    QCommandLineParser parser;
    ZuTool::setUp(
            parser,
            QStringLiteral(
                    "Sits between a host and a companion: listens on 127.0.0.1:P, connects each\n"
                    "connection it accepts on to 127.0.0.1:Q and forwards every byte unchanged\n"
                    "in both directions, for any number of connections at once. It prints\n"
                    "{\"listening\":P} first, then one JSON object per line or frame seen:\n"
                    "time, connection, from (host or companion), kind (handshake, request,\n"
                    "answer, line, frame or malformed), id, text (the first 256 bytes,\n"
                    "escaped) and bytes, with \"malformed\" naming what the library would stop\n"
                    "at or mistake. Put it between a ZuSocketClient and its companion, or\n"
                    "between a companion and its ZuSocketServer."));
    const QCommandLineOption listen(
            QStringLiteral("listen"),
            QStringLiteral("Port to listen on, on 127.0.0.1 (0 picks a free one)."),
            QStringLiteral("P"));
    const QCommandLineOption to(QStringLiteral("to"),
                                QStringLiteral("Port to connect each connection on to."),
                                QStringLiteral("Q"));
    const QCommandLineOption raw(QStringLiteral("raw"),
                                 QStringLiteral("Add the bytes in hex (\"hex\") to every line."));
    const QCommandLineOption maxFrameSize = ZuTool::maxFrameSizeOption();
    parser.addOptions({listen, to, raw, maxFrameSize});
    const int nParsed = ZuTool::parse(parser, kCommand,
                                      QStringLiteral("--listen P --to Q [options]"), arguments);
    if (nParsed >= 0)
        return nParsed;

    quint16 nListen = 0;
    quint16 nTo = 0;
    int nMaxFrameSize = 0;
    QString strError;
    if (!ZuTool::readPort(parser, listen, true, nListen, strError)
        || !ZuTool::readPort(parser, to, false, nTo, strError)
        || !ZuTool::readMaxFrameSize(parser, maxFrameSize, nMaxFrameSize, strError)) {
        ZuTool::fail(kCommand, strError);
        return ZuTool::kExitUsage;
    }
    const qint64 nLimit = nMaxFrameSize > 0 ? nMaxFrameSize : kDefaultMaxFrameSize;
    const bool bRaw = parser.isSet(raw);

    QTcpServer server;
    if (!server.listen(QHostAddress(QHostAddress::LocalHost), nListen)) {
        ZuTool::fail(kCommand,
                     QStringLiteral("cannot listen on 127.0.0.1:%1: %2")
                             .arg(nListen)
                             .arg(server.errorString()));
        return ZuTool::kExitUnreachable;
    }
    int nConnections = 0;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        while (QTcpSocket *pSocket = server.nextPendingConnection()) {
            auto *pConnection =
                    new ZuProxyConnection(pSocket, nTo, ++nConnections, bRaw, nLimit, &server);
            QObject::connect(pConnection, &ZuProxyConnection::sgClosed, pConnection,
                             &QObject::deleteLater);
        }
    });
    ZuTool::printJson(QJsonObject{{QStringLiteral("listening"), server.serverPort()}});
    // Forwards until the process is stopped.
    return QCoreApplication::exec();
}
