// SPDX-License-Identifier: MIT
#ifndef ZUTOOLSUPPORT_H
#define ZUTOOLSUPPORT_H

#include "ZuExitCodes.h"
#include "ZuStreamSocket.h"

#include <QtCore/QCommandLineOption>
#include <QtCore/QCommandLineParser>
#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

// What every subcommand shares: its parser set-up, its one-line errors and
// its JSON lines on standard output.
namespace ZuTool {

constexpr int kExitOk = ZuExit::kOk;
constexpr int kExitFailure = ZuExit::kFailure;
constexpr int kExitUsage = ZuExit::kUsage;
constexpr int kExitUnreachable = ZuExit::kUnreachable;
constexpr int kDefaultTimeoutMs = 10000;

// The tool's name as built (zusocket, or zusocket-qt6 for Qt 6), for its messages.
QString toolName();

// Adds --help; strDescription heads the help text.
void setUp(QCommandLineParser &parser, const QString &strDescription);

// Parses arguments (everything after the subcommand); strSyntax is the usage
// line's tail after "zusocket COMMAND". Returns -1 when the command should go
// on, otherwise the exit code (help printed, or a usage error reported).
int parse(QCommandLineParser &parser, const QString &strCommand, const QString &strSyntax,
          const QStringList &arguments);

QCommandLineOption timeoutOption();
QCommandLineOption portOption(const QString &strDescription);
QCommandLineOption logOption();
// --max-frame-size BYTES, for the subcommands that receive frames.
QCommandLineOption maxFrameSizeOption();
// The --max-frame-size value, or 0 when it was not given; false with strError on a bad value.
bool readMaxFrameSize(const QCommandLineParser &parser, const QCommandLineOption &option,
                      int &nBytes, QString &strError);
// The message for a standard-input line that is not UTF-8.
QString invalidLineText(qint64 nLine);

// --socket NAME, wherever --port is accepted.
QCommandLineOption socketOption(const QString &strDescription);
// Reads --port or --socket, exactly one of them; false with strError set otherwise.
bool readEndpoint(const QCommandLineParser &parser, const QCommandLineOption &port,
                  const QCommandLineOption &socket, bool bAllowZero, ZuEndpoint &endpoint,
                  QString &strError);

// Reads a port (0 allowed when bAllowZero); false with strError set on a bad value.
bool readPort(const QCommandLineParser &parser, const QCommandLineOption &option, bool bAllowZero,
              quint16 &nPort, QString &strError);
bool readPositive(const QCommandLineParser &parser, const QCommandLineOption &option, int &nValue,
                  QString &strError);

// The library's own log lines go to standard error with --log, debug and the
// wire trace included; without it they stay quiet, since failures are
// reported once, by the tool.
void routeLibraryLog(bool bEnabled);

// "zusocket COMMAND: strText" on standard error; returns kExitFailure.
int fail(const QString &strCommand, const QString &strText);
void warn(const QString &strCommand, const QString &strText);
// warn for a line that one peer can make the tool repeat without end: at
// most a few per second of each strKind, the next one printed saying how many
// were held back (see ZuWarningLimiter). Main thread only.
void warnLimited(const QString &strCommand, const QString &strKind, const QString &strText);
// One line per kind of warning still held back, before the tool ends.
void reportSuppressed(const QString &strCommand);
// One compact JSON object and a newline on standard output, flushed at once.
void printJson(const QJsonObject &object);
void printLine(const QString &strText);
// The listener's announcement line, {"listening":...}.
void printListening(const ZuListener &listener);
// Listens at endpoint; a local socket's path is taken only as a ZuSocketServer
// takes its own (ZuSocketServer::claimLocalSocket). False with strError set otherwise.
bool listen(ZuListener &listener, const ZuEndpoint &endpoint, QString &strError);

} // namespace ZuTool

#endif // ZUTOOLSUPPORT_H
