// SPDX-License-Identifier: MIT
#include "ZuCompanionCommand.h"
#include "ZuHandshakeCommand.h"
#include "ZuProxyCommand.h"
#include "ZuRequestCommand.h"
#include "ZuRunCommand.h"
#include "ZuServeCommand.h"
#include "ZuToolSupport.h"

#include "check/ZuCheckCommand.h"

#include <ZuSocketVersion.h>

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QMap>

#include <cstdio>
#include <functional>

namespace {

using ZuCommandMain = std::function<int(const QStringList &)>;

// Runs one subcommand per process: the first argument that is not one of the tool's own options
// names it, and its return value becomes the exit code. A single table serves both the lookup and
// the help text, so a new entry appears in both. Options before the name are parsed here, and
// everything after it is passed on unread.
struct ZuCommand {
    QString strName;
    QString strSummary;
    ZuCommandMain main;
};

// The order of the entries is the order in which the help lists them.
QList<ZuCommand> commands()
{
    QList<ZuCommand> list{
            {QStringLiteral("request"),
             QStringLiteral("send requests to a companion and print the answers (or --stats)"),
             zuRequestMain},
            {QStringLiteral("serve"),
             QStringLiteral("run a server for companions that connect, print their messages"),
             zuServeMain},
            {QStringLiteral("companion"),
             QStringLiteral("run the reference echo companion (listening, or --connect)"),
             zuCompanionMain},
            {QStringLiteral("run"),
             QStringLiteral("start a companion as a host would, then send it requests"), zuRunMain},
            {QStringLiteral("handshake"),
             QStringLiteral("time the handshake of a blocking client with a companion"),
             zuHandshakeMain},
            {QStringLiteral("proxy"),
             QStringLiteral("forward a host's connections to a companion, print what passes"),
             zuProxyMain},
    };
    list.append({QStringLiteral("check"),
                 QStringLiteral("check a companion's conformance to the protocol"), zuCheckMain});
    return list;
}

QString usage()
{
    QString strText =
            QStringLiteral("Usage: %1 COMMAND [options]\n"
                           "Talks the ZuSocket protocol from either side, over 127.0.0.1 or a\n"
                           "local socket.\n\n"
                           "Commands:\n")
                    .arg(ZuTool::toolName());
    // The width of -10 pads names on the right: "run" gets seven spaces and "companion" one. A
    // name longer than ten characters is not cut but pushes its summary out of line.
    for (const ZuCommand &command : commands())
        strText += QStringLiteral("  %1 %2\n").arg(command.strName, -10).arg(command.strSummary);
    // This part names subcommands, their output and the exit codes by hand, so it must be edited
    // whenever one of those changes.
    strText += QStringLiteral(
                       "\n%1 COMMAND --help lists a command's options; %1 --version\n"
                       "prints the library's version. request, serve, companion, handshake and\n"
                       "proxy print one JSON object per line, except request --stats, which\n"
                       "prints a line of text unless --json is given; check prints a text report.\n"
                       "Errors are one line on standard error. Exit codes: 0 done, 1 the peer\n"
                       "failed (or a check case did), 2 usage error, 3 nothing to talk to (the\n"
                       "port is in use, or no peer connected or accepted in time).\n")
                       .arg(ZuTool::toolName());
    return strText;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // The build's own name (zusocket, or zusocket-qt6), which every message says.
    QCoreApplication::setApplicationName(QStringLiteral(ZU_TOOL_NAME));
    // The library the tool runs with, which is what a user asks about.
    QCoreApplication::setApplicationVersion(QString::fromLatin1(zuSocketVersion()));

    // Only the options before the command are the tool's own; the rest are
    // the command's, for its own parser.
    QCommandLineParser parser;
    // Without this mode, "request --json" would have --json looked up among the tool's own options
    // and rejected as unknown. With it, both words end up in the positional arguments.
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    // Declared by hand because help has to print the command table from usage(), not the parser's
    // own text.
    const QCommandLineOption helpOption(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    parser.addOption(helpOption);
    const QCommandLineOption versionOption = parser.addVersionOption();
    // parse only reports a failure, where process would print its own message and exit, so the
    // wording and the exit code stay under control here.
    if (!parser.parse(QCoreApplication::arguments())) {
        std::fprintf(stderr, "%s: %s (see %s --help)\n", qUtf8Printable(ZuTool::toolName()),
                     qUtf8Printable(parser.errorText()), qUtf8Printable(ZuTool::toolName()));
        return ZuTool::kExitUsage;
    }
    // showVersion prints and ends the process, so nothing below runs and --version wins when
    // --help is given too.
    if (parser.isSet(versionOption))
        parser.showVersion();
    QStringList listArguments = parser.positionalArguments();
    // The plain word "help" works like the option, and whatever follows it is ignored: "help
    // proxy" prints the general text.
    if (parser.isSet(helpOption)
        || (!listArguments.isEmpty() && listArguments.constFirst() == QLatin1String("help"))) {
        std::fputs(usage().toUtf8().constData(), stdout);
        return ZuTool::kExitOk;
    }
    // A missing command is an error, so the same text goes to standard error and a caller reading
    // standard output gets nothing.
    if (listArguments.isEmpty()) {
        std::fputs(usage().toUtf8().constData(), stderr);
        return ZuTool::kExitUsage;
    }
    // Taking the name off leaves the command just its own arguments, with neither the program nor
    // the command in front: "request --json" passes on a list holding only "--json".
    const QString strCommand = listArguments.takeFirst();
    for (const ZuCommand &command : commands()) {
        // The match is exact and case-sensitive, so "Run" or a shortened name ends in the unknown
        // command message.
        if (command.strName == strCommand)
            return command.main(listArguments);
    }
    std::fprintf(stderr, "%s: unknown command \"%s\" (see %s --help)\n",
                 qUtf8Printable(ZuTool::toolName()), qUtf8Printable(strCommand),
                 qUtf8Printable(ZuTool::toolName()));
    return ZuTool::kExitUsage;
}
