// SPDX-License-Identifier: MIT
#ifndef ZUQMLCOMPANIONPROCESS_H
#define ZUQMLCOMPANIONPROCESS_H

#include "ZuQmlReply.h"

#include <ZuCompanionProcess.h>

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>
#include <QtQml/QJSValue>
#include <QtQml/QQmlParserStatus>
#include <QtQml/qqml.h>

class ZuSocketClient;

/// The supervised companion as QML sees it: the CompanionProcess type. It
/// wraps a ZuCompanionProcess, shows its state as properties with change
/// signals and sends requests through its client with JavaScript callbacks.
/// It starts by itself once its properties are set (unless autoStart is
/// false). Its members run in the QML engine's thread and never wait: when it
/// is destroyed with a child running, the child is stopped in the background.
class ZuQmlCompanionProcess : public QObject, public QQmlParserStatus
{
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QString program READ program WRITE setProgram NOTIFY programChanged)
    Q_PROPERTY(QStringList arguments READ arguments WRITE setArguments NOTIFY argumentsChanged)
    Q_PROPERTY(QString workingDirectory READ workingDirectory WRITE setWorkingDirectory NOTIFY
                       workingDirectoryChanged)
    Q_PROPERTY(
            QVariantMap environment READ environment WRITE setEnvironment NOTIFY environmentChanged)
    Q_PROPERTY(Meeting meeting READ meeting WRITE setMeeting NOTIFY meetingChanged)
    Q_PROPERTY(Transport transport READ transport WRITE setTransport NOTIFY transportChanged)
    Q_PROPERTY(int startTimeout READ startTimeout WRITE setStartTimeout NOTIFY startTimeoutChanged)
    Q_PROPERTY(int restartLimit READ restartLimit WRITE setRestartLimit NOTIFY restartPolicyChanged)
    Q_PROPERTY(
            int restartWindow READ restartWindow WRITE setRestartWindow NOTIFY restartPolicyChanged)
    Q_PROPERTY(int stopGracePeriod READ stopGracePeriod WRITE setStopGracePeriod NOTIFY
                       stopGracePeriodChanged)
    Q_PROPERTY(bool autoStart READ autoStart WRITE setAutoStart NOTIFY autoStartChanged)
    Q_PROPERTY(bool ready READ isReady NOTIFY readyChanged)
    Q_PROPERTY(bool running READ isRunning NOTIFY runningChanged)
    Q_PROPERTY(bool connected READ isConnected NOTIFY connectedChanged)
    Q_PROPERTY(bool hasFailure READ hasFailure NOTIFY failureChanged)
    Q_PROPERTY(Failure failure READ failure NOTIFY failureChanged)
    Q_PROPERTY(QString failureText READ failureText NOTIFY failureChanged)
    Q_PROPERTY(int processId READ processId NOTIFY readyChanged)
    Q_PROPERTY(int port READ port NOTIFY readyChanged)
    Q_PROPERTY(QString socketPath READ socketPath NOTIFY readyChanged)
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    QML_NAMED_ELEMENT(CompanionProcess)
#endif

public:
    /// Who listens: as ZuCompanionProcess::Meeting.
    enum Meeting {
        HostListens = ZuCompanionProcess::HostListens,
        CompanionListens = ZuCompanionProcess::CompanionListens
    };
    Q_ENUM(Meeting)
    /// What the channel runs on: as ZuCompanionProcess::Transport.
    enum Transport { LocalSocket = ZuCompanionProcess::LocalSocket, Tcp = ZuCompanionProcess::Tcp };
    Q_ENUM(Transport)
    /// What went wrong: as ZuCompanionProcess::Failure.
    enum Failure {
        DidNotStart = ZuCompanionProcess::DidNotStart,
        ExitedWithCode = ZuCompanionProcess::ExitedWithCode,
        Crashed = ZuCompanionProcess::Crashed,
        StartTimeout = ZuCompanionProcess::StartTimeout,
        RestartLimitReached = ZuCompanionProcess::RestartLimitReached
    };
    Q_ENUM(Failure)

    /// Nothing starts before the component is complete.
    /// \param parent the QObject parent
    explicit ZuQmlCompanionProcess(QObject *parent = nullptr);
    /// Drops pending requests without calling back and stops the child
    /// without waiting here.
    ~ZuQmlCompanionProcess() override;

    void classBegin() override;
    void componentComplete() override;

    QString program() const;
    void setProgram(const QString &strProgram);
    QStringList arguments() const;
    void setArguments(const QStringList &listArguments);
    QString workingDirectory() const;
    void setWorkingDirectory(const QString &strDirectory);
    QVariantMap environment() const;
    void setEnvironment(const QVariantMap &mapEnvironment);
    Meeting meeting() const;
    void setMeeting(Meeting nMeeting);
    Transport transport() const;
    void setTransport(Transport nTransport);
    int startTimeout() const;
    void setStartTimeout(int nMsecs);
    int restartLimit() const;
    void setRestartLimit(int nMaxRestarts);
    int restartWindow() const;
    void setRestartWindow(int nSecs);
    int stopGracePeriod() const;
    void setStopGracePeriod(int nMsecs);
    bool autoStart() const;
    void setAutoStart(bool bAutoStart);

    bool isReady() const;
    bool isRunning() const;
    bool isConnected() const;
    bool hasFailure() const;
    Failure failure() const;
    QString failureText() const;
    int processId() const;
    int port() const;
    QString socketPath() const;

    /// Starts the child; a running one is stopped first (stopped() follows)
    /// without waiting here. Clears the failure.
    Q_INVOKABLE void start();
    /// Stops the child; stopped() follows once it is gone.
    Q_INVOKABLE void stop();
    /// Sends a request: send(text[, deadline], onValue[, onFailure]).
    /// onValue gets the answer as a JavaScript value, onFailure the
    /// Reply.Failure kind and a text; either runs in this thread, never after
    /// this object is gone.
    /// \return the pending Reply
    Q_INVOKABLE ZuQmlReply *send(const QString &strText, const QJSValue &first = QJSValue(),
                                 const QJSValue &second = QJSValue(),
                                 const QJSValue &third = QJSValue());

Q_SIGNALS:
    void programChanged();
    void argumentsChanged();
    void workingDirectoryChanged();
    void environmentChanged();
    void meetingChanged();
    void transportChanged();
    void startTimeoutChanged();
    void restartPolicyChanged();
    void stopGracePeriodChanged();
    void autoStartChanged();
    void readyChanged();
    void runningChanged();
    void connectedChanged();
    void failureChanged();
    /// The channel was lost while the child was meant to run.
    void channelLost();
    /// Something went wrong; hasFailure, failure and failureText say the same.
    void failed(ZuQmlCompanionProcess::Failure kind, const QString &text);
    /// The child is gone for good.
    void stopped();
    /// A line of the child's standard error.
    void errorLine(const QString &line);
    /// A line of the child's standard output.
    void outputLine(const QString &line);

private:
    void slFailure(ZuCompanionProcess::Failure nFailure, const QString &strText);
    void refresh();
    void bindClient();

    ZuCompanionProcess *m_pCompanion;
    QPointer<ZuSocketClient> m_pClient;
    QVariantMap m_mapEnvironment;
    Failure m_nFailure = DidNotStart;
    QString m_strFailureText;
    bool m_bFailed = false;
    bool m_bAutoStart = true;
    // start() came while a child ran: it starts once that one is gone.
    bool m_bStartWhenStopped = false;
    bool m_bComplete = false;
    bool m_bReady = false;
    bool m_bRunning = false;
    bool m_bConnected = false;
};

#endif // ZUQMLCOMPANIONPROCESS_H
