// SPDX-License-Identifier: MIT
#include "ZuCompanionProcessPrivate.h"

#include "ZuSocketServer.h"
#include "client/ZuSocketClientPrivate.h"
#include "platform/ZuLocalName.h"
#include "platform/ZuLog.h"
#include "server/ZuServerCore.h"
#include "server/ZuSocketServer_p.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtCore/QRandomGenerator>

namespace {

// Runs a helper program as a child process and keeps one socket channel to it, in either
// direction: the host listens and the child connects, or the child listens and prints where.
// start() fixes the meeting and transport, opens the channel and launches; output, socket and
// process signals then drive m_nState to Ready and back. A lost channel or ended child goes
// through scheduleRecovery(), whose timer leads to recover(). Handlers check the state first, so
// it has to change before a connection is closed or a signal emitted. stop() walks the stop steps
// by timer, stopNow() walks the same steps while blocking.
constexpr char kLogTag[] = "ZUSOCKET.COMPANION";
constexpr int kLogNotable = 1;
// terminate() and then kill() each get this long before the next step.
constexpr int kStopStepMs = 2000;
// A client connection the companion refused is tried again this much later,
// within the start timeout.
constexpr int kConnectRetryMs = 100;

} // namespace

// A data member added to the public class fails the build here; new state belongs in the private
// class.
static_assert(sizeof(ZuCompanionProcess) == sizeof(QObject) + sizeof(void *),
              "ZuCompanionProcess keeps its state in ZuCompanionProcessPrivate");

ZuCompanionProcessPrivate::ZuCompanionProcessPrivate(ZuCompanionProcess *q)
    : q_ptr(q)
{
    // Runs for the life of the object. scheduleRecovery() hands its elapsed time to the restart
    // policy, so restarts are timed on one clock across runs.
    m_clock.start();
    m_timerStart.setSingleShot(true);
    m_timerRecover.setSingleShot(true);
    m_timerConnect.setSingleShot(true);
    m_timerStop.setSingleShot(true);
    QObject::connect(&m_timerStart, &QTimer::timeout, q, [this] { startTimedOut(); });
    QObject::connect(&m_timerRecover, &QTimer::timeout, q, [this] { recover(); });
    QObject::connect(&m_timerStop, &QTimer::timeout, q, [this] { stopStep(); });
    QObject::connect(&m_timerConnect, &QTimer::timeout, q, [this] { connectClient(); });
}

// Slots connected directly run inside this call and may call stop() or start(), so the state and
// timers that they can see should be settled before it.
void ZuCompanionProcessPrivate::fail(ZuCompanionProcess::Failure nFailure, const QString &strText)
{
    Q_Q(ZuCompanionProcess);
    Log(kLogTag, kLogNotable, "%s", qUtf8Printable(strText));
    Q_EMIT q->sgFailure(nFailure, strText);
}

void ZuCompanionProcessPrivate::start()
{
    // Also covers a run that is over but whose child is still being ended: isRunning() is false
    // there, yet m_pProcess is set. stopNow() blocks until that child is gone or abandoned.
    if (isRunning() || m_pProcess)
        stopNow();
    m_nState = State::Starting;
    m_restartPolicy.reset();
    openChannel();
    // openChannel() puts the state back to Idle when it cannot listen, and then no child is
    // launched.
    if (m_nState == State::Starting)
        launch();
}

void ZuCompanionProcessPrivate::makeChannels()
{
    Q_Q(ZuCompanionProcess);
    m_pClient = new ZuSocketClient(q);
    // No index is passed, so m_nClientIndex stays -1 when the channel is the client's.
    QObject::connect(m_pClient, &ZuSocketClient::sgConnected, q, [this] { becomeReady(); });
    QObject::connect(m_pClient, &ZuSocketClient::sgDisconnected, q, [this] { channelLost(); });
    QObject::connect(m_pClient, &ZuSocketClient::sgFailure, q,
                     [this](ZuSocketClient::Failure nFailure, const QString &strText) {
                         clientFailed(nFailure, strText);
                     });
    m_pServer = new ZuSocketServer(q);
    ZuServerCore *pListener = ZuSocketServerPrivate::core(m_pServer);
    // The pid is asked for at each connection, not captured once, because the server outlives a
    // child and a relaunch brings a new pid.
    pListener->setPeerVetter([this](qintptr nDescriptor, ZuTransport::Kind kind, QString *pReason) {
        return m_vetter.vetPeer(childPid(), nDescriptor, kind, pReason);
    });
    // Only the first admitted connection becomes the channel. A later one, while the index is set
    // or the state is not Starting, changes nothing here. After a loss the index is -1 again, so a
    // companion that connects anew is taken up.
    QObject::connect(pListener, &ZuServerCore::sgClientReady, q, [this](int nClient) {
        if (m_nClientIndex < 0 && m_pProcess && m_nState == State::Starting)
            becomeReady(nClient);
    });
    // Other connections on the same server may come and go without ending the channel.
    QObject::connect(m_pServer, &ZuSocketServer::sgClientGone, q, [this](int nClient) {
        if (nClient == m_nClientIndex)
            channelLost();
    });
    updateRefusalText();
}

