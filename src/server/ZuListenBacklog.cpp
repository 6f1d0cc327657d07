// SPDX-License-Identifier: MIT
#include "ZuListenBacklog.h"

#include <QtCore/QFile>

#if defined(Q_OS_WIN)
#  include <winsock2.h>
#else
#  include <sys/socket.h>
#endif

int zuLongestListenBacklog()
{
#if defined(Q_OS_LINUX)
    // Linux silently caps any listen backlog at this setting, so a larger request would gain
    // nothing.
    QFile file(QStringLiteral("/proc/sys/net/core/somaxconn"));
    if (file.open(QIODevice::ReadOnly)) {
        bool bOk = false;
        const int nBacklog = file.readAll().trimmed().toInt(&bOk);
        if (bOk && nBacklog > 0)
            return nBacklog;
    }
#endif
    // Also the fallback when the file cannot be read or holds no positive integer.
    return SOMAXCONN;
}
