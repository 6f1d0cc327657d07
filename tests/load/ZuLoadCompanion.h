// SPDX-License-Identifier: MIT
#ifndef ZULOADCOMPANION_H
#define ZULOADCOMPANION_H

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtTest/QtTest>

// Runs zu_load_companion and reads its JSON lines. The test thread keeps
// running its event loop while it waits, since the host under test lives there.
class ZuLoadCompanion
{
public:
    ~ZuLoadCompanion()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.closeWriteChannel();
            if (!m_process.waitForFinished(10000)) {
                m_process.kill();
                m_process.waitForFinished(10000);
            }
        }
    }

    bool start(const QStringList &listArgs)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(ZU_LOAD_COMPANION), listArgs);
        return m_process.waitForStarted(10000);
    }

    // The next JSON line; an empty object when none came within nMs.
    QJsonObject next(int nMs = 120000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!m_process.canReadLine()) {
            if (timer.elapsed() > nMs || m_process.state() == QProcess::NotRunning) {
                if (!m_process.canReadLine())
                    return QJsonObject();
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            m_process.waitForReadyRead(5);
        }
        return QJsonDocument::fromJson(m_process.readLine()).object();
    }

    void write(const QByteArray &baCommand) { m_process.write(baCommand + '\n'); }
    void closeInput() { m_process.closeWriteChannel(); }

    // The exit code once it has ended by itself, -1 when it did not within nMs.
    int finish(int nMs = 120000)
    {
        QElapsedTimer timer;
        timer.start();
        while (m_process.state() != QProcess::NotRunning && timer.elapsed() < nMs) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            m_process.waitForFinished(5);
        }
        if (m_process.state() != QProcess::NotRunning)
            return -1;
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

private:
    QProcess m_process;
};

#endif // ZULOADCOMPANION_H