// Set when the client is made and at each setMeeting(), so the text follows the configured
// meeting, not that of the run under way.
void ZuCompanionProcessPrivate::updateRefusalText()
{
    ZuSocketClientPrivate::get(m_pClient)->setNotConnectedText(
            m_nMeeting == ZuCompanionProcess::HostListens
                    ? QStringLiteral("Request refused: in the HostListens meeting the companion's "
                                     "channel is server(); setMeeting(CompanionListens) makes it "
                                     "client()")
                    : QStringLiteral("Request refused: the companion's channel is not up; send "
                                     "from sgReady on"));
}

void ZuCompanionProcessPrivate::openChannel()
{
    Q_Q(ZuCompanionProcess);
    // Copies of the settings for this run. setMeeting() and setTransport() may be called meanwhile
    // and take effect at the next start(); relaunches within the run keep these values and the
    // same socket path.
    m_nRunMeeting = m_nMeeting;
    m_bLocal = m_nTransport == ZuCompanionProcess::LocalSocket;
    m_nPort = 0;
    m_strSocketPath.clear();
    if (m_bLocal) {
        // Unguessable, so that nobody can be listening there first.
        const QString strName =
                QStringLiteral("zusocket-companion-%1-%2")
                        .arg(QCoreApplication::applicationPid())
                        .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
        // The random part is written as 16 hex digits padded with zeros, so a value of 255 ends
        // the name in 00000000000000ff. The pid in front keeps the names of two hosts apart.
        m_strSocketPath = ZuLocalName::path(strName);
    }
    if (m_nRunMeeting == ZuCompanionProcess::CompanionListens)
        return;
    // Port 0 lets the system choose a free port; the real number is read from the server below and
    // passed to the child in its environment.
    if (!(m_bLocal ? m_pServer->listen(m_strSocketPath) : m_pServer->listen(quint16(0)))) {
        // Read before closeChannel(), which closes the server and could change its error text.
        const QString strError = m_pServer->errorString();
        m_nState = State::Idle;
        closeChannel();
        fail(ZuCompanionProcess::DidNotStart,
             QStringLiteral("Companion %1 not started: cannot listen on %2: %3")
                     .arg(name(), m_bLocal ? m_strSocketPath : QStringLiteral("127.0.0.1"),
                          strError));
        Q_EMIT q->sgStopped();
        return;
    }
    // The child must be given the name the server really listens on, which can differ from the one
    // asked for.
    if (m_bLocal)
        m_strSocketPath = m_pServer->fullServerName();
    else
        m_nPort = m_pServer->serverPort();
}

// The objects stay; their connections close, so the companion sees end of file.
void ZuCompanionProcessPrivate::closeChannel()
{
    // Callers leave Ready before they come here, so a disconnect signal raised by the closing is
    // ignored by channelLost() and does not arm a reconnect.
    m_nClientIndex = -1;
    m_timerConnect.stop();
    ZuSocketClientPrivate::get(m_pClient)->closeConnection();
    ZuSocketServerPrivate::core(m_pServer)->closeAll();
}

// Called once a child has ended, so that a relaunched one finds the path free. When the host
// listens, the file belongs to the server and is left alone.
void ZuCompanionProcessPrivate::removeSocketFile()
{
    // The companion made it where this class told it to, and may have been killed.
    if (m_bLocal && m_nRunMeeting == ZuCompanionProcess::CompanionListens
        && !m_strSocketPath.isEmpty() && m_nEndReason != EndReason::ForeignEndpoint)
        QFile::remove(m_strSocketPath);
}

