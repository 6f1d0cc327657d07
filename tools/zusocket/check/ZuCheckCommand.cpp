// SPDX-License-Identifier: MIT
#include "ZuCheckCommand.h"

#include "ZuCheckCase.h"
#include "ZuCheckReport.h"
#include "ZuCheckSession.h"
#include "ZuExitCodes.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTextStream>

#include <cstdio>

namespace {

// A case with the verdict Fail leads to kExitFailed. kExitUsage covers bad arguments and also a
// JUnit report that could not be written.
constexpr int kExitFailed = ZuExit::kFailure;
constexpr int kExitUsage = ZuExit::kUsage;

// Why a case does not run in this mode; empty when it does.
QString notRunReason(const ZuCheckCase &checkCase, bool bServerRole, bool bStarted)
{
    // Each role maps to an empty string where the case can run and otherwise to the text that the
    // report shows after "not run: ". A role without a branch of its own falls through to the
    // final return and runs.
    switch (checkCase.roles) {
    case ZuCheckRoles::Started:
        return bStarted ? QString()
                        : QStringLiteral("needs the checker to start the companion (-- PROGRAM)");
    case ZuCheckRoles::Both:
        return QString();
    case ZuCheckRoles::RequestOnly:
        return bServerRole ? QStringLiteral("the server role has no id envelope (--port checks it)")
                           : QString();
    case ZuCheckRoles::OwnConnections:
        return bServerRole ? QStringLiteral("needs a companion that listens (--port)") : QString();
    case ZuCheckRoles::ServerOnly:
        return bServerRole ? QString() : QStringLiteral("checks the server role (--listen)");
    }
    return QString();
}

// Suffix for a case in --list. Listing happens before a mode is chosen, so it names the mode the
// case needs instead of asking, as notRunReason() does, whether it runs now. A case for both modes
// gets no suffix.
const char *modeTag(ZuCheckRoles roles)
{
    switch (roles) {
    case ZuCheckRoles::RequestOnly:
    case ZuCheckRoles::OwnConnections:
        return "  [--port only]";
    case ZuCheckRoles::ServerOnly:
        return "  [--listen only]";
    case ZuCheckRoles::Started:
        return "  [-- PROGRAM only]";
    case ZuCheckRoles::Both:
        break;
    }
    return "";
}

// No selectors means every case. Otherwise a selector matches a whole id or a whole dotted prefix
// of one.
bool selected(const ZuCheckCase &checkCase, const QStringList &listSelectors)
{
    if (listSelectors.isEmpty())
        return true;
    const QString strId = QString::fromLatin1(checkCase.id);
    for (const QString &strSelector : listSelectors) {
        // The added dot keeps sections with a common first digit apart: "3" takes "3.1" and "3.2"
        // but not "31.1".
        if (strId == strSelector || strId.startsWith(strSelector + QLatin1Char('.')))
            return true;
    }
    return false;
}

// Prints in the order of zuCheckSections(), and within a section in the order of listCases. A case
// whose section is not in that table is not printed.
void printList(QTextStream &out, const QList<ZuCheckCase> &listCases)
{
    for (const ZuCheckSection &section : zuCheckSections()) {
        bool bHeading = false;
        for (const ZuCheckCase &checkCase : listCases) {
            // The section is the part of the id before the first dot, so "4.2" belongs to "4".
            if (QString::fromLatin1(checkCase.id).section(QLatin1Char('.'), 0, 0)
                != QLatin1String(section.id))
                continue;
            // The heading waits for the first matching case, so that a section with no selected
            // case leaves no bare title behind.
            if (!bHeading) {
                out << section.id << "  " << section.title << '\n';
                bHeading = true;
            }
            // Pads "1.2" to four characters so that titles line up; a longer id is kept whole and
            // only pushes its title to the right.
            out << "  " << QString::fromLatin1(checkCase.id).leftJustified(4) << ' '
                << checkCase.title << modeTag(checkCase.roles) << '\n'
                << "       sends:   " << checkCase.sends << '\n'
                << "       expects: " << checkCase.expects << '\n';
        }
    }
}

// "zusocket check: " with the tool's own name, the Qt 6 build's included.
QString errorPrefix()
{
    const QString strName = QCoreApplication::applicationName();
    return (strName.isEmpty() ? QStringLiteral("zusocket") : strName) + QStringLiteral(" check: ");
}

} // namespace

