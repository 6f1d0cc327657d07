// SPDX-License-Identifier: MIT
#include "ZuToolSupport.h"

#include "ZuWarningLimiter.h"

#include <ZuSocketServer.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonDocument>
#include <QtCore/QLoggingCategory>

#include <cstdio>

namespace {

// Gives the subcommands one way to read their command line and one way to write their output. A
// command fills its parser with setUp and the option builders, calls parse, and goes on only when
// that returns -1; the read functions then turn option texts into checked values and hand a
// refusal back in strError instead of printing it. Results go to standard output and messages to
// standard error, flushed as they are written. Limited warnings share one limiter and one clock
// for the whole process, so reportSuppressed has to run at the end to account for those still held
// back.
struct LimitedWarnings {
    LimitedWarnings() { clock.start(); }
    QElapsedTimer clock;
    ZuWarningLimiter limiter;
};

// Built on the first call, which also starts the clock. The limiter only compares times with each
// other, so it does not matter when that happens.
LimitedWarnings &limitedWarnings()
{
    static LimitedWarnings warnings;
    return warnings;
}

} // namespace

namespace ZuTool {

QString toolName()
{
    return QCoreApplication::applicationName();
}

void setUp(QCommandLineParser &parser, const QString &strDescription)
{
    parser.setApplicationDescription(strDescription);
    // A single dash then works like two: "-port 80" is read as --port, not as the short options p,
    // o, r and t.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addHelpOption();
}

int parse(QCommandLineParser &parser, const QString &strCommand, const QString &strSyntax,
          const QStringList &arguments)
{
    // The parser expects the program name first.
    QStringList listArguments = arguments;
    // QCommandLineParser skips the first entry as the program name; without this the command's
    // first real argument would be lost.
    listArguments.prepend(toolName());
    // parse, unlike process, does not end the program on an error, so the exit code can go back to
    // the caller.
    if (!parser.parse(listArguments)) {
        // The result of fail is dropped on purpose: a usage error ends with kExitUsage, not with
        // kExitFailure.
        fail(strCommand,
             parser.errorText()
                     + QStringLiteral(" (see %1 %2 --help)").arg(toolName(), strCommand));
        return kExitUsage;
    }
    // Tested before any command looks for its required options, so --help works alone. The option
    // exists only if setUp was called on this parser.
    if (parser.isSet(QStringLiteral("help"))) {
        // The generated usage line names the binary only; the subcommand belongs in it.
        QString strHelp = parser.helpText();
        const int nEnd = strHelp.indexOf(QLatin1Char('\n'));
        // Replaces the text before the first newline and keeps the newline, so the rest of the
        // help follows unchanged.
        strHelp.replace(0, nEnd,
                        QStringLiteral("Usage: %1 %2 %3").arg(toolName(), strCommand, strSyntax));
        std::fputs(strHelp.toUtf8().constData(), stdout);
        std::fflush(stdout);
        return kExitOk;
    }
    return -1;
}

QCommandLineOption timeoutOption()
{
    // The default is part of the option, so value() gives "10000" when --timeout is absent and
    // readPositive needs no isSet test before it.
    return QCommandLineOption(QStringLiteral("timeout"),
                              QStringLiteral("Bound of every wait, in milliseconds (default %1).")
                                      .arg(kDefaultTimeoutMs),
                              QStringLiteral("MS"), QString::number(kDefaultTimeoutMs));
}

QCommandLineOption portOption(const QString &strDescription)
{
    return QCommandLineOption(QStringLiteral("port"), strDescription, QStringLiteral("P"));
}

QCommandLineOption logOption()
{
    return QCommandLineOption(
            QStringLiteral("log"),
            QStringLiteral("Print the library's log lines, debug and wire trace included, "
                           "on standard error."));
}

QCommandLineOption maxFrameSizeOption()
{
    return QCommandLineOption(
            QStringLiteral("max-frame-size"),
            QStringLiteral("Largest frame a companion may declare, in bytes (default: the "
                           "library's, 64 MiB); a larger one stops delivery."),
            QStringLiteral("BYTES"));
}

bool readMaxFrameSize(const QCommandLineParser &parser, const QCommandLineOption &option,
                      int &nBytes, QString &strError)
{
    nBytes = 0;
    // An absent option succeeds with nBytes at 0 and is never converted. On false nBytes may hold
    // the refused number, such as -5, so use it only after true.
    return !parser.isSet(option) || readPositive(parser, option, nBytes, strError);
}

QString invalidLineText(qint64 nLine)
{
    return QStringLiteral("line %1 of standard input is not valid UTF-8; nothing after it is sent")
            .arg(nLine);
}

QCommandLineOption socketOption(const QString &strDescription)
{
    return QCommandLineOption(
            QStringLiteral("socket"),
            strDescription
                    + QStringLiteral(" A name with a \"/\" is a path; a bare name lives in "
                                     "$XDG_RUNTIME_DIR (else the temporary folder)."),
            QStringLiteral("NAME"));
}

bool readEndpoint(const QCommandLineParser &parser, const QCommandLineOption &port,
                  const QCommandLineOption &socket, bool bAllowZero, ZuEndpoint &endpoint,
                  QString &strError)
{
    // The messages name the command's own options (proxy's are --listen and --to-socket, say).
    const QString strPort = port.names().constFirst();
    const QString strSocket = socket.names().constFirst();
    // The case of both options comes first; otherwise the socket branch would win and the port
    // would be ignored without a word.
    if (parser.isSet(port) && parser.isSet(socket)) {
        strError = QStringLiteral("give --%1 or --%2, not both").arg(strPort, strSocket);
        return false;
    }
    if (parser.isSet(socket)) {
        endpoint.strSocket = parser.value(socket);
        // Reached with "--socket=" or an empty argument: the option is set but names nothing.
        if (endpoint.strSocket.isEmpty()) {
            strError = QStringLiteral("--%1 needs a name").arg(strSocket);
            return false;
        }
        return true;
    }
    if (!parser.isSet(port)) {
        strError = QStringLiteral("--%1 or --%2 is required").arg(strPort, strSocket);
        return false;
    }
    return readPort(parser, port, bAllowZero, endpoint.nPort, strError);
}

bool readPort(const QCommandLineParser &parser, const QCommandLineOption &option, bool bAllowZero,
              quint16 &nPort, QString &strError)
{
    const QString strName = option.names().constFirst();
    if (!parser.isSet(option)) {
        strError = QStringLiteral("--%1 is required").arg(strName);
        return false;
    }
    bool bOk = false;
    // Read as uint so that the range can be tested before narrowing: 70000 converts well but would
    // become 4464 as a quint16. Negative numbers and text leave bOk false.
    const uint nValue = parser.value(option).toUInt(&bOk);
    if (!bOk || nValue > 65535 || (nValue == 0 && !bAllowZero)) {
        // One arg call with three texts fills the places in a single pass, so a "%1" typed by the
        // user is shown and not replaced. nPort keeps its old value on this path.
        strError = QStringLiteral("--%1 %2 is not a port number%3")
                           .arg(strName, parser.value(option),
                                bAllowZero ? QStringLiteral(" (0-65535)")
                                           : QStringLiteral(" (1-65535)"));
        return false;
    }
    nPort = static_cast<quint16>(nValue);
    return true;
}

bool readPositive(const QCommandLineParser &parser, const QCommandLineOption &option, int &nValue,
                  QString &strError)
{
    bool bOk = false;
    nValue = parser.value(option).toInt(&bOk);
    if (!bOk || nValue <= 0) {
        strError = QStringLiteral("--%1 %2 is not a positive number")
                           .arg(option.names().constFirst(), parser.value(option));
        return false;
    }
    return true;
}

void routeLibraryLog(bool bEnabled)
{
    // QT_LOGGING_RULES from the environment still overrides these rules.
    QLoggingCategory::setFilterRules(bEnabled ? QStringLiteral("ZUSOCKET*=true")
                                              : QStringLiteral("ZUSOCKET*=false"));
}

int fail(const QString &strCommand, const QString &strText)
{
    warn(strCommand, strText);
    return kExitFailure;
}

void warn(const QString &strCommand, const QString &strText)
{
    // Standard output is flushed first, so that results printed earlier also appear earlier when
    // both streams reach the same terminal.
    std::fflush(stdout);
    const QString strLine = toolName() + QLatin1Char(' ') + strCommand + QStringLiteral(": ")
            + strText + QLatin1Char('\n');
    std::fputs(strLine.toUtf8().constData(), stderr);
    std::fflush(stderr);
}

void warnLimited(const QString &strCommand, const QString &strKind, const QString &strText)
{
    LimitedWarnings &warnings = limitedWarnings();
    qint64 nSuppressed = 0;
    // A refused warning has already been counted by admit. With five printed and three refused in
    // one second, the next one admitted ends in "(3 more like it were not printed)".
    if (!warnings.limiter.admit(strKind, warnings.clock.elapsed(), nSuppressed))
        return;
    warn(strCommand,
         nSuppressed == 0 ? strText
                          : strText
                         + QStringLiteral(" (%1 more like it were not printed)").arg(nSuppressed));
}

void reportSuppressed(const QString &strCommand)
{
    // Uses warn and not warnLimited, so these closing lines cannot be held back themselves. Each
    // pair is the kind and its count.
    for (const auto &kind : limitedWarnings().limiter.takeSuppressed())
        warn(strCommand,
             QStringLiteral("%1 more %2 warnings were not printed")
                     .arg(kind.second)
                     .arg(kind.first));
}

void printJson(const QJsonObject &object)
{
    // Compact JSON holds no raw newline, so a reader can split the output at newlines. Without the
    // flush an object could stay in the buffer when standard output is a pipe.
    std::fputs(QJsonDocument(object).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void printListening(const ZuListener &listener)
{
    printJson(listener.announcement());
}

bool listen(ZuListener &listener, const ZuEndpoint &endpoint, QString &strError)
{
    // The order matters: the path is claimed before the listener binds to it, and a failed claim
    // skips listen and leaves its reason in strError. A port has nothing to claim.
    return (!endpoint.isLocal()
            || ZuSocketServer::claimLocalSocket(endpoint.localPath(), &strError))
            && listener.listen(endpoint, strError);
}

void printLine(const QString &strText)
{
    std::fputs(strText.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace ZuTool
