// SPDX-License-Identifier: MIT
#include "ZuTetheredProcess.h"

#if defined(Q_OS_LINUX)
#  include <csignal>
#  include <sys/prctl.h>
#  include <unistd.h>
#endif

namespace {

#if defined(Q_OS_LINUX)
pid_t g_nHostPid = 0;
#endif

// Runs in the child between fork and exec: only async-signal-safe calls.
void tetherChild()
{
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
}

ZuTetheredProcess::~ZuTetheredProcess() = default;

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
void ZuTetheredProcess::setupChildProcess()
{
    tetherChild();
}
#endif