// Works in a fixed order: split off the companion's command line, parse, choose the cases,
// validate the mode and its values, and only then create the session and run. A usage error found
// on the way therefore returns before a session exists. Apart from the success, failure and usage
// codes it returns ZuExit::kUnreachable when the session cannot start or the companion was never
// reached.
int zuCheckMain(const QStringList &allArguments)
{
    QTextStream out(stdout);
    QTextStream err(stderr);
    const QString strPrefix = errorPrefix();
    // Everything after "--" is the companion's command line, never options or cases of ours.
    const int nSeparator = allArguments.indexOf(QStringLiteral("--"));
    // Without a "--" the index is -1, and mid(0, -1) is the whole list. With "4 -- prog -x" the
    // index is 1: arguments holds "4" and listProgram holds "prog" and "-x". A "--" with nothing
    // after it leaves listProgram empty and counts as no program given.
    const QStringList arguments = allArguments.mid(0, nSeparator);
    const QStringList listProgram =
            nSeparator < 0 ? QStringList() : allArguments.mid(nSeparator + 1);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
            "Checks a companion against the wire protocol, case by case: the checker speaks the "
            "protocol itself, byte by byte, and says what the companion gets wrong. With -- "
            "PROGRAM [ARGS] it starts the companion itself, as a host does (ZUSOCKET_ROLE=listen "
            "and ZUSOCKET_SOCKET=<a fresh private path>, or ZUSOCKET_PORT=0 with --tcp), reads "
            "its {\"listening\":...} line, holds one connection open for the whole run, checks "
            "that it ends once that one is closed too, and stops it at the end."));
    // parse() only records that help was asked for; the branch after it prints the text and
    // returns.
    const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Show this help."));
    const QCommandLineOption portOption(
            QStringLiteral("port"),
            QStringLiteral("Connect to a companion listening on 127.0.0.1:<port>."),
            QStringLiteral("port"));
    const QCommandLineOption listenOption(
            QStringLiteral("listen"),
            QStringLiteral("Listen on 127.0.0.1:<port> (0: any free port) for a "
                           "companion that connects."),
            QStringLiteral("port"));
    const QCommandLineOption socketOption(
            QStringLiteral("socket"),
            QStringLiteral("Connect to a companion listening on the local socket <name> (a bare "
                           "name lives in $XDG_RUNTIME_DIR)."),
            QStringLiteral("name"));
    const QCommandLineOption listenSocketOption(
            QStringLiteral("listen-socket"),
            QStringLiteral("Listen on the local socket <name> for a companion that connects."),
            QStringLiteral("name"));
    const QCommandLineOption tcpOption(
            QStringLiteral("tcp"),
            QStringLiteral("With -- PROGRAM: have the companion listen on a port of 127.0.0.1 "
                           "instead of a local socket."));
    // The default goes through value() like a typed number, so both pass the same check further
    // down.
    const QCommandLineOption timeoutOption(
            QStringLiteral("timeout"),
            QStringLiteral("Bound of every wait, in milliseconds (default 10000)."),
            QStringLiteral("ms"), QStringLiteral("10000"));
    const QCommandLineOption verboseOption(
            QStringLiteral("verbose"),
            QStringLiteral("Show the bytes each case sent and received."));
    const QCommandLineOption listOption(QStringLiteral("list"),
                                        QStringLiteral("List the cases without running them."));
    const QCommandLineOption junitOption(QStringLiteral("junit"),
                                         QStringLiteral("Write a JUnit XML report to <file>."),
                                         QStringLiteral("file"));
    parser.addOptions({helpOption, portOption, listenOption, socketOption, listenSocketOption,
                       tcpOption, timeoutOption, verboseOption, listOption, junitOption});
    parser.addPositionalArgument(
            QStringLiteral("cases"),
            QStringLiteral("Case ids or section numbers to run (default: all)."),
            QStringLiteral("[cases...] [-- PROGRAM [ARGS...]]"));

    // parse() takes the first element for the program name and skips it. The arguments here begin
    // after "check", so without this placeholder the first real one would be lost.
    if (!parser.parse(QStringList{QStringLiteral("zusocket check")} + arguments)) {
        err << strPrefix << parser.errorText() << '\n';
        return kExitUsage;
    }
    if (parser.isSet(helpOption)) {
        // The parser names the running executable; the user typed the subcommand.
        QString strHelp = parser.helpText();
        // Replaces all that precedes " [options]", that is "Usage: " and the executable.
        // chopped(2) takes the ": " off the error prefix, so "zusocket check: " gives "Usage:
        // zusocket check".
        strHelp.replace(0, strHelp.indexOf(QStringLiteral(" [options]")),
                        QStringLiteral("Usage: ") + strPrefix.chopped(2));
        out << strHelp;
        return 0;
    }

    const QStringList listSelectors = parser.positionalArguments();
    QList<ZuCheckCase> listCases;
    // Filtering the full table keeps its order whatever order the selectors were typed in, and a
    // case that two selectors match still runs once.
    for (const ZuCheckCase &checkCase : zuCheckCases()) {
        if (selected(checkCase, listSelectors))
            listCases.append(checkCase);
    }
    // Every selector has to match at least one case, or a mistyped id would silently shrink the
    // run. Looking in listCases is enough, since whatever a selector matches was put there by the
    // loop above.
    for (const QString &strSelector : listSelectors) {
        bool bKnown = false;
        for (const ZuCheckCase &checkCase : listCases)
            bKnown = bKnown || selected(checkCase, {strSelector});
        if (!bKnown) {
            err << strPrefix << "no case or section " << strSelector << " (see --list)\n";
            return kExitUsage;
        }
    }
    // Comes before the mode check, so --list works without naming a companion, and it honours the
    // selectors.
    if (parser.isSet(listOption)) {
        printList(out, listCases);
        return 0;
    }

    // Each way counts as 0 or 1, and the sum must be exactly 1: "--port 5000 --listen 0" gives 2
    // and is refused, as is giving none. The code below relies on this when it picks the one
    // option that holds the address.
    const int nWays = int(parser.isSet(portOption)) + int(parser.isSet(listenOption))
            + int(parser.isSet(socketOption)) + int(parser.isSet(listenSocketOption))
            + int(!listProgram.isEmpty());
    if (nWays != 1) {
        err << strPrefix
            << "give one of --port P or --socket NAME (the companion listens), --listen P or "
               "--listen-socket NAME (it connects), or -- PROGRAM [ARGS] (the checker starts "
               "it)\n";
        return kExitUsage;
    }
    if (parser.isSet(tcpOption) && listProgram.isEmpty()) {
        err << strPrefix << "--tcp applies to a companion the checker starts (-- PROGRAM)\n";
        return kExitUsage;
    }
    ZuCheckOptions options;
    options.listProgram = listProgram;
    options.bTcp = parser.isSet(tcpOption);
    // Kept apart from the value, because a typed "--timeout 10000" and the default yield the same
    // number.
    options.bTimeoutSet = parser.isSet(timeoutOption);
    bool bOk = false;
    options.bListen = parser.isSet(listenOption) || parser.isSet(listenSocketOption);
    if (!listProgram.isEmpty()) {
        // Where it listens comes from its announcement.
    } else if (parser.isSet(socketOption) || parser.isSet(listenSocketOption)) {
        options.strSocket = parser.value(options.bListen ? listenSocketOption : socketOption);
    } else {
        // Parsed as a uint, wider than a port, so 70000 parses and is caught by the range check,
        // while "abc" or "-1" clears bOk. Port 0 is accepted only for listening, where it asks for
        // any free port; there is nothing to connect to at 0.
        const uint nPort = parser.value(options.bListen ? listenOption : portOption).toUInt(&bOk);
        if (!bOk || nPort > 65535 || (nPort == 0 && !options.bListen)) {
            err << strPrefix << "invalid port "
                << parser.value(options.bListen ? listenOption : portOption) << '\n';
            return kExitUsage;
        }
        options.nPort = quint16(nPort);
    }
    // bOk is still false here when no port was read; toInt() sets it anew, so the check below
    // concerns the timeout alone.
    options.nTimeoutMs = parser.value(timeoutOption).toInt(&bOk);
    if (!bOk || options.nTimeoutMs <= 0) {
        err << strPrefix << "invalid timeout " << parser.value(timeoutOption) << '\n';
        return kExitUsage;
    }

    ZuCheckSession session(options);
    QString strError;
    if (!session.start(strError)) {
        err << strPrefix << strError << '\n';
        return ZuExit::kUnreachable;
    }
    if (!listProgram.isEmpty()) {
        out << "started " << listProgram.constFirst() << "; it listens on " << session.where()
            << '\n';
        // The stream buffers, and the cases may take long; flushing shows the line before they
        // run.
        out.flush();
    }
    // The port is asked of the session, because options.nPort may be 0. The flush matters here:
    // the user has to read this line before starting the companion that the run waits for.
    if (options.bListen) {
        out << "listening on " << session.where() << "; start your companion now and have it "
            << "connect to "
            << (options.strSocket.isEmpty() ? QStringLiteral("port %1").arg(session.listenPort())
                                            : QStringLiteral("that socket"))
            << '\n';
        out.flush();
    }

    ZuCheckReport report(out, parser.isSet(verboseOption));
    // Each selected case adds exactly one entry to the report, whether it ran or not.
    for (const ZuCheckCase &checkCase : listCases) {
        const QString strNotRun =
                notRunReason(checkCase, session.serverRole(), session.child() != nullptr);
        // The mode is looked at before reachability, so a case that could not run in this mode
        // says so even after the companion is gone. It is added as information with no time and no
        // transcript, not as a failure.
        if (!strNotRun.isEmpty()) {
            report.add(checkCase, ZuCheckResult::info(QStringLiteral("not run: ") + strNotRun), 0,
                       {});
            continue;
        }
        // Once the companion cannot be reached, the rest would only repeat that.
        if (!session.gone().isEmpty()) {
            report.add(checkCase,
                       ZuCheckResult::info(QStringLiteral("not run: the companion is not "
                                                          "reachable (see above)")),
                       0, {});
            continue;
        }
        QElapsedTimer timer;
        timer.start();
        // beginCase() and endCase() must enclose the run. endCase() receives the case's own result
        // and returns the one that is reported, so the value of run() must not be added directly.
        // The elapsed time includes endCase().
        session.beginCase();
        const ZuCheckResult result = session.endCase(checkCase.run(session));
        report.add(checkCase, result, timer.elapsed(), session.transcript());
    }
    report.printSummary();

    // Written before the reachability check, so the file is there for a run that ends as
    // unreachable too. A failed write decides the exit code even when cases failed.
    if (parser.isSet(junitOption) && !report.writeJUnit(parser.value(junitOption), strError)) {
        err << strPrefix << strError << '\n';
        return kExitUsage;
    }
    if (!session.everReached()) {
        // Pushes the buffered report out first, so that the error on the other stream follows it.
        out.flush();
        err << strPrefix
            << (session.gone().isEmpty() ? QStringLiteral("the companion was never reached")
                                         : session.gone())
            << '\n';
        return ZuExit::kUnreachable;
    }
    // Only the verdict Fail counts; a run whose cases were all left out for their mode still ends
    // with kOk if the companion was reached.
    return report.count(ZuCheckVerdict::Fail) > 0 ? kExitFailed : ZuExit::kOk;
}
