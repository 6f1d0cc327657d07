// SPDX-License-Identifier: MIT
#include "ZuQmlCompanionProcess.h"

#include "ZuQmlReply.h"

#include <ZuSocketClient.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QProcessEnvironment>

// Forwards QML settings to a ZuCompanionProcess and turns its signals into property changes. Apart
// from environment and autoStart, the settings live only in the companion, while ready, running
// and connected are cached copies that refresh() compares with the live state to decide what to
// announce. Setters ignore an equal value, which keeps bindings from looping. A start() during a
// run only requests a stop and sets a flag; the sgStopped handler here makes the actual start. The
// last failure stays until the next start().
ZuQmlCompanionProcess::ZuQmlCompanionProcess(QObject *parent)
    : QObject(parent)
    , m_pCompanion(new ZuCompanionProcess(this))
{
    // The meeting whose host side is a request client, so that send() works.
    m_pCompanion->setMeeting(ZuCompanionProcess::CompanionListens);
    bindClient();
    connect(m_pCompanion, &ZuCompanionProcess::sgReady, this, &ZuQmlCompanionProcess::refresh);
    connect(m_pCompanion, &ZuCompanionProcess::sgChannelLost, this, [this] {
        refresh();
        Q_EMIT channelLost();
    });
    connect(m_pCompanion, &ZuCompanionProcess::sgFailure, this, &ZuQmlCompanionProcess::slFailure);
    connect(m_pCompanion, &ZuCompanionProcess::sgStopped, this, [this] {
        refresh();
        Q_EMIT stopped();
        // Read after stopped() has been emitted, so a handler that calls stop() still calls off
        // the pending start.
        if (m_bStartWhenStopped) {
            m_bStartWhenStopped = false;
            m_pCompanion->start();
            refresh();
        }
    });
    connect(m_pCompanion, &ZuCompanionProcess::sgErrorLine, this,
            &ZuQmlCompanionProcess::errorLine);
    connect(m_pCompanion, &ZuCompanionProcess::sgOutputLine, this,
            &ZuQmlCompanionProcess::outputLine);
}

ZuQmlCompanionProcess::~ZuQmlCompanionProcess()
{
    // Comes first, so that whatever the steps below do to the requests finds no reply left to call
    // back.
    ZuQmlReply::dropPending(this);
    // The companion may outlive this object; its signals must no longer reach refresh() or the
    // lambdas, which would emit, or start the child again, in mid-destruction.
    disconnect(m_pCompanion, nullptr, this, nullptr);
    if (m_pClient)
        disconnect(m_pClient, nullptr, this, nullptr);
    if (!m_pCompanion->isRunning())
        return;
    // Deleting a running ZuCompanionProcess waits for its child in place; the
    // engine's thread must not, so it stops in the background and deletes
    // itself once the child is gone, or with the application at the latest.
    ZuCompanionProcess *const pCompanion = m_pCompanion;
    pCompanion->setParent(QCoreApplication::instance());
    // Connected before stop(), so that a sgStopped emitted within that call is not missed.
    connect(pCompanion, &ZuCompanionProcess::sgStopped, pCompanion, &QObject::deleteLater);
    pCompanion->stop();
}

void ZuQmlCompanionProcess::classBegin() { }

void ZuQmlCompanionProcess::componentComplete()
{
    m_bComplete = true;
    // Checked only here, once QML has assigned the initial properties: setProgram() and
    // setAutoStart() start nothing later, so a component completed without a program needs an
    // explicit start().
    if (m_bAutoStart && !m_pCompanion->program().isEmpty())
        start();
}

QString ZuQmlCompanionProcess::program() const
{
    return m_pCompanion->program();
}

void ZuQmlCompanionProcess::setProgram(const QString &strProgram)
{
    if (strProgram == m_pCompanion->program())
        return;
    m_pCompanion->setProgram(strProgram);
    Q_EMIT programChanged();
}

QStringList ZuQmlCompanionProcess::arguments() const
{
    return m_pCompanion->arguments();
}

void ZuQmlCompanionProcess::setArguments(const QStringList &listArguments)
{
    if (listArguments == m_pCompanion->arguments())
        return;
    m_pCompanion->setArguments(listArguments);
    Q_EMIT argumentsChanged();
}

QString ZuQmlCompanionProcess::workingDirectory() const
{
    return m_pCompanion->workingDirectory();
}

