#include "ZuDescriptors.h"

#include <QtCore/qglobal.h>

#if defined(Q_OS_LINUX)
#  include <dirent.h>
#  include <sys/resource.h>
#endif

namespace ZuDescriptors {

bool haveRoomFor(int nNeeded)
{
#if defined(Q_OS_LINUX)
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return true;
    DIR *pDir = opendir("/proc/self/fd");
    if (!pDir)
        return false; // not even one descriptor to look with
    long nOpen = -1; // the directory's own descriptor is listed too
    while (const dirent *pEntry = readdir(pDir)) {
        if (pEntry->d_name[0] != '.')
            ++nOpen;
    }
    closedir(pDir);
    return nOpen + nNeeded + kHostReserve <= long(limit.rlim_cur);
#else
    Q_UNUSED(nNeeded);
    return true;
#endif
}

} // namespace ZuDescriptors
