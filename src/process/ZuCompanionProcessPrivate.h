// SPDX-License-Identifier: MIT
#ifndef ZUCOMPANIONPROCESSPRIVATE_H
#define ZUCOMPANIONPROCESSPRIVATE_H

#include "ZuCompanionProcess.h"
#include "ZuSocketClient.h"

#include "ZuChildErrorLog.h"
#include "ZuChildVetter.h"
#include "ZuLineSplitter.h"
#include "ZuRestartPolicy.h"
#include "ZuTetheredProcess.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QTimer>

#include <memory>

class ZuSocketServer;

// The state of a ZuCompanionProcess: the child, the channel it meets the
// host on, and the timers of its start, restart and stop.
class ZuCompanionProcessPrivate
{
public:
    // What a restart does: launch a new child, or only reconnect to one that runs.
    enum class Recovery { Reconnect, Relaunch };
    // Why the current child ends, once this class decided it should: its end
    // is then no new failure; after a foreign endpoint the socket file is
    // someone else's, not the child's to remove.
    enum class EndReason { None, Ended, ForeignEndpoint };

    explicit ZuCompanionProcessPrivate(ZuCompanionProcess *q);
    // Makes the client and the server, and ties their signals to the run.
    void makeChannels();

    void start();
    void launch();
    void stop();
    // Ends child and channel at once, waiting in place, without a signal.
    void stopNow();
    void openChannel();
    void closeChannel();
    qint64 childPid() const { return m_pProcess ? m_pProcess->processId() : 0; }
    void removeSocketFile();
    // What a request says when it is refused for want of a channel.
    void updateRefusalText();
    // Connects the client to the endpoint the companion announced; its
    // admission asks the vetter about the listener it actually reached.
    void connectClient();
    // The client's connection failed: tried again, or the child is stopped
    // when its listener was refused.
    void clientFailed(ZuSocketClient::Failure nFailure, const QString &strText);
    void readOutput();
    void readErrors(bool bFinished);
    void outputLine(const QByteArray &baLine);
    void childFailedToStart();
    void childFinished(int nExitCode, QProcess::ExitStatus nStatus);
    void startTimedOut();
    // nClient: the server's index of the child's connection, -1 for the client's.
    void becomeReady(int nClient = -1);
    void channelLost();
    // Arms the restart (relaunch, or only reconnect while the child runs);
    // false when the policy is off or its limit is reached, and it stops for good.
    bool scheduleRecovery(Recovery nRecovery);
    // Ends the child through its group, for a reason other than stop().
    void endChild(EndReason nWhy);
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
    ZuCompanionProcess::Meeting m_nMeeting = ZuCompanionProcess::CompanionListens;
    ZuCompanionProcess::Transport m_nTransport = ZuCompanionProcess::LocalSocket;
    int m_nStartTimeoutMs = 10000;
    ZuRestartPolicy m_restartPolicy;
    int m_nGraceMs = 2000;

    // Children of the public object, made with it and kept for its whole life;
    // only the one the meeting uses is ever connected or listening.
    ZuSocketClient *m_pClient = nullptr;
    ZuSocketServer *m_pServer = nullptr;
    ZuTetheredProcess *m_pProcess = nullptr;
    ZuLineSplitter m_splitOutput;
    // The child's standard error as the log gets it; one per child.
    std::unique_ptr<ZuChildErrorLog> m_pErrors;
    ZuChildVetter m_vetter;

    // Each timer has one job: the start timeout of a child (or of a reconnect),
    // the delay the restart policy puts before a relaunch or reconnect, the
    // retry of a client connection the companion was not ready for, and the
    // time the current step of stop() gives the child.
    QTimer m_timerStart;
    QTimer m_timerRecover;
    QTimer m_timerConnect;
    QTimer m_timerStop;
    QElapsedTimer m_clock;
    int m_nStopStep = 0;
    int m_nClientIndex = -1;
    quint16 m_nPort = 0;
    QString m_strSocketPath;
    // The meeting and the transport of the run under way, as start() found them.
    ZuCompanionProcess::Meeting m_nRunMeeting = ZuCompanionProcess::CompanionListens;
    bool m_bLocal = false;
    // Where the run is: Starting covers launching, meeting, and waiting to
    // restart or reconnect; Ending is a run over whose child is still being
    // ended; Stopping is stop() under way.
    enum class State { Idle, Starting, Ready, Ending, Stopping };
    State m_nState = State::Idle;
    bool isRunning() const { return m_nState == State::Starting || m_nState == State::Ready; }
    // How far a listening child's endpoint is known: only an announced one is
    // connected to, and reconnected to after a loss.
    enum class Endpoint { Unannounced, Announced };
    Endpoint m_nEndpoint = Endpoint::Unannounced;
    // What m_timerRecover does when it fires.
    Recovery m_nRecovery = Recovery::Relaunch;
    EndReason m_nEndReason = EndReason::None;
};

#endif // ZUCOMPANIONPROCESSPRIVATE_H