void ZuCompanionProcessPrivate::launch()
{
    Q_Q(ZuCompanionProcess);
    // Everything from here to the vetter reset belongs to one child. A relaunch must not inherit
    // the old child's announcement, its end reason or half a line of its output.
    m_nEndpoint = Endpoint::Unannounced;
    m_nEndReason = EndReason::None;
    m_splitOutput = ZuLineSplitter();
    m_pErrors.reset(new ZuChildErrorLog(name(), kLogTag, kLogNotable));
    m_vetter.setName(name());
    m_vetter.reset();
    // A listening child picks its own port each time, so the old number is void. When the host
    // listens, its port stays, since the server keeps listening across relaunches.
    if (m_nRunMeeting == ZuCompanionProcess::CompanionListens && !m_bLocal)
        m_nPort = 0;

    // Built in layers: the host's environment, then the values from setEnvironment(), then the
    // meeting variables. A later layer wins, so a caller cannot override the meeting through
    // setEnvironment().
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QStringList listKeys = m_environment.keys();
    for (const QString &strKey : listKeys)
        environment.insert(strKey, m_environment.value(strKey));
    // The host decides how to meet; nothing inherited may say otherwise.
    environment.remove(QStringLiteral("ZUSOCKET_SOCKET"));
    environment.remove(QStringLiteral("ZUSOCKET_PORT"));
    const bool bHostListens = m_nRunMeeting == ZuCompanionProcess::HostListens;
    // One of the two variables is set, never both. A port of 0 leaves the choice to the listening
    // child, which reports the real one in its announcement line.
    if (m_bLocal)
        environment.insert(QStringLiteral("ZUSOCKET_SOCKET"), m_strSocketPath);
    else
        environment.insert(QStringLiteral("ZUSOCKET_PORT"),
                           QString::number(bHostListens ? m_nPort : 0));
    environment.insert(QStringLiteral("ZUSOCKET_ROLE"),
                       bHostListens ? QStringLiteral("connect") : QStringLiteral("listen"));

    m_pProcess = new ZuTetheredProcess(q);
    m_pProcess->setProcessEnvironment(environment);
    if (!m_strWorkingDirectory.isEmpty())
        m_pProcess->setWorkingDirectory(m_strWorkingDirectory);
    // Made while the child is new, so that its tree grows from its own pid on.
    QObject::connect(m_pProcess, &QProcess::started, q, [this] { m_vetter.track(childPid()); });
    QObject::connect(m_pProcess, &QProcess::readyReadStandardOutput, q, [this] { readOutput(); });
    QObject::connect(m_pProcess, &QProcess::readyReadStandardError, q,
                     [this] { readErrors(false); });
    QObject::connect(m_pProcess, &QProcess::errorOccurred, q,
                     [this](QProcess::ProcessError nError) {
                         if (nError == QProcess::FailedToStart)
                             childFailedToStart();
                     });
    QObject::connect(
            m_pProcess,
            static_cast<void (QProcess::*)(int, QProcess::ExitStatus)>(&QProcess::finished), q,
            [this](int nExitCode, QProcess::ExitStatus nStatus) {
                childFinished(nExitCode, nStatus);
            });
    // Armed before the process starts: childFailedToStart() may run inside start() and stops this
    // timer, which would otherwise be left running with no child.
    m_timerStart.start(m_nStartTimeoutMs);
    // A program that cannot start may be reported from within start(), which
    // then clears m_pProcess; the object itself is deleted only later.
    ZuTetheredProcess *pProcess = m_pProcess;
    pProcess->start(m_strProgram, m_listArguments);
}

void ZuCompanionProcessPrivate::connectClient()
{
    // Also reached from the retry timer, by which time the child may have ended or the run been
    // stopped.
    if (m_nState != State::Starting || m_nEndpoint != Endpoint::Announced || !m_pProcess)
        return;
    // The pid as the connection begins: the worker asks in its own thread.
    const qint64 nChild = childPid();
    // Set anew for each connection, because the pid captured in it changes with every relaunch.
    ZuSocketClientPrivate::get(m_pClient)->setPeerVetter(
            [this, nChild](qintptr nDescriptor, ZuTransport::Kind kind, QString *pReason) {
                return m_vetter.vetPeer(nChild, nDescriptor, kind, pReason);
            });
    if (m_bLocal)
        m_pClient->connectToServer(m_strSocketPath);
    else
        m_pClient->connectToHost(m_nPort);
}

