// SPDX-License-Identifier: MIT
#include "ZuRunCommand.h"

#include "ZuLineSession.h"
#include "ZuRequestCommand.h"
#include "ZuToolSupport.h"

#include <ZuCompanionProcess.h>
#include <ZuSocketServer.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QRegularExpression>

#include <cstdio>
#include <memory>

namespace {

// Starts a companion program, waits until it reports ready, then drives it with a
// ZuRequestSession. The command line is split at the first "--" into this command's own arguments
// and the program's. The sgReady handler creates the session with the companion's port, and from
// then on pSession decides who speaks: while it is null the companion's failures are reported
// here, afterwards the session reports and sets the exit code.
const QString kCommand = QStringLiteral("run");

// "N/SECONDS" of --restart; false with strError set on anything else.
bool readRestart(const QString &strValue, int &nRestarts, int &nSeconds, QString &strError)
{
    // At most six digits each, so toInt() cannot overflow. "5/180" gives 5 restarts in 180 seconds
    // and "0/10" passes, but "5/0" is refused because the window must be at least 1.
    const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("^([0-9]{1,6})/([0-9]{1,6})$")).match(strValue);
    if (!match.hasMatch() || match.captured(2).toInt() < 1) {
        strError =
                QStringLiteral("--restart %1 is not N/SECONDS (for example 5/180)").arg(strValue);
        return false;
    }
    nRestarts = match.captured(1).toInt();
    nSeconds = match.captured(2).toInt();
    return true;
}

// Goes to standard error, which keeps the companion's lines out of the JSON answers on standard
// output.
void printChildLine(const QString &strProgram, const QString &strLine)
{
    std::fprintf(stderr, "%s: %s\n", qUtf8Printable(strProgram), qUtf8Printable(strLine));
    std::fflush(stderr);
}

} // namespace

