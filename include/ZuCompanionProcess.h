// SPDX-License-Identifier: MIT
#ifndef ZUCOMPANIONPROCESS_H
#define ZUCOMPANIONPROCESS_H

#include "ZuSocketExport.h"

#include <QtCore/QObject>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

class ZuCompanionProcessPrivate;
class ZuSocketClient;
class ZuSocketServer;

/// Starts a companion as a child process, hands it the endpoint to meet on
/// and owns the ZuSocketClient (by default) or the ZuSocketServer that talks
/// to it; both exist from construction, so signals can be connected before
/// start(). Restarts
/// it by a policy, forwards its standard error to the log and stops it
/// (channel first, then a grace period, terminate, kill). Use it from the
/// thread that created it, which must run a Qt event loop.
///
/// \code
/// ZuCompanionProcess companion; // the child dies with it
/// companion.setProgram(QStringLiteral("python3"));
/// companion.setArguments({QStringLiteral("example_echo.py")});
/// companion.setMeeting(ZuCompanionProcess::CompanionListens); // requests with replies
/// QObject::connect(&companion, &ZuCompanionProcess::sgReady, [&companion] {
///     companion.client()->send(QStringLiteral("hello"), &companion, [](const QVariant &value) {
///         std::printf("%s\n", qPrintable(value.toMap().value(QStringLiteral("echo")).toString()));
///     });
/// });
/// companion.start(); // sgFailure says why, when the child cannot be started
/// \endcode
///
/// On Unix the child leads a process group of its own, and stop() and the
/// destructor end the whole group: what the child started goes with it,
/// unless it left the group (setsid(), setpgid()). On Linux the kernel kills
/// the child when the creating thread ends, the host's crash or SIGKILL
/// included, so that the child cannot outlive the host; that signal reaches
/// the child alone. Its descendants then live on unless they end by
/// themselves: on their own PR_SET_PDEATHSIG, or on end of file from the
/// channel or a pipe they share with the child.
class ZUSOCKET_EXPORT ZuCompanionProcess : public QObject
{
    Q_OBJECT

public:
    /// Who listens, and who connects.
    enum Meeting {
        /// Set with setMeeting(HostListens): the host listens, on a fresh
        /// local socket or on 127.0.0.1 port 0, and passes
        /// ZUSOCKET_SOCKET=\<path\> or ZUSOCKET_PORT=\<port\>, with
        /// ZUSOCKET_ROLE=connect, to the child, which connects (server role).
        /// On Linux a connection from any process other than the child or
        /// one of its descendants is refused and logged at level 2.
        HostListens,
        /// The default: the child gets ZUSOCKET_SOCKET=<a fresh path> or
        /// ZUSOCKET_PORT=0, with ZUSOCKET_ROLE=listen, and prints
        /// {"listening":"<path>"} or {"listening":PORT} on standard output;
        /// the host's ZuSocketClient then connects to it (request role). On
        /// Linux the connection is admitted only when the listener it reached
        /// belongs to the child or one of its descendants (else ForeignEndpoint).
        CompanionListens
    };
    Q_ENUM(Meeting)

    /// What the channel runs on.
    enum Transport {
        LocalSocket, ///< a local (Unix-domain) socket with a fresh name, user-only (the default)
        Tcp          ///< 127.0.0.1, on a port the listening side picks
    };
    Q_ENUM(Transport)

    /// What went wrong, as sgFailure reports it.
    enum Failure {
        DidNotStart,         ///< the program could not be started (missing, not executable)
        ExitedWithCode,      ///< the child exited by itself; the text carries the code
        Crashed,             ///< the child was ended by a signal it did not expect
        StartTimeout,        ///< no channel within startTimeout(); the child was stopped
        RestartLimitReached, ///< too many restarts within the window; stopped for good
        /// The child announced an endpoint where a process outside its tree
        /// listens (CompanionListens, Linux); not connected, and the child
        /// is stopped as after StartTimeout.
        ForeignEndpoint
    };
    Q_ENUM(Failure)

    /// Nothing runs until start(); the creating thread becomes the owner thread.
    /// \param parent the QObject parent
    explicit ZuCompanionProcess(QObject *parent = nullptr);
    /// Stops the child as stop() does, but waiting in place: at most
    /// stopGracePeriod() plus two bounded waits for terminate() and kill().
    ~ZuCompanionProcess() override;

    /// The program to run, found as QProcess finds it. Owner thread; takes
    /// effect from the next start or restart.
    /// \param strProgram path or name of the executable
    void setProgram(const QString &strProgram);
    /// The program to run.
    /// \return the program as set
    QString program() const;
    /// The child's arguments. Owner thread; from the next start or restart.
    /// \param listArguments arguments passed as given, without a shell
    void setArguments(const QStringList &listArguments);
    /// The child's arguments.
    /// \return the arguments as set
    QStringList arguments() const;
    /// The child's working directory; empty (the default) keeps the host's.
    /// Owner thread; from the next start or restart.
    /// \param strDirectory the directory
    void setWorkingDirectory(const QString &strDirectory);
    /// The child's working directory.
    /// \return the directory, empty for the host's
    QString workingDirectory() const;
    /// Variables added to the host's environment for the child; the
    /// ZUSOCKET_ variables of the meeting are set last and win. Owner thread;
    /// from the next start or restart.
    /// \param environment the extra variables
    void setEnvironment(const QProcessEnvironment &environment);
    /// The extra variables.
    /// \return the variables as set
    QProcessEnvironment environment() const;