void ZuCompanionProcessPrivate::clientFailed(ZuSocketClient::Failure nFailure, const QString &)
{
    // Retries are allowed only while the start timeout runs, which bounds them. With the default
    // 10000 ms and a retry every 100 ms, that is at most about 100 attempts.
    if (m_nState != State::Starting || !m_timerStart.isActive() || !m_pProcess)
        return;
    // The companion may print its line a moment before it listens.
    if (nFailure == ZuSocketClient::ConnectionFailed) {
        m_timerConnect.start(kConnectRetryMs);
        return;
    }
    // Other failures are left to the start timeout, which is still running and ends the child if
    // nothing better happens.
    if (nFailure != ZuSocketClient::PeerRejected)
        return;
    // Stopped first, so that the same child is not reported a second time as a start timeout.
    m_timerStart.stop();
    fail(ZuCompanionProcess::ForeignEndpoint,
         QStringLiteral("Companion %1 announced %2, where a process outside its own tree "
                        "listens: not connected, the companion is stopped")
                 .arg(name(),
                      m_bLocal ? m_strSocketPath
                               : QStringLiteral("127.0.0.1 port %1").arg(m_nPort)));
    // finished follows and the policy decides, as after a start timeout.
    endChild(EndReason::ForeignEndpoint);
}

// The reason is recorded before the kill because childFinished() reads it: with a reason set, the
// exit is not reported as a crash or an exit code, the cause having been reported already.
void ZuCompanionProcessPrivate::endChild(EndReason nWhy)
{
    m_nEndReason = nWhy;
    m_pProcess->killGroup();
}

void ZuCompanionProcessPrivate::readOutput()
{
    if (!m_pProcess)
        return;
    const QList<QByteArray> listLines = m_splitOutput.feed(m_pProcess->readAllStandardOutput());
    // A slot on sgOutputLine may delete the object or stop the child. The guard and the m_pProcess
    // check end the loop then, and the remaining lines are dropped.
    const QPointer<ZuCompanionProcess> guard(q_ptr);
    for (const QByteArray &baLine : listLines) {
        outputLine(baLine);
        if (!guard || !m_pProcess)
            return;
    }
}

void ZuCompanionProcessPrivate::outputLine(const QByteArray &baLine)
{
    Q_Q(ZuCompanionProcess);
    // Lines are examined only until the endpoint is known. A later line that looks like an
    // announcement goes out as ordinary output.
    if (m_nRunMeeting == ZuCompanionProcess::CompanionListens
        && m_nEndpoint == Endpoint::Unannounced) {
        // A line that is not a JSON object yields an undefined value here: isString() is false and
        // the port is 0, so it falls through to sgOutputLine.
        const QJsonValue where =
                QJsonDocument::fromJson(baLine).object().value(QStringLiteral("listening"));
        const int nPort = where.toInt(0);
        // Only the endpoint it was given counts, so its line cannot send the host elsewhere.
        if (m_bLocal && where.isString() && where.toString() == m_strSocketPath) {
            m_nEndpoint = Endpoint::Announced;
            connectClient();
            return;
        }
        // Over TCP, {"listening": 4711} is taken as port 4711 and not passed on. 70000, or a
        // number in quotes, is no valid port, so the line is emitted as output and the wait goes
        // on.
        if (!m_bLocal && nPort > 0 && nPort <= 65535) {
            m_nEndpoint = Endpoint::Announced;
            m_nPort = quint16(nPort);
            connectClient();
            return;
        }
    }
    Q_EMIT q->sgOutputLine(QString::fromUtf8(baLine));
}

void ZuCompanionProcessPrivate::readErrors(bool bFinished)
{
    Q_Q(ZuCompanionProcess);
    if (!m_pProcess)
        return;
    const QList<ZuChildErrorLog::Line> listLines =
            m_pErrors->feed(m_pProcess->readAllStandardError(), bFinished);
    const QPointer<ZuCompanionProcess> guard(q);
    // As in readOutput(), a slot may end the child or delete the object between two lines. Each
    // line is logged before it is emitted.
    for (const ZuChildErrorLog::Line &line : listLines) {
        m_pErrors->log(line);
        Q_EMIT q->sgErrorLine(QString::fromUtf8(line.baText));
        if (!guard || !m_pProcess)
            return;
    }
}

