// SPDX-License-Identifier: MIT
#include "ZuThreadId.h"

#include <QtCore/qglobal.h>

#if defined(Q_OS_WIN)
#  include <qt_windows.h>
#elif defined(Q_OS_LINUX)
#  include <sys/syscall.h>
#  include <unistd.h>
#else
#  include <QtCore/QThread>
#endif

namespace ZuThreadId {

int current()
{
#if defined(Q_OS_WIN)
    return static_cast<int>(GetCurrentThreadId());
#elif defined(Q_OS_LINUX)
    // The system call rather than gettid(): the C library wrapper is recent.
    // A thread's id never changes, so it is asked for once per thread.
    thread_local const int t_nId = static_cast<int>(syscall(SYS_gettid));
    return t_nId;
#else
    // No numeric kernel id here; Qt's handle is the closest stable substitute.
    return static_cast<int>(reinterpret_cast<quintptr>(QThread::currentThreadId()));
#endif
}

} // namespace ZuThreadId