void ZuQmlCompanionProcess::setWorkingDirectory(const QString &strDirectory)
{
    if (strDirectory == m_pCompanion->workingDirectory())
        return;
    m_pCompanion->setWorkingDirectory(strDirectory);
    Q_EMIT workingDirectoryChanged();
}

QVariantMap ZuQmlCompanionProcess::environment() const
{
    return m_mapEnvironment;
}

void ZuQmlCompanionProcess::setEnvironment(const QVariantMap &mapEnvironment)
{
    if (mapEnvironment == m_mapEnvironment)
        return;
    m_mapEnvironment = mapEnvironment;
    // Begins empty, not as a copy of the system's environment. Values go through toString(): 8080
    // becomes "8080", a nested map an empty string.
    QProcessEnvironment environment;
    for (auto it = mapEnvironment.cbegin(); it != mapEnvironment.cend(); ++it)
        environment.insert(it.key(), it.value().toString());
    m_pCompanion->setEnvironment(environment);
    Q_EMIT environmentChanged();
}

ZuQmlCompanionProcess::Meeting ZuQmlCompanionProcess::meeting() const
{
    return static_cast<Meeting>(m_pCompanion->meeting());
}

void ZuQmlCompanionProcess::setMeeting(Meeting nMeeting)
{
    if (nMeeting == meeting())
        return;
    m_pCompanion->setMeeting(static_cast<ZuCompanionProcess::Meeting>(nMeeting));
    Q_EMIT meetingChanged();
}

ZuQmlCompanionProcess::Transport ZuQmlCompanionProcess::transport() const
{
    return static_cast<Transport>(m_pCompanion->transport());
}

void ZuQmlCompanionProcess::setTransport(Transport nTransport)
{
    if (nTransport == transport())
        return;
    m_pCompanion->setTransport(static_cast<ZuCompanionProcess::Transport>(nTransport));
    Q_EMIT transportChanged();
}

int ZuQmlCompanionProcess::startTimeout() const
{
    return m_pCompanion->startTimeout();
}

void ZuQmlCompanionProcess::setStartTimeout(int nMsecs)
{
    if (nMsecs == startTimeout())
        return;
    m_pCompanion->setStartTimeout(nMsecs);
    Q_EMIT startTimeoutChanged();
}

int ZuQmlCompanionProcess::restartLimit() const
{
    return m_pCompanion->maxRestarts();
}

void ZuQmlCompanionProcess::setRestartLimit(int nMaxRestarts)
{
    if (nMaxRestarts == restartLimit())
        return;
    // The companion takes both numbers together, so the other one is read back and passed along:
    // with 3 restarts in 60 s, a new limit of 5 passes (5, 60).
    m_pCompanion->setRestartPolicy(nMaxRestarts, restartWindow());
    Q_EMIT restartPolicyChanged();
}

int ZuQmlCompanionProcess::restartWindow() const
{
    return m_pCompanion->restartWindow();
}

void ZuQmlCompanionProcess::setRestartWindow(int nSecs)
{
    if (nSecs == restartWindow())
        return;
    m_pCompanion->setRestartPolicy(restartLimit(), nSecs);
    Q_EMIT restartPolicyChanged();
}

int ZuQmlCompanionProcess::stopGracePeriod() const
{
    return m_pCompanion->stopGracePeriod();
}

void ZuQmlCompanionProcess::setStopGracePeriod(int nMsecs)
{
    if (nMsecs == stopGracePeriod())
        return;
    m_pCompanion->setStopGracePeriod(nMsecs);
    Q_EMIT stopGracePeriodChanged();
}

bool ZuQmlCompanionProcess::autoStart() const
{
    return m_bAutoStart;
}

void ZuQmlCompanionProcess::setAutoStart(bool bAutoStart)
{
    if (bAutoStart == m_bAutoStart)
        return;
    m_bAutoStart = bAutoStart;
    Q_EMIT autoStartChanged();
}

bool ZuQmlCompanionProcess::isReady() const
{
    // The value as of the last refresh(), so that it agrees with the change signals; start() and
    // send() ask the companion itself.
    return m_bReady;
}

bool ZuQmlCompanionProcess::isRunning() const
{
    return m_bRunning;
}

bool ZuQmlCompanionProcess::isConnected() const
{
    return m_bConnected;
}

bool ZuQmlCompanionProcess::hasFailure() const
{
    return m_bFailed;
}

ZuQmlCompanionProcess::Failure ZuQmlCompanionProcess::failure() const
{
    return m_nFailure;
}

QString ZuQmlCompanionProcess::failureText() const
{
    return m_strFailureText;
}