void ZuCompanionProcessPrivate::childFailedToStart()
{
    const QString strError = m_pProcess->errorString();
    m_timerStart.stop();
    // QProcess emits no finished after a failed start, so the cleanup and the recovery happen
    // here. The object may still be inside its own start(), hence deleteLater() and not delete.
    m_pProcess->disconnect(q_ptr);
    m_pProcess->deleteLater();
    m_pProcess = nullptr;
    if (m_nState == State::Stopping) {
        finishStop();
        return;
    }
    fail(ZuCompanionProcess::DidNotStart,
         QStringLiteral("Companion %1 did not start: %2").arg(name(), strError));
    if (!scheduleRecovery(Recovery::Relaunch))
        giveUp();
}

void ZuCompanionProcessPrivate::childFinished(int nExitCode, QProcess::ExitStatus nStatus)
{
    // What the child wrote just before it ended is delivered first, ahead of the failure and the
    // state change. Slots run meanwhile and may call stopNow(), so m_pProcess is checked again
    // afterwards.
    readOutput();
    readErrors(true);
    if (!m_pProcess)
        return;
    m_pErrors->finish();
    m_timerStart.stop();
    // What the child started and left in its group goes with it.
    if (m_nState == State::Stopping || m_nEndReason != EndReason::None)
        m_pProcess->killGroup();
    m_pProcess->disconnect(q_ptr);
    m_pProcess->deleteLater();
    m_pProcess = nullptr;
    removeSocketFile();
    if (m_nState == State::Stopping) {
        finishStop();
        return;
    }
    // With an end reason set, the failure was reported when the child was ended, so its exit adds
    // none.
    if (m_nEndReason == EndReason::None) {
        if (nStatus == QProcess::CrashExit)
            fail(ZuCompanionProcess::Crashed, QStringLiteral("Companion %1 crashed").arg(name()));
        else
            fail(ZuCompanionProcess::ExitedWithCode,
                 QStringLiteral("Companion %1 exited with code %2").arg(name()).arg(nExitCode));
    }
    // The process may be reported gone before its socket is. The state leaves Ready before the
    // signal, so a disconnect arriving later finds channelLost() with nothing to do and the loss
    // is signalled once.
    const bool bWasReady = m_nState == State::Ready;
    if (bWasReady)
        m_nState = State::Starting;
    m_nClientIndex = -1;
    if (bWasReady)
        Q_EMIT q_ptr->sgChannelLost();
    // A reconnect already armed for the lost channel becomes the relaunch.
    if (m_timerRecover.isActive()) {
        // Keeping the armed timer avoids asking the policy again: one crash seen first as a lost
        // channel and then as an exit counts as one restart, not two.
        m_nRecovery = Recovery::Relaunch;
        return;
    }
    // Also the way out of the Ending state: isRunning() is false there, so no recovery is
    // scheduled and giveUp() emits sgStopped.
    if (!scheduleRecovery(Recovery::Relaunch))
        giveUp();
}

void ZuCompanionProcessPrivate::startTimedOut()
{
    // The timer also bounds a reconnect to a running child, not only the start of a new one.
    if (!m_pProcess || m_nState == State::Ready)
        return;
    fail(ZuCompanionProcess::StartTimeout,
         QStringLiteral("Companion %1 did not %2 within %3 ms")
                 .arg(name(),
                      m_nRunMeeting == ZuCompanionProcess::HostListens
                              ? QStringLiteral("connect")
                              : (m_nEndpoint == Endpoint::Announced
                                         ? QStringLiteral("answer the handshake")
                                         : QStringLiteral("announce its port")))
                 .arg(m_nStartTimeoutMs));
    // kill() is bounded; finished follows and the policy decides.
    endChild(EndReason::Ended);
}

void ZuCompanionProcessPrivate::becomeReady(int nClient)
{
    Q_Q(ZuCompanionProcess);
    // A connection completed after stop() or after the run ended must not bring it back to Ready.
    if (m_nState != State::Starting)
        return;
    // Set before sgReady, so that a slot can already use clientIndex().
    m_nClientIndex = nClient;
    m_timerStart.stop();
    m_timerConnect.stop();
    m_nState = State::Ready;
    m_restartPolicy.settle();
    Q_EMIT q->sgReady();
}

void ZuCompanionProcessPrivate::channelLost()
{
    Q_Q(ZuCompanionProcess);
    if (m_nState != State::Ready)
        return;
    // Back to Starting before the signal: isReady() is false inside the slot, and becomeReady()
    // will accept a new connection.
    m_nState = State::Starting;
    m_nClientIndex = -1;
    Q_EMIT q->sgChannelLost();
    // A companion that listens and still runs is reconnected; one that
    // connects has to come back by itself, or end.
    if (m_nRunMeeting == ZuCompanionProcess::CompanionListens && m_pProcess)
        scheduleRecovery(Recovery::Reconnect);
}

