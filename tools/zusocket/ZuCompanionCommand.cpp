// SPDX-License-Identifier: MIT
#include "ZuCompanionCommand.h"

#include "ZuEchoConnection.h"
#include "ZuToolSupport.h"

#include <ZuPeerPolicy.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QSocketNotifier>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtNetwork/QAbstractSocket>
#include <QtNetwork/QLocalSocket>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Runs the companion command in one of two roles. zuCompanionMain takes the endpoint from the
// options or the environment, sets up the stop signals and then either listens or connects. The
// listening role puts each connection through the peer policy before a ZuEchoConnection gets it;
// the connecting role retries until one connection stands and serves only that. Both end in
// QCoreApplication::exec(), so a stop signal or a closed connection leaves through a normal return
// that destroys the locals. A QCoreApplication must exist beforehand.
const QString kCommand = QStringLiteral("companion");
constexpr int kRetryIntervalMs = 100;
// Long enough for any host's handshake, short enough that silent connections do not pile up.
constexpr int kDefaultIdleTimeoutMs = 10000;

// The slots in listenForClients refer to the caller's object, so it has to outlive the event loop.
struct ListenSettings {
    ZuEndpoint endpoint;
    bool bVerbose = false;
    ZuPeer::Policy nPolicy = ZuPeer::SameUser;
    int nIdleTimeoutMs = kDefaultIdleTimeoutMs;
    // Started by a host to listen for it: end once its connections have gone.
    bool bEndWithHost = false;
};

// The pipe's write end, global because a signal handler is given no context of its own; -1 until
// quitOnStopSignals() sets it.
int g_nSignalPipe = -1;

void onStopSignal(int)
{
    const char c = 's';
    // Nothing else is safe in a signal handler; the event loop reads the byte.
    const ssize_t nIgnored = ::write(g_nSignalPipe, &c, 1);
    (void)nIgnored;
}