    /// Chooses who listens (CompanionListens by default). Owner thread; from
    /// the next start().
    /// \param nMeeting the way to meet
    void setMeeting(Meeting nMeeting);
    /// The way to meet.
    /// \return the meeting as set
    Meeting meeting() const;
    /// Chooses what the channel runs on (LocalSocket by default). Owner
    /// thread; from the next start().
    /// \param nTransport the transport
    void setTransport(Transport nTransport);
    /// What the channel runs on.
    /// \return the transport as set
    Transport transport() const;
    /// How long a started child has to bring the channel up (default 10000
    /// ms); then StartTimeout, the child is stopped and the restart policy
    /// decides. Values below 1 are taken as 1. Owner thread.
    /// \param nMsecs the bound in milliseconds
    void setStartTimeout(int nMsecs);
    /// The start timeout.
    /// \return the bound in milliseconds
    int startTimeout() const;
    /// Restarts a child that ended or failed to meet, after 100 ms, doubling up
    /// to 5 s; a channel that was up resets the delay. When a restart would be
    /// the (nMaxRestarts + 1)-th within nWindowSecs seconds, RestartLimitReached
    /// is reported and nothing is started again. nMaxRestarts 0 (the default)
    /// turns restarting off. Owner thread.
    /// \param nMaxRestarts most restarts within the window, 0 for none
    /// \param nWindowSecs the window in seconds (at least 1)
    void setRestartPolicy(int nMaxRestarts, int nWindowSecs);
    /// The most restarts within the window, 0 when restarting is off.
    /// \return the limit
    int maxRestarts() const;
    /// The restart window.
    /// \return the window in seconds
    int restartWindow() const;
    /// How long stop() waits for the child to leave by itself once its channel
    /// is closed (default 2000 ms); terminate() and kill() then get 2000 ms
    /// each. Owner thread.
    /// \param nMsecs the grace period in milliseconds
    void setStopGracePeriod(int nMsecs);
    /// The grace period of stop().
    /// \return the period in milliseconds
    int stopGracePeriod() const;

    /// Starts the child (a child still running is stopped first, waiting in
    /// place) and resets the restart count. Owner thread; failures come as
    /// sgFailure, success as sgReady.
    void start();
    /// Closes the channel, then ends the child: a child that leaves when its
    /// channel closes is gone in milliseconds, and sgStopped follows at once;
    /// one that stays gets stopGracePeriod() to exit by itself, then SIGTERM, then SIGKILL, each sent to its whole
    /// process group on Unix (terminate() and kill() elsewhere); once the
    /// child is gone, whatever is left of its group is killed. Returns at
    /// once; sgStopped follows once the child is gone. No restart follows.
    /// Owner thread.
    void stop();
    /// Whether the channel is up: handshake done, and not lost since.
    /// \return true between sgReady and the channel's loss or stop()
    bool isReady() const;
    /// Whether a child runs or a restart is pending.
    /// \return false before start(), after stop() and after a failure without restart
    bool isRunning() const;
    /// The child's process id.
    /// \return the pid, 0 while no child runs
    qint64 processId() const;
    /// The client that talks to a CompanionListens child: made with this
    /// object and the same for its whole life, across runs and restarts, so
    /// that its signals can be connected before start(). Send from sgReady on:
    /// a request made while the channel is not up is refused at once (-1, or
    /// RequestRefused with a text that says so); in the HostListens meeting
    /// every request is refused so, the text naming setMeeting(CompanionListens).
    /// Owner thread.
    /// \return the client, never null
    ZuSocketClient *client() const;
    /// The server that a HostListens child connects to: made with this object
    /// and the same for its whole life. It listens only while a HostListens run
    /// is under way; otherwise (and in the CompanionListens meeting) it does
    /// not listen, serverPort() is 0 and request() sends nothing. Send to
    /// clientIndex() from sgReady on; before it there is no index and nothing
    /// is queued. Owner thread.
    /// \return the server, never null
    ZuSocketServer *server() const;
    /// The server's index of the child's connection (HostListens).
    /// \return the index, -1 while the channel is not up
    int clientIndex() const;
    /// The port of a Tcp channel on 127.0.0.1: the host's (HostListens) or
    /// the one the companion announced (CompanionListens).
    /// \return the port, 0 while unknown or on a local socket
    quint16 port() const;
    /// The path of a LocalSocket channel, the one handed to the child.
    /// \return the path, empty before start() or on TCP
    QString socketPath() const;

Q_SIGNALS:
    /// The channel is up: the handshake is done; requests may go out.
    void sgReady();
    /// The channel was lost while the child was meant to run; the restart
    /// policy decides what follows (a lost client connection of a child still
    /// running is reconnected when restarting is on).
    void sgChannelLost();
    /// Something went wrong; also logged at level 1 under "ZUSOCKET.COMPANION".
    /// \param nFailure the kind
    /// \param strText what happened, for a person, naming the program
    void sgFailure(ZuCompanionProcess::Failure nFailure, const QString &strText);
    /// One line of the child's standard error, without its line break, as it
    /// came. A line longer than 64 KiB comes in pieces of that size. Also
    /// logged at level 1 under "ZUSOCKET.COMPANION" as "<program>: <line>",
    /// escaped as the wire trace is (controls, C1 and bidirectional format
    /// characters as a backslash, x and two hex digits), cut after 4 KiB, and at most 5 lines a second,
    /// the rest counted in a "... N more" line.
    /// \param strLine the line
    void sgErrorLine(const QString &strLine);
    /// One line of the child's standard output other than its announcement.
    /// \param strLine the line, without its line break
    void sgOutputLine(const QString &strLine);
    /// The child is gone for good: after stop(), or after a failure that no
    /// restart follows.
    void sgStopped();

private:
    Q_DECLARE_PRIVATE_D(m_pPrivate, ZuCompanionProcess)
    // Everything the class keeps, so that it can grow without changing its size.
    const std::unique_ptr<ZuCompanionProcessPrivate> m_pPrivate;
};

#endif // ZUCOMPANIONPROCESS_H