bool ZuCompanionProcessPrivate::scheduleRecovery(Recovery nRecovery)
{
    // A limit of 0 or less turns restarts off. That is no RestartLimitReached, so nothing is
    // reported.
    if (m_restartPolicy.maxRestarts() <= 0 || !isRunning())
        return false;
    const ZuRestartPolicy::Decision decision = m_restartPolicy.next(m_clock.elapsed());
    if (!decision.bRestart) {
        fail(ZuCompanionProcess::RestartLimitReached,
             QStringLiteral("Companion %1 restarted %2 times within %3 s: not restarted again")
                     .arg(name())
                     .arg(decision.nRestarts)
                     .arg(m_restartPolicy.windowSecs()));
        if (nRecovery == Recovery::Reconnect && m_pProcess) {
            // The child runs on without a channel: it is ended, and its end ends the run.
            m_nState = State::Ending;
            endChild(EndReason::Ended);
        }
        return false;
    }
    // Set before the timer is armed, as recover() acts on this value when it fires.
    // childFinished() may still change it from Reconnect to Relaunch.
    m_nRecovery = nRecovery;
    m_timerRecover.start(decision.nDelayMs);
    return true;
}

void ZuCompanionProcessPrivate::recover()
{
    if (!isRunning())
        return;
    if (m_nRecovery == Recovery::Relaunch) {
        if (!m_pProcess)
            launch();
        return;
    }
    if (m_pProcess && m_nEndpoint == Endpoint::Announced) {
        // The reconnect gets a start timeout of its own. Without it running, clientFailed() would
        // ignore a refused connection and not retry.
        m_timerStart.start(m_nStartTimeoutMs);
        connectClient();
    }
}

void ZuCompanionProcessPrivate::giveUp()
{
    Q_Q(ZuCompanionProcess);
    // Idle before closeChannel(), so that the closing causes no further recovery, and before
    // sgStopped, so that a slot may call start() again.
    m_nState = State::Idle;
    m_timerRecover.stop();
    closeChannel();
    Q_EMIT q->sgStopped();
}

void ZuCompanionProcessPrivate::stop()
{
    // Does nothing when a stop is under way or there is nothing to end. A child still being ended
    // after the restart limit does count, as m_pProcess is set.
    if (m_nState == State::Stopping || (!isRunning() && !m_pProcess))
        return;
    m_nState = State::Stopping;
    m_timerStart.stop();
    m_timerRecover.stop();
    closeChannel();
    // No child exists while a relaunch is pending, so sgStopped is emitted from within this call.
    if (!m_pProcess) {
        finishStop();
        return;
    }
    m_nStopStep = 0;
    stopStep();
}

// With the default grace of 2000 ms, step 0 closes the input and waits 2000 ms, step 1 terminates
// and waits 2000, step 2 kills and waits 2000. A child that survives all this is abandoned after
// about 6 seconds.
int ZuCompanionProcessPrivate::stopAction(ZuTetheredProcess *pProcess, int nStep)
{
    switch (nStep) {
    case 0:
        pProcess->closeWriteChannel();
        return m_nGraceMs;
    case 1:
        Log(kLogTag, kLogNotable,
            "Companion %s still runs %d ms after its channel closed: terminated",
            qUtf8Printable(name()), m_nGraceMs);
        pProcess->terminateGroup();
        return kStopStepMs;
    case 2:
        Log(kLogTag, kLogNotable, "Companion %s still runs %d ms after terminate(): killed",
            qUtf8Printable(name()), kStopStepMs);
        pProcess->killGroup();
        return kStopStepMs;
    default:
        Log(kLogTag, kLogNotable, "Companion %s has not ended %d ms after kill(): left behind",
            qUtf8Printable(name()), kStopStepMs);
        abandon(pProcess);
        return -1;
    }
}

void ZuCompanionProcessPrivate::abandon(ZuTetheredProcess *pProcess)
{
    // Disconnected so that its late end does not reach childFinished(), and taken from its parent
    // so that destroying the public object does not delete it.
    pProcess->disconnect(q_ptr);
    pProcess->setParent(nullptr);
    // QProcess reaps it when it finally goes, in this thread's event loop.
    QObject::connect(
            pProcess,
            static_cast<void (QProcess::*)(int, QProcess::ExitStatus)>(&QProcess::finished),
            pProcess, &QObject::deleteLater);
}