// Ends the event loop with status 0 on SIGTERM and SIGINT, so that the
// listener is destroyed as on any other end and takes its socket file along.
void quitOnStopSignals()
{
    int fds[2];
    // Without a pipe the signals keep the handling they had, and the command runs all the same.
    if (::pipe(fds) != 0)
        return;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    // Set before sigaction() below, since the handler may run as soon as it is installed.
    g_nSignalPipe = fds[1];
    auto *pNotifier =
            new QSocketNotifier(fds[0], QSocketNotifier::Read, QCoreApplication::instance());
    // A signal that comes before exec() has started leaves its byte in the pipe, and the loop ends
    // as soon as it runs.
    QObject::connect(pNotifier, &QSocketNotifier::activated, pNotifier,
                     [] { QCoreApplication::exit(0); });
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // System calls that a signal interrupts are restarted where the system allows it, instead of
    // failing with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

// The two Qt socket classes share no base that has socketDescriptor(). Whatever is not a
// QAbstractSocket is cast unchecked, so the listener may hand out only these two kinds.
qintptr descriptorOf(const QIODevice *pSocket)
{
    if (auto *pTcp = qobject_cast<const QAbstractSocket *>(pSocket))
        return pTcp->socketDescriptor();
    return static_cast<const QLocalSocket *>(pSocket)->socketDescriptor();
}

// Returns kExitUnreachable when it cannot listen, otherwise the event loop's status. The slots
// hold references to the locals here, which live as long as exec() runs.
int listenForClients(const ListenSettings &settings)
{
    const ZuEndpoint &endpoint = settings.endpoint;
    ZuListener listener;
    QString strError;
    if (!ZuTool::listen(listener, endpoint, strError)) {
        ZuTool::fail(kCommand, strError);
        return ZuTool::kExitUnreachable;
    }
    int nConnections = 0;
    int nOpen = 0;
    QObject::connect(&listener, &ZuListener::sgNewConnection, &listener, [&] {
        // Takes connections until none is pending, so that several arriving together are all
        // served.
        while (QIODevice *pSocket = listener.nextPendingConnection()) {
            // Numbers start at 0, and a refused connection uses one up too.
            const int nConnection = nConnections++;
            // The library's own rule for its connections: another user's peer hears nothing.
            QString strReason;
            if (!ZuPeer::admits(descriptorOf(pSocket), settings.nPolicy, &strReason)) {
                ZuTool::warnLimited(
                        kCommand, QStringLiteral("refused"),
                        QStringLiteral("connection %1 refused: %2 (--any-local-user admits it)")
                                .arg(nConnection)
                                .arg(strReason));
                // A refused connection never enters nOpen, so it cannot end the process through
                // bEndWithHost.
                ZuStreamSocket::abort(pSocket);
                delete pSocket;
                continue;
            }
            auto *pConnection =
                    new ZuEchoConnection(pSocket, nConnection, ZuEchoConnection::RequestRole,
                                         settings.bVerbose, settings.nIdleTimeoutMs, &listener);
            // Deleted later, not at once, because the object is still emitting sgClosed when the
            // slot runs.
            QObject::connect(pConnection, &ZuEchoConnection::sgClosed, pConnection,
                             &QObject::deleteLater);
            ++nOpen;
            QObject::connect(pConnection, &ZuEchoConnection::sgClosed, &listener, [&] {
                // With two connections open the first to close leaves 1 and the process goes on;
                // the second leaves 0 and ends it if a host started it. The count relies on one
                // sgClosed per connection.
                if (--nOpen == 0 && settings.bEndWithHost)
                    QCoreApplication::exit(0);
            });
        }
    });
    ZuTool::printListening(listener);
    // Serves until the process is stopped, or the host that started it has gone.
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
        // Each attempt gets a new socket; the failed one is deleted below.
        pSocket = ZuStreamSocket::connectTo(endpoint);
        const int nLeft = nTimeoutMs - static_cast<int>(timer.elapsed());
        // At least 1 ms, because the time may have run out during the pause and Qt's own waits
        // take -1 as no limit: with 5000 ms given and 5003 gone, nLeft is -3.
        if (ZuStreamSocket::waitForConnected(pSocket, qMax(1, nLeft)))
            break;
        // Read before the socket that holds it is deleted.
        const QString strError = pSocket->errorString();
        delete pSocket;
        // Gives up when the pause would reach the limit: with 5000 ms, a failure at 4900 is
        // reported at once, while one at 4899 is followed by another attempt.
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

    // The server was chosen by whoever started this; its silence is its own business.
    ZuEchoConnection connection(pSocket, 0, ZuEchoConnection::ServerRole, bVerbose, 0);
    // The connection is a local, so unlike those of the listening role it must not be given to
    // deleteLater().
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
    // A socket name wins, and ZUSOCKET_PORT is then not even read. An empty one counts as unset.
    if (!baSocket.isEmpty()) {
        endpoint.strSocket = QString::fromLocal8Bit(baSocket);
        bConnect = false;
    } else {
        const QByteArray baPort = qgetenv("ZUSOCKET_PORT");
        bool bOk = false;
        const uint nValue = baPort.toUInt(&bOk);
        // An unset, empty or negative value fails to parse; 70000 parses but exceeds the range.
        if (!bOk || nValue > 65535) {
            strError = QStringLiteral("ZUSOCKET_PORT=%1 is not a port number (0-65535)")
                               .arg(QString::fromLocal8Bit(baPort));
            return false;
        }
        endpoint.nPort = static_cast<quint16>(nValue);
        // Port 0 asks for a free port, which makes sense only for listening.
        bConnect = nValue != 0;
    }
    // A role overrides the default: port 5000 alone connects, with ZUSOCKET_ROLE=listen it listens
    // there.
    if (baRole == "listen" || baRole == "connect") {
        bConnect = baRole == "connect";
    } else if (!baRole.isEmpty()) {
        strError = QStringLiteral("ZUSOCKET_ROLE=%1 is neither listen nor connect")
                           .arg(QString::fromLocal8Bit(baRole));
        return false;
    }
    // Checked last because only the role can combine connecting with port 0.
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
                    "Listening, it refuses a connection of another user where the system tells\n"
                    "the peer's user (unless --any-local-user) and closes one that has sent no\n"
                    "whole line within --idle-timeout.\n"
                    "Without --port or --socket it follows ZUSOCKET_PORT or ZUSOCKET_SOCKET and\n"
                    "ZUSOCKET_ROLE, as a host that starts it (ZuCompanionProcess) sets them;\n"
                    "with ZUSOCKET_ROLE=listen it ends once the host's connections have closed."));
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
    const QCommandLineOption anyLocalUser(
            QStringLiteral("any-local-user"),
            QStringLiteral("Serve connections of every local user, not only of this one "
                           "(ZuPeer::AnyLocalUser)."));
    const QCommandLineOption idleTimeout(
            QStringLiteral("idle-timeout"),
            QStringLiteral("Close a connection that has sent no whole line this many "
                           "milliseconds after it was made (default %1); once it has, it may "
                           "stay quiet.")
                    .arg(kDefaultIdleTimeoutMs),
            QStringLiteral("MS"), QString::number(kDefaultIdleTimeoutMs));
    parser.addOptions({port, socket, connectTo, verbose, timeout, anyLocalUser, idleTimeout});
    const int nParsed = ZuTool::parse(
            parser, kCommand,
            QStringLiteral("--port P|--socket NAME [--connect] [--verbose] [options]"), arguments);
    // A negative result means go on; any other is the exit status to return.
    if (nParsed >= 0)
        return nParsed;

    ListenSettings settings;
    ZuEndpoint &endpoint = settings.endpoint;
    int nTimeoutMs = 0;
    QString strError;
    bool bConnect = parser.isSet(connectTo);
    // Either endpoint option on the command line sets the environment aside: with --port 0,
    // ZUSOCKET_PORT=5000 has no effect.
    const bool bFromEnvironment = !parser.isSet(port) && !parser.isSet(socket)
            && (qEnvironmentVariableIsSet("ZUSOCKET_PORT")
                || qEnvironmentVariableIsSet("ZUSOCKET_SOCKET"));
    // The first failing step ends the chain, so strError holds its message. From the environment,
    // the endpoint also decides bConnect anew.
    if (!(bFromEnvironment
                  ? endpointFromEnvironment(bConnect, endpoint, strError)
                  : ZuTool::readEndpoint(parser, port, socket, !bConnect, endpoint, strError))
        || !ZuTool::readPositive(parser, timeout, nTimeoutMs, strError)
        || !ZuTool::readPositive(parser, idleTimeout, settings.nIdleTimeoutMs, strError)) {
        ZuTool::fail(kCommand, strError);
        return ZuTool::kExitUsage;
    }
    quitOnStopSignals();
    if (bConnect)
        return connectToServer(endpoint, nTimeoutMs, parser.isSet(verbose));
    // Only an explicit listen role ties the process to its host; ZUSOCKET_PORT=0 without a role
    // listens until stopped.
    settings.bEndWithHost = bFromEnvironment && qgetenv("ZUSOCKET_ROLE") == "listen";
    settings.bVerbose = parser.isSet(verbose);
    settings.nPolicy = parser.isSet(anyLocalUser) ? ZuPeer::AnyLocalUser : ZuPeer::SameUser;
    return listenForClients(settings);
}
