// SPDX-License-Identifier: MIT
#include "ZuChildProcess.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QJsonDocument>

ZuChildProcess::ZuChildProcess(Errors nErrors)
{
    m_process.setProcessChannelMode(nErrors == ForwardErrors ? QProcess::ForwardedErrorChannel
                                                             : QProcess::SeparateChannels);
}

ZuChildProcess::~ZuChildProcess()
{
    // kill() only asks for the end; the wait lets m_process see it before it is destroyed.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(kStartMs);
    }
}

// bDone is tested before the deadline, so a condition that already holds gives true even with
// nMsecs 0. The deadline is looked at only between rounds, so a wait can overrun by about 25 ms,
// or more if an event handler takes longer.
template <typename Done> bool ZuChildProcess::waitUntil(int nMsecs, Done bDone)
{
    const QDeadlineTimer deadline(nMsecs);
    while (!bDone()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Short, so that events for the test thread are not held up.
        m_process.waitForReadyRead(5);
    }
    return true;
}

bool ZuChildProcess::start(const QString &strProgram, const QStringList &listArguments)
{
    m_process.start(strProgram, listArguments);
    return m_process.waitForStarted(kStartMs);
}

QJsonObject ZuChildProcess::next(int nMsecs)
{
    waitUntil(nMsecs, [this] {
        return m_process.canReadLine() || m_process.state() == QProcess::NotRunning;
    });
    // A child that has ended may still have left whole lines, so the buffer decides here, not the
    // result of waitUntil. Text without a final line break stays buffered for output().
    if (!m_process.canReadLine())
        return QJsonObject();
    const QByteArray baLine = m_process.readLine();
    // readLine takes the line out of m_process; without this copy output() would lack it.
    m_baOutput += baLine;
    return QJsonDocument::fromJson(baLine).object();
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
    // Takes whichever line is next unread, so it has to run before any other next().
    const QJsonObject object = next(kStartMs);
    return object.isEmpty() ? QJsonValue(QJsonValue::Undefined)
                            : object.value(QStringLiteral("listening"));
}

void ZuChildProcess::write(const QByteArray &baLine)
{
    m_process.write(baLine + '\n');
}

void ZuChildProcess::closeInput()
{
    // Writes still queued go out first, so this may directly follow write().
    m_process.closeWriteChannel();
}

bool ZuChildProcess::waitForExit(int nMsecs)
{
    const bool bEnded =
            waitUntil(nMsecs, [this] { return m_process.state() == QProcess::NotRunning; });
    if (!bEnded) {
        m_process.kill();
        m_process.waitForFinished(kStartMs);
    }
    // Drained after the end, when no more can arrive; a later next() finds no line.
    m_baOutput += m_process.readAllStandardOutput();
    return bEnded;
}

int ZuChildProcess::finish(int nMsecs)
{
    if (!waitForExit(nMsecs))
        return -1;
    // exitCode() is valid only after a normal exit, so a crash gives -1 instead.
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

QByteArray ZuChildProcess::output()
{
    // This also takes lines not yet read, so a later next() sees only newer output.
    m_baOutput += m_process.readAllStandardOutput();
    return m_baOutput;
}

QByteArray ZuChildProcess::errors()
{
    // Each call returns only what came since the last one; with ForwardErrors nothing is collected
    // here.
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
