// SPDX-License-Identifier: MIT
#ifndef ZUCOMPANIONPROCESSPRIVATE_H
#define ZUCOMPANIONPROCESSPRIVATE_H

#include "ZuCompanionProcess.h"

#include "ZuChildErrorLog.h"
#include "ZuChildVetter.h"
#include "ZuLineSplitter.h"
#include "ZuRestartPolicy.h"
#include "ZuTetheredProcess.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QTimer>

#include <memory>

class ZuSocketClient;
class ZuSocketServer;

// The state of a ZuCompanionProcess: the child, the channel it meets the
// host on, and the timers of its start, restart and stop.
class ZuCompanionProcessPrivate
{
public:
    explicit ZuCompanionProcessPrivate(ZuCompanionProcess *q);

    void start();
    void launch();
    void stop();
    // Ends child and channel at once, waiting in place, without a signal.
    void stopNow();
    void openChannel();
    void closeChannel(bool bNow);
    qint64 childPid() const { return m_pProcess ? m_pProcess->processId() : 0; }
    void removeSocketFile();
    // Connects the client to the endpoint the companion announced.
    void connectClient();
    void readOutput();
    void readErrors(bool bFinished);
    void outputLine(const QByteArray &baLine);
    void childFailedToStart();
    void childFinished(int nExitCode, QProcess::ExitStatus nStatus);
    void startTimedOut();
    void becomeReady();
    void channelLost();
    // Arms the restart (relaunch, or only reconnect while the child runs);
    // false when the policy is off or its limit is reached, and it stops for good.
    bool scheduleRecovery(bool bRelaunch);
    void recover();
    void giveUp();
    // The stop sequence, one step at a time, for stop() and stopNow() alike:
    // input closed, then terminateGroup(), then killGroup(), each given its
    // time, and last the child is abandoned. Returns how long pProcess gets
    // before the next step; -1 once it is abandoned.
    int stopAction(ZuTetheredProcess *pProcess, int nStep);
    // Leaves a child that has not ended after kill() to be deleted when it is
    // reaped, so that no destructor waits for it (QProcess's would, 30 s).
    void abandon(ZuTetheredProcess *pProcess);
    void stopStep();
    void finishStop();
    void fail(ZuCompanionProcess::Failure nFailure, const QString &strText);
    QString name() const { return QFileInfo(m_strProgram).fileName(); }

    ZuCompanionProcess *const q_ptr;
    Q_DECLARE_PUBLIC(ZuCompanionProcess)

    QString m_strProgram;
    QStringList m_listArguments;
    QString m_strWorkingDirectory;
    QProcessEnvironment m_environment;
    ZuCompanionProcess::Meeting m_nMeeting = ZuCompanionProcess::HostListens;
    ZuCompanionProcess::Transport m_nTransport = ZuCompanionProcess::LocalSocket;
    int m_nStartTimeoutMs = 10000;
    ZuRestartPolicy m_restartPolicy;
    int m_nGraceMs = 2000;

    // Children of the public object; replaced only by start() and stop().
    ZuSocketClient *m_pClient = nullptr;
    ZuSocketServer *m_pServer = nullptr;
    ZuTetheredProcess *m_pProcess = nullptr;
    ZuLineSplitter m_splitOutput;
    // The child's standard error as the log gets it; one per child.
    std::unique_ptr<ZuChildErrorLog> m_pErrors;
    ZuChildVetter m_vetter;

    QTimer m_timerStart;
    QTimer m_timerRecover;
    QTimer m_timerConnect;
    QTimer m_timerStop;
    QElapsedTimer m_clock;
    int m_nStopStep = 0;
    int m_nClientIndex = -1;
    quint16 m_nPort = 0;
    QString m_strSocketPath;
    bool m_bLocal = false; // the transport of the run under way
    // Where the run is: Starting covers launching, meeting, and waiting to
    // restart or reconnect; Ending is a run over whose child is still being
    // ended; Stopping is stop() under way.
    enum class State { Idle, Starting, Ready, Ending, Stopping };
    State m_nState = State::Idle;
    bool isRunning() const { return m_nState == State::Starting || m_nState == State::Ready; }
    bool m_bAnnounced = false;
    bool m_bRelaunch = false;
    // The child is ending because this class ended it; its end is no new failure.
    bool m_bEndExpected = false;
    // Someone else listens at the socket path, so its file is not the child's to remove.
    bool m_bForeignSocketFile = false;
};

#endif // ZUCOMPANIONPROCESSPRIVATE_H
