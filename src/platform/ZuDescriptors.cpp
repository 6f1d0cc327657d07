// SPDX-License-Identifier: MIT
#include "ZuDescriptors.h"

#include "ZuMutexLocker.h"

#include <QtCore/QMutex>
#include <QtCore/qglobal.h>

#include <chrono>

#if defined(Q_OS_LINUX)
#  include <dirent.h>
#  include <sys/resource.h>
#endif

namespace ZuDescriptors {

namespace {

#if defined(Q_OS_LINUX)
// A count of the open descriptors is at most this old before it is taken
// again, so descriptors the host opens meanwhile are seen soon.
constexpr std::chrono::milliseconds kRecountAfter(100);
// Room beyond the host's reserve below which every check counts again: what
// the host may open unseen between two counts.
constexpr long kUnseenMargin = 64;

// Reading /proc/self/fd costs time in proportion to the descriptors open, so
// it is read when the estimate comes near the limit or has grown old.
struct Ledger {
    QMutex mutex;
    long nPromised = 0;  // promised to workers that have not opened them yet
    long nEstimate = -1; // open at the last count, plus what was promised or opened since
    std::chrono::steady_clock::time_point counted;
};

Ledger &ledger()
{
    static Ledger s_ledger;
    return s_ledger;
}

// -1 when even the directory cannot be opened.
long countOpen()
{
    DIR *pDir = opendir("/proc/self/fd");
    if (!pDir)
        return -1;
    long nOpen = -1; // the directory's own descriptor is listed too
    while (const dirent *pEntry = readdir(pDir)) {
        if (pEntry->d_name[0] != '.')
            ++nOpen;
    }
    closedir(pDir);
    return nOpen;
}
#endif

} // namespace

bool reserve(int nNeeded, int nJustOpened)
{
#if defined(Q_OS_LINUX)
    rlimit limit{};
    const bool bLimited = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
    Ledger &state = ledger();
    ZuMutexLocker locker(&state.mutex);
    if (state.nEstimate >= 0)
        state.nEstimate += nJustOpened;
    if (bLimited) {
        const long nLimit = long(limit.rlim_cur);
        const auto now = std::chrono::steady_clock::now();
        if (state.nEstimate < 0 || now - state.counted >= kRecountAfter
            || state.nEstimate + nNeeded + kHostReserve + kUnseenMargin > nLimit) {
            const long nOpen = countOpen();
            if (nOpen < 0)
                return false; // not even one descriptor to look with
            // Promised descriptors are not open yet, so the count misses them.
            state.nEstimate = nOpen + state.nPromised;
            state.counted = now;
            if (state.nEstimate + nNeeded + kHostReserve > nLimit)
                return false;
        }
    }
    state.nPromised += nNeeded;
    if (state.nEstimate >= 0)
        state.nEstimate += nNeeded;
    return true;
#else
    Q_UNUSED(nNeeded);
    Q_UNUSED(nJustOpened);
    return true;
#endif
}

void fulfil(int nOpened)
{
#if defined(Q_OS_LINUX)
    Ledger &state = ledger();
    ZuMutexLocker locker(&state.mutex);
    state.nPromised -= nOpened;
#else
    Q_UNUSED(nOpened);
#endif
}

} // namespace ZuDescriptors