int ZuQmlCompanionProcess::processId() const
{
    // Notified through readyChanged, so a binding reads the pid again when ready flips, not when
    // the child is launched.
    return static_cast<int>(m_pCompanion->processId());
}

int ZuQmlCompanionProcess::port() const
{
    return m_pCompanion->port();
}

QString ZuQmlCompanionProcess::socketPath() const
{
    return m_pCompanion->socketPath();
}

void ZuQmlCompanionProcess::start()
{
    // m_nFailure keeps its old kind; only hasFailure tells whether it still counts.
    if (m_bFailed) {
        m_bFailed = false;
        m_strFailureText.clear();
        Q_EMIT failureChanged();
    }
    // ZuCompanionProcess::start() would wait for a running child in place;
    // stopping it first lets the engine's thread go on meanwhile.
    if (m_pCompanion->isRunning()) {
        // Set before stop(), since sgStopped may come from within that call and its handler reads
        // the flag.
        m_bStartWhenStopped = true;
        m_pCompanion->stop();
    } else {
        m_pCompanion->start();
    }
    refresh();
}

void ZuQmlCompanionProcess::stop()
{
    // Cancels a start still waiting for the old child to go; otherwise sgStopped would launch a
    // new one after this stop.
    m_bStartWhenStopped = false;
    m_pCompanion->stop();
    refresh();
}

ZuQmlReply *ZuQmlCompanionProcess::send(const QString &strText, const QJSValue &first,
                                        const QJSValue &second, const QJSValue &third)
{
    // The client always exists; these refusals say more than its own would.
    QString strNoClient;
    // Running is checked first, so a stopped companion is reported as such whichever meeting is
    // set. One that runs without a connection yet passes both checks and is left to the client.
    if (!m_pCompanion->isRunning())
        strNoClient = QStringLiteral("Request refused: the companion is not running");
    else if (m_pCompanion->meeting() == ZuCompanionProcess::HostListens)
        strNoClient = QStringLiteral("Request refused: the HostListens meeting has no request "
                                     "client; CompanionListens, the default, has one");
    return ZuQmlReply::send(this, strNoClient.isEmpty() ? m_pClient.data() : nullptr, strNoClient,
                            strText, first, second, third);
}

// Stores the failure and refreshes the state before failed() goes out, so its handler finds the
// properties up to date. failed() comes last because a handler may call start(), which clears the
// failure again.
void ZuQmlCompanionProcess::slFailure(ZuCompanionProcess::Failure nFailure, const QString &strText)
{
    m_bFailed = true;
    m_nFailure = static_cast<Failure>(nFailure);
    m_strFailureText = strText;
    Q_EMIT failureChanged();
    refresh();
    Q_EMIT failed(m_nFailure, strText);
}

// Stores all three members before the first signal, so a handler sees one consistent state and a
// refresh() nested in it does not announce the same change twice. When connected and ready turn
// true together, connectedChanged comes first, and isReady() already returns true in its handler.
void ZuQmlCompanionProcess::refresh()
{
    bindClient();
    const bool bReady = m_pCompanion->isReady();
    const bool bRunning = m_pCompanion->isRunning();
    const bool bConnected = m_pClient && m_pClient->isConnected();
    const bool bReadyChanged = bReady != m_bReady;
    const bool bRunningChanged = bRunning != m_bRunning;
    const bool bConnectedChanged = bConnected != m_bConnected;
    m_bReady = bReady;
    m_bRunning = bRunning;
    m_bConnected = bConnected;
    if (bRunningChanged)
        Q_EMIT runningChanged();
    if (bConnectedChanged)
        Q_EMIT connectedChanged();
    if (bReadyChanged)
        Q_EMIT readyChanged();
}

// The companion's client is the same object for the companion's whole life;
// bound once, and checked again on each refresh.
void ZuQmlCompanionProcess::bindClient()
{
    ZuSocketClient *const pClient = m_pCompanion->client();
    // Connecting the same client again would run refresh() twice for each of its signals.
    if (pClient == m_pClient)
        return;
    if (m_pClient)
        disconnect(m_pClient, nullptr, this, nullptr);
    m_pClient = pClient;
    if (!pClient)
        return;
    connect(pClient, &ZuSocketClient::sgConnected, this, &ZuQmlCompanionProcess::refresh);
    connect(pClient, &ZuSocketClient::sgDisconnected, this, &ZuQmlCompanionProcess::refresh);
}
