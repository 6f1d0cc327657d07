// SPDX-License-Identifier: MIT
#ifndef ZUCHILDPROCESS_H
#define ZUCHILDPROCESS_H

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QProcess>
#include <QtCore/QStringList>

// A program the test starts and always stops again (by its own QProcess,
// hence by pid) when the object goes, whatever the test's outcome. Every
// wait runs the test thread's event loop, since a host under test may live
// there.
class ZuChildProcess
{
public:
    // Where the child's standard error goes: kept for errors(), or passed
    // on to the test's own, next to the case that caused it.
    enum Errors { KeepErrors, ForwardErrors };

    explicit ZuChildProcess(Errors nErrors = KeepErrors);
    ~ZuChildProcess();
    ZuChildProcess(const ZuChildProcess &) = delete;
    ZuChildProcess &operator=(const ZuChildProcess &) = delete;

    // Starts strProgram; false when it could not be started.
    bool start(const QString &strProgram, const QStringList &listArguments);
    // The next standard-output line as a JSON object; an empty one when none
    // came within nMsecs or the program ended first.
    QJsonObject next(int nMsecs = 120000);
    // The first line's {"listening":P}: P, 0 when none came.
    quint16 waitForListening();
    // The same for a local socket: {"listening":"PATH"} gives PATH, empty
    // when none came.
    QString waitForListeningPath();
    // Writes baLine and a line break to the program's standard input.
    void write(const QByteArray &baLine);
    void closeInput();
    // Waits for the program to end by itself; false when it had to be killed.
    bool waitForExit(int nMsecs = 60000);
    // The exit code once it has ended by itself; -1 when it crashed or did
    // not end within nMsecs (and was killed).
    int finish(int nMsecs = 120000);
    // Standard output read so far, and everything after waitForExit.
    QByteArray output();
    QByteArray errors();
    QProcess &process();

    static QString toolPath();
    // The Python echo companion's program and arguments, for start().
    static QString pythonPath();
    static QStringList pythonCompanion(const QStringList &listArguments);
    // The C echo companion's program; Node and the JavaScript echo companion's
    // arguments.
    static QString cCompanionPath();
    static QString nodePath();
    static QStringList nodeCompanion(const QStringList &listArguments);

    static constexpr int kStartMs = 30000;

private:
    // Runs the event loop until bDone() holds or nMsecs have passed.
    template <typename Done> bool waitUntil(int nMsecs, Done bDone);
    // The value of the first line's "listening" member, undefined when none came.
    QJsonValue listeningValue();

    QProcess m_process;
    QByteArray m_baOutput;
};

#endif // ZUCHILDPROCESS_H