void ZuCompanionProcessPrivate::stopStep()
{
    // Each call carries out one step and arms the timer for the next. If the child ends in
    // between, childFinished() calls finishStop(), which stops the timer.
    if (!m_pProcess)
        return;
    ZuTetheredProcess *pProcess = m_pProcess;
    const int nWaitMs = stopAction(pProcess, m_nStopStep++);
    if (nWaitMs >= 0) {
        m_timerStop.start(nWaitMs);
        return;
    }
    m_pProcess = nullptr;
    finishStop();
}

void ZuCompanionProcessPrivate::finishStop()
{
    Q_Q(ZuCompanionProcess);
    m_timerStop.stop();
    m_nState = State::Idle;
    Q_EMIT q->sgStopped();
}

void ZuCompanionProcessPrivate::stopNow()
{
    // Idle and stopped timers come first, so that neither closing the channel nor a pending
    // timeout can act on the run while this method blocks.
    m_nState = State::Idle;
    m_timerStart.stop();
    m_timerRecover.stop();
    m_timerStop.stop();
    closeChannel();
    if (!m_pProcess)
        return;
    ZuTetheredProcess *pProcess = m_pProcess;
    // Cleared and disconnected before the wait, since waitForFinished() can deliver the process's
    // signals. The handlers therefore do not run and no signal of this class reports the end.
    m_pProcess = nullptr;
    pProcess->disconnect(q_ptr);
    bool bAbandoned = false;
    // Starts again at step 0 even if stop() had got further. A child that has already ended skips
    // the loop. With default settings the wait lasts at most about 6 seconds.
    for (int nStep = 0; pProcess->state() != QProcess::NotRunning; ++nStep) {
        const int nWaitMs = stopAction(pProcess, nStep);
        if (nWaitMs < 0) {
            bAbandoned = true;
            break;
        }
        pProcess->waitForFinished(nWaitMs);
    }
    if (!bAbandoned) {
        // What the child started and left in its group goes with it.
        pProcess->killGroup();
        // The process is no longer running, so its destructor has nothing to wait for.
        delete pProcess;
    }
    removeSocketFile();
}

ZuCompanionProcess::ZuCompanionProcess(QObject *parent)
    : QObject(parent)
    , m_pPrivate(new ZuCompanionProcessPrivate(this))
{
    // Done in the body, once m_pPrivate is set and the QObject base can act as parent and as
    // context of the connections.
    Q_D(ZuCompanionProcess);
    d->makeChannels();
}

ZuCompanionProcess::~ZuCompanionProcess()
{
    Q_D(ZuCompanionProcess);
    // Blocks through the stop steps if a child still runs, and emits no sgStopped.
    d->stopNow();
    // Before the private object goes: their vetters refer to it.
    delete d->m_pClient;
    delete d->m_pServer;
}

// Read at each launch, so a change during a run applies from the next launch on, automatic
// relaunches included. Log and failure texts use the new file name at once.
void ZuCompanionProcess::setProgram(const QString &strProgram)
{
    Q_D(ZuCompanionProcess);
    d->m_strProgram = strProgram;
}

QString ZuCompanionProcess::program() const
{
    Q_D(const ZuCompanionProcess);
    return d->m_strProgram;
}

void ZuCompanionProcess::setArguments(const QStringList &listArguments)
{
    Q_D(ZuCompanionProcess);
    d->m_listArguments = listArguments;
}

QStringList ZuCompanionProcess::arguments() const
{
    Q_D(const ZuCompanionProcess);
    return d->m_listArguments;
}

// An empty directory is not passed on, and the child then starts in the host's own.
void ZuCompanionProcess::setWorkingDirectory(const QString &strDirectory)
{
    Q_D(ZuCompanionProcess);
    d->m_strWorkingDirectory = strDirectory;
}

QString ZuCompanionProcess::workingDirectory() const
{
    Q_D(const ZuCompanionProcess);
    return d->m_strWorkingDirectory;
}

// These values are laid over the host's environment, not used in place of it. ZUSOCKET_SOCKET,
// ZUSOCKET_PORT and ZUSOCKET_ROLE are replaced at launch.
void ZuCompanionProcess::setEnvironment(const QProcessEnvironment &environment)
{
    Q_D(ZuCompanionProcess);
    d->m_environment = environment;
}

