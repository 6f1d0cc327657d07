// SPDX-License-Identifier: MIT
#include "ZuTetheredProcess.h"

#if defined(Q_OS_UNIX)
#  include <csignal>
#  include <unistd.h>
#endif
#if defined(Q_OS_LINUX)
#  include <sys/prctl.h>
#endif

namespace {

#if defined(Q_OS_LINUX)
pid_t g_nHostPid = 0;
#endif

// Runs in the child between fork and exec: only async-signal-safe calls.
void tetherChild()
{
#if defined(Q_OS_UNIX)
    // Its own group, so that stopping it reaches what it started.
    ::setpgid(0, 0);
#endif
#if defined(Q_OS_LINUX)
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The host may have died between fork and prctl; then nobody would send the signal.
    if (::getppid() != g_nHostPid)
        ::_exit(127);
#endif
}

} // namespace

ZuTetheredProcess::ZuTetheredProcess(QObject *parent)
    : QProcess(parent)
{
#if defined(Q_OS_LINUX)
    g_nHostPid = ::getpid();
#endif
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    setChildProcessModifier(&tetherChild);
#endif
    connect(this, &QProcess::started, this, [this] { m_nGroup = processId(); });
}

ZuTetheredProcess::~ZuTetheredProcess() = default;

void ZuTetheredProcess::terminateGroup()
{
#if defined(Q_OS_UNIX)
    signalGroup(SIGTERM);
#else
    terminate();
#endif
}

void ZuTetheredProcess::killGroup()
{
#if defined(Q_OS_UNIX)
    signalGroup(SIGKILL);
#else
    kill();
#endif
}

void ZuTetheredProcess::signalGroup(int nSignal)
{
#if defined(Q_OS_UNIX)
    // The group's number stays taken while it has members, so it names no
    // other process; once it is empty the call fails harmlessly.
    if (m_nGroup > 0 && ::kill(-pid_t(m_nGroup), nSignal) == 0)
        return;
    const qint64 nPid = processId();
    if (nPid > 0)
        ::kill(pid_t(nPid), nSignal);
#else
    Q_UNUSED(nSignal)
#endif
}

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
void ZuTetheredProcess::setupChildProcess()
{
    tetherChild();
}
#endif
