// SPDX-License-Identifier: MIT
#ifndef ZUCHILDPROCESS_H
#define ZUCHILDPROCESS_H

#include <QtCore/QByteArray>
#include <QtCore/QJsonValue>
#include <QtCore/QProcess>
#include <QtCore/QStringList>

// A program the test starts and always stops again (by its own QProcess,
// hence by pid) when the object goes, whatever the test's outcome.
class ZuChildProcess
{
public:
    ZuChildProcess();
    ~ZuChildProcess();

    // Starts strProgram; false when it could not be started.
    bool start(const QString &strProgram, const QStringList &listArguments);
    // Waits (generously) for the first standard-output line, a
    // {"listening":P} object, and returns P; 0 when none came.
    quint16 waitForListening();
    // The same for a companion listening on a local socket: {"listening":"PATH"}
    // gives PATH; empty when none came.
    QString waitForListeningPath();
    // Waits for the program to end by itself; false when it had to be killed.
    bool waitForExit(int nMsecs = 60000);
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

private:
    // The value of the first line's "listening" member, undefined when none came.
    QJsonValue listeningValue();

    QProcess m_process;
    QByteArray m_baOutput;
};

#endif // ZUCHILDPROCESS_H
