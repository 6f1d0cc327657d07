// SPDX-License-Identifier: MIT
#include "ZuRunCommand.h"

#include "ZuRequestCommand.h"
#include "ZuToolSupport.h"

#include <ZuCompanionProcess.h>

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
    // Without "--" nSeparator is -1 and mid(0, -1) is the whole list, so the parser still sees
    // every option; the absent PROGRAM is reported only after parsing.
    const QStringList listOwn = arguments.mid(0, nSeparator);
    // Only the first "--" splits: "a b -- prog x -- y" gives the texts a and b, and prog with the
    // arguments x, -- and y.
    const QStringList listProgram = nSeparator < 0 ? QStringList() : arguments.mid(nSeparator + 1);

    QCommandLineParser parser;
    ZuTool::setUp(
            parser,
            QStringLiteral(
                    "Starts PROGRAM as a host starts its companion with ZuCompanionProcess:\n"
                    "with ZUSOCKET_PORT=0 and ZUSOCKET_ROLE=listen in its environment, waiting\n"
                    "for its {\"listening\":PORT} line. Then it behaves as zusocket request:\n"
                    "each TEXT (without TEXT: each line of standard input) goes to it as a\n"
                    "request and each answer is printed as {\"id\":N,\"value\":...}. The\n"
                    "companion's standard error, and any other line it prints, come on\n"
                    "standard error; the companion is stopped when the requests are done."));
    const QCommandLineOption restart(
            QStringLiteral("restart"),
            QStringLiteral("Restart a companion that ends or does not come up, at most N "
                           "times within SECONDS (default: never)."),
            QStringLiteral("N/SECONDS"));
    const QCommandLineOption timeout = ZuTool::timeoutOption();
    const QCommandLineOption log = ZuTool::logOption();
    parser.addOptions({restart, timeout, log});
    parser.addPositionalArgument(QStringLiteral("TEXT"), QStringLiteral("Request texts."),
                                 QStringLiteral("[TEXT ...] -- PROGRAM [ARGS ...]"));
    const int nParsed =
            ZuTool::parse(parser, kCommand,
                          QStringLiteral("[--restart N/SECONDS] [options] [TEXT ...] -- PROGRAM "
                                         "[ARGS ...]"),
                          listOwn);
    if (nParsed >= 0)
        return nParsed;

    ZuRequestSession::Settings settings;
    // These values stand if --restart is not given: no restarts, with a window of one second.
    int nRestarts = 0;
    int nWindowSecs = 1;
    QString strError;
    if (listProgram.isEmpty())
        strError = QStringLiteral("no PROGRAM after \"--\"");
    // A missing PROGRAM already filled strError, so the readers are skipped and cannot overwrite
    // it.
    if (!strError.isEmpty() || !ZuTool::readPositive(parser, timeout, settings.nTimeoutMs, strError)
        || (parser.isSet(restart)
            && !readRestart(parser.value(restart), nRestarts, nWindowSecs, strError))) {
        ZuTool::fail(kCommand, strError);
        return ZuTool::kExitUsage;
    }
    settings.listTexts = parser.positionalArguments();
    ZuTool::routeLibraryLog(parser.isSet(log));

    ZuCompanionProcess companion;
    // The request session connects by port, as zusocket request does.
    companion.setMeeting(ZuCompanionProcess::CompanionListens);
    companion.setTransport(ZuCompanionProcess::Tcp);
    companion.setProgram(listProgram.constFirst());
    companion.setArguments(listProgram.mid(1));
    // The same --timeout is counted again by the session, first for its connecting and then for
    // each answer.
    companion.setStartTimeout(settings.nTimeoutMs);
    companion.setRestartPolicy(nRestarts, nWindowSecs);
    const QString strName = listProgram.constFirst();
    QObject::connect(&companion, &ZuCompanionProcess::sgErrorLine,
                     [&strName](const QString &strLine) { printChildLine(strName, strLine); });
    QObject::connect(&companion, &ZuCompanionProcess::sgOutputLine,
                     [&strName](const QString &strLine) { printChildLine(strName, strLine); });

    // The requests go out as zusocket request sends them, once the companion is up.
    std::unique_ptr<ZuRequestSession> pSession;
    QObject::connect(&companion, &ZuCompanionProcess::sgReady, [&] {
        // A restarted companion may report ready again; the guard keeps the run to one session.
        if (pSession)
            return;
        // Set before the session is made, because the session keeps its own copy of the settings.
        settings.endpoint.nPort = companion.port();
        pSession.reset(new ZuRequestSession(settings));
        pSession->start();
    });
    QObject::connect(&companion, &ZuCompanionProcess::sgFailure,
                     [&pSession](ZuCompanionProcess::Failure, const QString &strText) {
                         // Only a warning, since a restart may still bring the companion up.
                         if (!pSession)
                             ZuTool::warn(kCommand, strText);
                     });
    QObject::connect(&companion, &ZuCompanionProcess::sgStopped, [&pSession] {
        // With no session there is nobody else to leave the event loop, so the command would wait
        // forever.
        if (!pSession)
            QCoreApplication::exit(ZuTool::kExitFailure);
    });
    companion.start();
    const int nExit = QCoreApplication::exec();
    // A session prints its own reason in stop(); without one this line is the closing error after
    // the warnings.
    if (nExit != ZuTool::kExitOk && !pSession)
        ZuTool::fail(kCommand, QStringLiteral("the companion did not come up"));
    // Destroys the session and its client while the companion object still exists.
    pSession.reset();
    return nExit;
}