int zuRunMain(const QStringList &arguments)
{
    // Everything after "--" is the companion's command line, never options of ours.
    const int nSeparator = arguments.indexOf(QStringLiteral("--"));
    const QStringList listOwn = arguments.mid(0, nSeparator);
    const QStringList listProgram = nSeparator < 0 ? QStringList() : arguments.mid(nSeparator + 1);

    QCommandLineParser parser;
    ZuTool::setUp(
            parser,
            QStringLiteral(
                    "Starts PROGRAM as a host starts its companion with ZuCompanionProcess.\n"
                    "By default the companion listens (ZUSOCKET_ROLE=listen, and ZUSOCKET_SOCKET\n"
                    "with a fresh private path, or ZUSOCKET_PORT=0 with --tcp) and announces\n"
                    "{\"listening\":...}; the host's ZuSocketClient connects, and run behaves as\n"
                    "zusocket request: each TEXT (without TEXT: each line of standard input)\n"
                    "goes to it as a request and each answer is printed as\n"
                    "{\"id\":\"IIII\",\"value\":...}. With --listen the host listens and the\n"
                    "companion connects (ZUSOCKET_ROLE=connect, the server role): each TEXT goes\n"
                    "as a plain line and each answer is printed as {\"message\":...}. The\n"
                    "companion's standard error, and any other line it prints, come on standard\n"
                    "error; the companion is stopped when the requests are done. A program that\n"
                    "does not start or does not meet the host within --timeout ends the run\n"
                    "with exit code 3."));
    const QCommandLineOption restart(
            QStringLiteral("restart"),
            QStringLiteral("Restart a companion that ends or does not come up, at most N "
                           "times within SECONDS (default: never)."),
            QStringLiteral("N/SECONDS"));
    const QCommandLineOption listen(
            QStringLiteral("listen"),
            QStringLiteral("The host listens and the companion connects (the server role: "
                           "plain lines, no ids)."));
    const QCommandLineOption socket(
            QStringLiteral("socket"),
            QStringLiteral("Meet on a local socket with a fresh private path (the default)."));
    const QCommandLineOption tcp(QStringLiteral("tcp"),
                                 QStringLiteral("Meet on 127.0.0.1, on a port the listening "
                                                "side picks, instead of a local socket."));
    const QCommandLineOption timeout = ZuTool::timeoutOption();
    const QCommandLineOption maxFrameSize = ZuTool::maxFrameSizeOption();
    const QCommandLineOption log = ZuTool::logOption();
    parser.addOptions({restart, listen, socket, tcp, timeout, maxFrameSize, log});
    parser.addPositionalArgument(QStringLiteral("TEXT"), QStringLiteral("Request texts."),
                                 QStringLiteral("[TEXT ...] -- PROGRAM [ARGS ...]"));
    const int nParsed =
            ZuTool::parse(parser, kCommand,
                          QStringLiteral("[--listen] [--socket|--tcp] [options] [TEXT ...] -- "
                                         "PROGRAM [ARGS ...]"),
                          listOwn);
    if (nParsed >= 0)
        return nParsed;

    ZuRequestSession::Settings settings;
    int nRestarts = 0;
    int nWindowSecs = 1;
    QString strError;
    if (listProgram.isEmpty())
        strError = QStringLiteral("no PROGRAM after \"--\"");
    else if (parser.isSet(socket) && parser.isSet(tcp))
        strError = QStringLiteral("give --socket or --tcp, not both");
    if (!strError.isEmpty() || !ZuTool::readPositive(parser, timeout, settings.nTimeoutMs, strError)
        || !ZuTool::readMaxFrameSize(parser, maxFrameSize, settings.nMaxFrameSize, strError)
        || (parser.isSet(restart)
            && !readRestart(parser.value(restart), nRestarts, nWindowSecs, strError))) {
        ZuTool::fail(kCommand, strError);
        return ZuTool::kExitUsage;
    }
    settings.listTexts = parser.positionalArguments();
    ZuTool::routeLibraryLog(parser.isSet(log));
    const bool bServerRole = parser.isSet(listen);

    // The meeting and the transport are set whatever the class's defaults are.
    ZuCompanionProcess companion;
    companion.setMeeting(bServerRole ? ZuCompanionProcess::HostListens
                                     : ZuCompanionProcess::CompanionListens);
    companion.setTransport(parser.isSet(tcp) ? ZuCompanionProcess::Tcp
                                             : ZuCompanionProcess::LocalSocket);
    companion.setProgram(listProgram.constFirst());
    companion.setArguments(listProgram.mid(1));
    companion.setStartTimeout(settings.nTimeoutMs);
    companion.setRestartPolicy(nRestarts, nWindowSecs);
    const QString strName = listProgram.constFirst();
    QObject::connect(&companion, &ZuCompanionProcess::sgErrorLine,
                     [&strName](const QString &strLine) { printChildLine(strName, strLine); });
    QObject::connect(&companion, &ZuCompanionProcess::sgOutputLine,
                     [&strName](const QString &strLine) { printChildLine(strName, strLine); });

    // The requests go out once the companion is up, on the channel the companion process made.
    std::unique_ptr<QObject> pSession;
    QObject::connect(&companion, &ZuCompanionProcess::sgReady, [&] {
        if (pSession)
            return;
        if (bServerRole) {
            auto *pLines = new ZuLineSession(companion.server(), companion.clientIndex(),
                                             settings.listTexts, settings.nTimeoutMs, kCommand);
            pSession.reset(pLines);
            pLines->start();
            return;
        }
        settings.pClient = companion.client();
        auto *pRequests = new ZuRequestSession(settings);
        pSession.reset(pRequests);
        pRequests->start();
    });

    // Until the companion is up its failures are kept, and the run's one line
    // names the last; nothing that never started or met the host is "nothing
    // to talk to", a companion that ended by itself is a failed peer.
    QString strFailure;
    bool bNeverMet = true;
    QObject::connect(&companion, &ZuCompanionProcess::sgFailure,
                     [&](ZuCompanionProcess::Failure nFailure, const QString &strText) {
                         if (pSession)
                             return;
                         if (nFailure == ZuCompanionProcess::RestartLimitReached) {
                             strFailure = strFailure.isEmpty()
                                     ? strText
                                     : strFailure + QStringLiteral("; ") + strText;
                             return;
                         }
                         strFailure = strText;
                         bNeverMet = nFailure == ZuCompanionProcess::DidNotStart
                                 || nFailure == ZuCompanionProcess::StartTimeout
                                 || nFailure == ZuCompanionProcess::ForeignEndpoint;
                     });
    QObject::connect(&companion, &ZuCompanionProcess::sgStopped, [&] {
        if (pSession)
            return;
        ZuTool::fail(kCommand,
                     strFailure.isEmpty() ? QStringLiteral("the companion did not come up")
                                          : strFailure);
        QCoreApplication::exit(bNeverMet ? ZuTool::kExitUnreachable : ZuTool::kExitFailure);
    });
    companion.start();
    // The channel's objects exist from start() on, and the child cannot have met the host yet.
    if (!bServerRole && settings.nMaxFrameSize > 0 && companion.client())
        companion.client()->setMaxFrameSize(settings.nMaxFrameSize);
    if (bServerRole && settings.nMaxFrameSize > 0 && companion.server())
        companion.server()->setMaxFrameSize(settings.nMaxFrameSize);
    const int nExit = QCoreApplication::exec();
    pSession.reset();
    return nExit;
}
