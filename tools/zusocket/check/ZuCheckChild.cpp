// SPDX-License-Identifier: MIT
#include "ZuCheckChild.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#if defined(Q_OS_UNIX)
#  include <signal.h>
#  include <unistd.h>
#endif

namespace {

// How long each of SIGTERM and SIGKILL is given to end the child.
constexpr int kStopStepMs = 2000;

#if defined(Q_OS_UNIX) && QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
// Qt 5 sets a child up through this virtual; Qt 6 through a modifier.
class ZuGroupProcess : public QProcess
{
protected:
    // Makes the child the leader of a new process group whose id is its own pid. stop can then
    // signal the child and its descendants there without reaching the checker's own group.
    void setupChildProcess() override { ::setpgid(0, 0); }
};
#else
using ZuGroupProcess = QProcess;
#endif

QString runtimeFolder()
{
    const QString strRuntime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // An unset or empty variable, or one naming a folder that does not exist, falls back to the
    // temporary folder.
    return strRuntime.isEmpty() || !QDir(strRuntime).exists() ? QDir::tempPath() : strRuntime;
}

} // namespace

ZuCheckChild::ZuCheckChild() = default;

ZuCheckChild::~ZuCheckChild()
{
    // Ends the whole group while m_pProcess still exists; the destructor of QProcess would kill
    // only the child itself.
    stop();
}

// listProgram holds the program and then its arguments and must not be empty. nMs bounds the
// launch and the wait for the announcement separately, so a call can take about twice that long.
bool ZuCheckChild::start(const QStringList &listProgram, bool bTcp, int nMs, QString &strError)
{
    m_bTcp = bTcp;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZUSOCKET_ROLE"), QStringLiteral("listen"));
    // Values inherited from the checker's own environment are dropped, so the child sees only the
    // one that is set below.
    environment.remove(QStringLiteral("ZUSOCKET_PORT"));
    environment.remove(QStringLiteral("ZUSOCKET_SOCKET"));
    if (bTcp) {
        // Port 0 lets the system choose a free port; the real number is learned from the
        // announcement.
        environment.insert(QStringLiteral("ZUSOCKET_PORT"), QStringLiteral("0"));
    } else {
        // A folder only this user can enter, so nobody can be listening at the path first.
        m_pDirectory = std::make_unique<QTemporaryDir>(runtimeFolder()
                                                       + QStringLiteral("/zusocket-check-XXXXXX"));
        if (!m_pDirectory->isValid()) {
            strError = QStringLiteral("cannot make a folder for the companion's socket: %1")
                               .arg(m_pDirectory->errorString());
            return false;
        }
        m_endpoint.strSocket = m_pDirectory->filePath(QStringLiteral("companion.sock"));
        environment.insert(QStringLiteral("ZUSOCKET_SOCKET"), m_endpoint.strSocket);
    }

    m_pProcess = std::make_unique<ZuGroupProcess>();
#if defined(Q_OS_UNIX) && QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    m_pProcess->setChildProcessModifier([] { ::setpgid(0, 0); });
#endif
    m_pProcess->setProcessEnvironment(environment);
    // The child's errors go straight to the checker's standard error, while its standard output
    // stays a pipe for readLines.
    m_pProcess->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_pProcess->setProgram(listProgram.constFirst());
    m_pProcess->setArguments(listProgram.mid(1));
    m_pProcess->start(QIODevice::ReadOnly);
    if (!m_pProcess->waitForStarted(nMs)) {
        strError = QStringLiteral("cannot start %1: %2")
                           .arg(listProgram.constFirst(), m_pProcess->errorString());
        // With no process object, readLines, waitForExit and stop all treat this as having no
        // child.
        m_pProcess.reset();
        return false;
    }
    // Kept apart because processId() returns 0 once the child has ended, and stop still needs the
    // group for what the child left running.
    m_nGroup = m_pProcess->processId();

    const QDeadlineTimer deadline(nMs);
    // The count is tested before the state, so a child that announces and ends at once still
    // counts as started; its exit is left for later checks to notice.
    while (m_nAnnouncements == 0) {
        if (m_pProcess->state() == QProcess::NotRunning) {
            strError = QStringLiteral("%1 ended (exit status %2) without announcing where it "
                                      "listens")
                               .arg(listProgram.constFirst())
                               .arg(exitCode());
            stop();
            return false;
        }
        if (deadline.hasExpired()) {
            strError = QStringLiteral("%1 did not print {\"listening\":%2} within %3 ms")
                               .arg(listProgram.constFirst(),
                                    bTcp ? QStringLiteral("PORT")
                                         : QStringLiteral("\"%1\"").arg(m_endpoint.strSocket))
                               .arg(nMs);
            stop();
            return false;
        }
        // Waits no longer than the time left, so a child that keeps printing other lines cannot
        // stretch the deadline.
        m_pProcess->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        readLines();
    }
    return true;
}

