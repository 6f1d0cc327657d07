// SPDX-License-Identifier: MIT
#include "ZuProxyCommand.h"

#include "ZuProxyConnection.h"
#include "ZuToolSupport.h"

#include <QtCore/QCoreApplication>

namespace {

// Runs a forwarding proxy until the process is stopped. The options are turned into a listening
// endpoint, a target endpoint and a frame size limit, and each connection accepted is then handed
// to an object of its own that opens the onward connection and does the forwarding and printing.
// Everything after the setup happens in the event loop, on one thread.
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
                    "{\"listening\":P} first, then per connection "
                    "{\"connection\":N,\"open\":true}\n"
                    "before its first record, one JSON object per line or frame seen: time,\n"
                    "connection, from (host or companion), kind (handshake, request, answer,\n"
                    "line, frame or malformed), id (four hex digits, as on the wire), text (the\n"
                    "first 256 bytes, escaped) and bytes, with \"malformed\" naming what the\n"
                    "library would stop at or mistake, and {\"connection\":N,\"closed\":true}\n"
                    "after its last; {\"connection\":N,\"error\":...} when the companion could\n"
                    "not be reached. Put it between a ZuSocketClient and its companion, or\n"
                    "between a companion and its ZuSocketServer. A side is not read while more\n"
                    "than the frame limit (--max-frame-size, default 64 MiB) waits to be\n"
                    "written to the other, so a peer that stops reading holds the proxy there."));
    const QCommandLineOption listen(
            QStringLiteral("listen"),
            QStringLiteral("Port to listen on, on 127.0.0.1 (0 picks a free one)."),
            QStringLiteral("P"));
    const QCommandLineOption to(QStringLiteral("to"),
                                QStringLiteral("Port to connect each connection on to."),
                                QStringLiteral("Q"));
    const QCommandLineOption listenSocket(
            QStringLiteral("listen-socket"),
            QStringLiteral("Local socket to listen on (user-only), instead of --listen."),
            QStringLiteral("NAME"));
    const QCommandLineOption toSocket(
            QStringLiteral("to-socket"),
            QStringLiteral("Local socket to connect each connection on to, instead of --to."),
            QStringLiteral("NAME"));
    const QCommandLineOption raw(QStringLiteral("raw"),
                                 QStringLiteral("Add the bytes in hex (\"hex\") to every line."));
    const QCommandLineOption maxFrameSize = ZuTool::maxFrameSizeOption();
    const QCommandLineOption timeout(
            QStringLiteral("timeout"),
            QStringLiteral("Bound of each connection on to the companion, in milliseconds "
                           "(default %1); one not made by then is closed on both sides.")
                    .arg(ZuTool::kDefaultTimeoutMs),
            QStringLiteral("MS"), QString::number(ZuTool::kDefaultTimeoutMs));
    parser.addOptions({listen, to, listenSocket, toSocket, raw, maxFrameSize, timeout});
    const int nParsed = ZuTool::parse(
            parser, kCommand,
            QStringLiteral("--listen P|--listen-socket NAME --to Q|--to-socket NAME [options]"),
            arguments);
    if (nParsed >= 0)
        return nParsed;

    ZuEndpoint listenAt;
    ZuEndpoint target;
    int nMaxFrameSize = 0;
    int nTimeoutMs = 0;
    QString strError;
    if (!ZuTool::readEndpoint(parser, listen, listenSocket, true, listenAt, strError)
        || !ZuTool::readEndpoint(parser, to, toSocket, false, target, strError)
        || !ZuTool::readMaxFrameSize(parser, maxFrameSize, nMaxFrameSize, strError)
        || !ZuTool::readPositive(parser, timeout, nTimeoutMs, strError)) {
        ZuTool::fail(kCommand, strError);
        return ZuTool::kExitUsage;
    }
    const qint64 nLimit = nMaxFrameSize > 0 ? nMaxFrameSize : kDefaultMaxFrameSize;
    const bool bRaw = parser.isSet(raw);

    ZuListener listener;
    if (!ZuTool::listen(listener, listenAt, strError)) {
        ZuTool::fail(kCommand, strError);
        return ZuTool::kExitUnreachable;
    }
    int nConnections = 0;
    QObject::connect(&listener, &ZuListener::sgNewConnection, &listener, [&] {
        while (QIODevice *pSocket = listener.nextPendingConnection()) {
            ZuProxyConnection::Settings settings;
            settings.nNumber = ++nConnections;
            settings.bRaw = bRaw;
            settings.nMaxFrameSize = nLimit;
            settings.nMaxUnwritten = nLimit;
            settings.nTimeoutMs = nTimeoutMs;
            auto *pConnection = new ZuProxyConnection(pSocket, target, settings, &listener);
            QObject::connect(pConnection, &ZuProxyConnection::sgClosed, pConnection,
                             &QObject::deleteLater);
        }
    });
    ZuTool::printListening(listener);
    // Forwards until the process is stopped.
    return QCoreApplication::exec();
}