QProcessEnvironment ZuCompanionProcess::environment() const
{
    Q_D(const ZuCompanionProcess);
    return d->m_environment;
}

void ZuCompanionProcess::setMeeting(Meeting nMeeting)
{
    Q_D(ZuCompanionProcess);
    d->m_nMeeting = nMeeting;
    d->updateRefusalText();
}

ZuCompanionProcess::Meeting ZuCompanionProcess::meeting() const
{
    Q_D(const ZuCompanionProcess);
    return d->m_nMeeting;
}

// At least 1 ms, so 0 does not mean without limit. A timer already running keeps its old time.
void ZuCompanionProcess::setStartTimeout(int nMsecs)
{
    Q_D(ZuCompanionProcess);
    d->m_nStartTimeoutMs = qMax(1, nMsecs);
}

int ZuCompanionProcess::startTimeout() const
{
    Q_D(const ZuCompanionProcess);
    return d->m_nStartTimeoutMs;
}

// nMaxRestarts of 0 or less turns recovery off, for reconnects as well as relaunches.
void ZuCompanionProcess::setRestartPolicy(int nMaxRestarts, int nWindowSecs)
{
    Q_D(ZuCompanionProcess);
    d->m_restartPolicy.setLimit(nMaxRestarts, nWindowSecs);
}

int ZuCompanionProcess::maxRestarts() const
{
    Q_D(const ZuCompanionProcess);
    return d->m_restartPolicy.maxRestarts();
}

int ZuCompanionProcess::restartWindow() const
{
    Q_D(const ZuCompanionProcess);
    return d->m_restartPolicy.windowSecs();
}

// Must not be negative: stopAction() returns this value for step 0, and its callers take a
// negative result to mean that the child was abandoned. 0 moves on to termination without waiting.
void ZuCompanionProcess::setStopGracePeriod(int nMsecs)
{
    Q_D(ZuCompanionProcess);
    d->m_nGraceMs = qMax(0, nMsecs);
}

int ZuCompanionProcess::stopGracePeriod() const
{
    Q_D(const ZuCompanionProcess);
    return d->m_nGraceMs;
}

void ZuCompanionProcess::start()
{
    Q_D(ZuCompanionProcess);
    d->start();
}

void ZuCompanionProcess::stop()
{
    Q_D(ZuCompanionProcess);
    d->stop();
}

bool ZuCompanionProcess::isReady() const
{
    Q_D(const ZuCompanionProcess);
    return d->m_nState == ZuCompanionProcessPrivate::State::Ready;
}

// True as well while no process exists but a relaunch is pending, so it does not imply a nonzero
// processId().
bool ZuCompanionProcess::isRunning() const
{
    Q_D(const ZuCompanionProcess);
    return d->isRunning();
}

qint64 ZuCompanionProcess::processId() const
{
    Q_D(const ZuCompanionProcess);
    return d->m_pProcess ? d->m_pProcess->processId() : 0;
}

ZuSocketClient *ZuCompanionProcess::client() const
{
    Q_D(const ZuCompanionProcess);
    return d->m_pClient;
}

ZuSocketServer *ZuCompanionProcess::server() const
{
    Q_D(const ZuCompanionProcess);
    return d->m_pServer;
}

// Stays -1 when the companion listens, even when ready. Otherwise it is the server's index of the
// companion's connection while that is up.
int ZuCompanionProcess::clientIndex() const
{
    Q_D(const ZuCompanionProcess);
    return d->m_nClientIndex;
}

void ZuCompanionProcess::setTransport(Transport nTransport)
{
    Q_D(ZuCompanionProcess);
    d->m_nTransport = nTransport;
}

ZuCompanionProcess::Transport ZuCompanionProcess::transport() const
{
    Q_D(const ZuCompanionProcess);
    return d->m_nTransport;
}

// Empty over TCP and before the first start(). The path is kept after a stop until the next
// start() replaces it.
QString ZuCompanionProcess::socketPath() const
{
    Q_D(const ZuCompanionProcess);
    return d->m_strSocketPath;
}

// 0 with a local socket. When the companion listens over TCP, it is 0 from each launch until the
// companion announces its port.
quint16 ZuCompanionProcess::port() const
{
    Q_D(const ZuCompanionProcess);
    return d->m_nPort;
}
