// SPDX-License-Identifier: MIT
#include "ZuChildProcess.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

namespace {

// Runs one child program for a test and gathers what it prints. After start(), the first line of
// standard output is read as JSON to learn where the program listens. That line and the later
// reads are appended to m_baOutput, so output() still returns the whole text. Standard error is
// not collected that way: each errors() call hands out what came since the last one. This bound
// applies to starting, to the listening line and to the wait after a kill.
constexpr int kStartMs = 30000;

} // namespace

ZuChildProcess::ZuChildProcess()
{
    // Failures show in the test's own log, next to the case that caused them.
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
}

ZuChildProcess::~ZuChildProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(kStartMs);
    }
}

bool ZuChildProcess::start(const QString &strProgram, const QStringList &listArguments)
{
    m_process.start(strProgram, listArguments);
    return m_process.waitForStarted(kStartMs);
}

quint16 ZuChildProcess::waitForListening()
{
    return static_cast<quint16>(listeningValue().toInt());
}

QString ZuChildProcess::waitForListeningPath()
{
    return listeningValue().toString();
}

QJsonValue ZuChildProcess::listeningValue()
{
    const QDeadlineTimer deadline(kStartMs);
    // A wake-up may bring only part of a line, so the loop waits again until a newline is
    // buffered. The one deadline keeps many small pieces from stretching the wait.
    while (!m_process.canReadLine() && !deadline.hasExpired()) {
        if (!m_process.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
            break;
    }
    if (!m_process.canReadLine())
        return QJsonValue(QJsonValue::Undefined);
    const QByteArray baLine = m_process.readLine();
    m_baOutput += baLine;
    return QJsonDocument::fromJson(baLine).object().value(QStringLiteral("listening"));
}

bool ZuChildProcess::waitForExit(int nMsecs)
{
    if (m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(nMsecs)) {
        m_process.kill();
        m_process.waitForFinished(kStartMs);
        // Read after the wait that follows the kill, so what the program wrote before its end is
        // still collected.
        m_baOutput += m_process.readAllStandardOutput();
        return false;
    }
    m_baOutput += m_process.readAllStandardOutput();
    return true;
}

QByteArray ZuChildProcess::output()
{
    m_baOutput += m_process.readAllStandardOutput();
    return m_baOutput;
}

QByteArray ZuChildProcess::errors()
{
    return m_process.readAllStandardError();
}

QProcess &ZuChildProcess::process()
{
    return m_process;
}

QString ZuChildProcess::toolPath()
{
    return QStringLiteral(ZU_TOOL_PATH);
}

QString ZuChildProcess::pythonPath()
{
    return QStringLiteral(ZU_PYTHON_PATH);
}

QStringList ZuChildProcess::pythonCompanion(const QStringList &listArguments)
{
    return QStringList{QStringLiteral(ZU_PYTHON_COMPANION)} + listArguments;
}

QString ZuChildProcess::cCompanionPath()
{
    return QStringLiteral(ZU_C_COMPANION);
}

QString ZuChildProcess::nodePath()
{
    return QStringLiteral(ZU_NODE);
}

QStringList ZuChildProcess::nodeCompanion(const QStringList &listArguments)
{
    return QStringList{QStringLiteral(ZU_NODE_COMPANION)} + listArguments;
}