void ZuCheckChild::readLines()
{
    if (!m_pProcess)
        return;
    // Without an event loop the pipe is read only inside a wait: take what is there now.
    while (m_pProcess->state() == QProcess::Running && m_pProcess->waitForReadyRead(0)) {
    }
    // A line may arrive in pieces: the part after the last newline stays in m_baPartial until the
    // rest comes.
    m_baPartial += m_pProcess->readAllStandardOutput();
    int nEnd = 0;
    while ((nEnd = m_baPartial.indexOf('\n')) >= 0) {
        const QByteArray baLine = m_baPartial.left(nEnd);
        m_baPartial.remove(0, nEnd + 1);
        // Other lines are kept only while no announcement has come; later ones are read and
        // dropped.
        if (isAnnouncement(baLine))
            ++m_nAnnouncements;
        else if (m_nAnnouncements == 0)
            m_listBefore.append(baLine);
    }
}

bool ZuCheckChild::isAnnouncement(const QByteArray &baLine)
{
    // Text that is not JSON gives an empty object, so it counts as an ordinary line and not as an
    // error.
    const QJsonObject object = QJsonDocument::fromJson(baLine).object();
    if (!object.contains(QStringLiteral("listening")))
        return false;
    const QJsonValue where = object.value(QStringLiteral("listening"));
    // The path must match exactly the one passed in ZUSOCKET_SOCKET; another spelling of the same
    // path is refused.
    if (!m_bTcp)
        return where.toString() == m_endpoint.strSocket;
    // A value that is not a number, such as "8080" in quotes, gives the default 0 and is refused
    // below.
    const int nPort = where.toInt(0);
    if (nPort <= 0 || nPort > 65535)
        return false;
    // readLines raises the count only after this returns, so 0 means the first announcement. A
    // later one cannot change the port in use.
    if (m_nAnnouncements == 0)
        m_endpoint.nPort = quint16(nPort);
    return true;
}

QString ZuCheckChild::announcementFault()
{
    // Takes in what was printed since start returned, so a second announcement that came later is
    // seen too. An empty result means no fault.
    readLines();
    QStringList listFaults;
    if (!m_listBefore.isEmpty())
        listFaults.append(QStringLiteral("%1 other line(s) came before the announcement, the "
                                         "first \"%2\": print the announcement first")
                                  .arg(m_listBefore.size())
                                  .arg(QString::fromUtf8(m_listBefore.constFirst().left(200))));
    if (m_nAnnouncements > 1)
        listFaults.append(QStringLiteral("%1 announcement lines came: print it once, a host "
                                         "reads only the first")
                                  .arg(m_nAnnouncements));
    return listFaults.join(QStringLiteral("; "));
}

bool ZuCheckChild::waitForExit(int nMs)
{
    if (!m_pProcess)
        return true;
    if (m_pProcess->state() != QProcess::NotRunning)
        m_pProcess->waitForFinished(nMs);
    // Collects what the child wrote just before it ended, which is still in the pipe's buffer.
    readLines();
    return m_pProcess->state() == QProcess::NotRunning;
}

// Returns -1 without a child and for one ended by a crash or signal. The code means something only
// once the child has ended, so wait for that first.
int ZuCheckChild::exitCode() const
{
    if (!m_pProcess || m_pProcess->exitStatus() != QProcess::NormalExit)
        return -1;
    return m_pProcess->exitCode();
}

void ZuCheckChild::stop()
{
    if (!m_pProcess)
        return;
#if defined(Q_OS_UNIX)
    const pid_t nGroup = pid_t(m_nGroup);
    if (m_pProcess->state() != QProcess::NotRunning) {
        ::kill(-nGroup, SIGTERM);
        // SIGTERM leaves the child time to clean up; SIGKILL follows only if it is still there
        // after kStopStepMs, so this takes about four seconds at most.
        if (!m_pProcess->waitForFinished(kStopStepMs)) {
            ::kill(-nGroup, SIGKILL);
            m_pProcess->waitForFinished(kStopStepMs);
        }
    }
    // What the child started and left in its group goes with it.
    if (nGroup > 0)
        ::kill(-nGroup, SIGKILL);
#else
    // There is no process group here, so only the child itself is ended.
    if (m_pProcess->state() != QProcess::NotRunning) {
        m_pProcess->terminate();
        if (!m_pProcess->waitForFinished(kStopStepMs)) {
            m_pProcess->kill();
            m_pProcess->waitForFinished(kStopStepMs);
        }
    }
#endif
    // Makes a second stop, such as the destructor's after a failed start, skip the group signal:
    // the old id may belong to other processes by then, and kill with 0 would reach the checker's
    // own group.
    m_nGroup = 0;
}
