// SPDX-License-Identifier: MIT
#include "ZuProcessTree.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>

#if defined(Q_OS_LINUX)
#  include <dirent.h>
#  include <fcntl.h>
#  include <unistd.h>

#  include <cstdio>
#  include <cstdlib>
#  include <cstring>
#endif

namespace {

#if defined(Q_OS_LINUX)

// The pids cannot go round their whole range within this long, so within it
// the kernel's last pid tells how many were handed out since the last look;
// after it the kernel's count of tasks created has to say.
constexpr qint64 kFreshMs = 1000;
// More new pids than this, and the whole table is cheaper to read.
constexpr qint64 kMostNewPids = 4096;

// The first bytes of a small /proc file, NUL-terminated; the length, or -1.
int readSmallFile(const char *pPath, char *pBuffer, int nSize)
{
    const int nFile = ::open(pPath, O_RDONLY | O_CLOEXEC);
    if (nFile < 0)
        return -1;
    const ssize_t nRead = ::read(nFile, pBuffer, size_t(nSize - 1));
    ::close(nFile);
    if (nRead < 0)
        return -1;
    pBuffer[nRead] = '\0';
    return int(nRead);
}

qint64 readNumberFile(const char *pPath)
{
    char aText[32];
    if (readSmallFile(pPath, aText, int(sizeof aText)) <= 0)
        return -1;
    return std::strtoll(aText, nullptr, 10);
}

// The parent named by /proc/<pid>/stat; -1 when the process is gone.
qint64 parentOf(qint64 nPid)
{
    char aPath[48];
    std::snprintf(aPath, sizeof aPath, "/proc/%lld/stat", static_cast<long long>(nPid));
    char aStat[512];
    if (readSmallFile(aPath, aStat, int(sizeof aStat)) <= 0)
        return -1;
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    const char *pClose = std::strrchr(aStat, ')');
    if (!pClose || pClose[1] != ' ' || pClose[2] == '\0' || pClose[3] != ' ')
        return -1;
    return std::strtoll(pClose + 4, nullptr, 10);
}

bool holdsSocket(qint64 nPid, const char *pTarget, size_t nTargetLength)
{
    char aPath[48];
    std::snprintf(aPath, sizeof aPath, "/proc/%lld/fd", static_cast<long long>(nPid));
    DIR *pDir = ::opendir(aPath);
    if (!pDir)
        return false;
    bool bFound = false;
    while (const dirent *pEntry = ::readdir(pDir)) {
        if (pEntry->d_name[0] == '.')
            continue;
        char aLink[64];
        const ssize_t nLength = ::readlinkat(::dirfd(pDir), pEntry->d_name, aLink, sizeof aLink);
        if (nLength == ssize_t(nTargetLength) && std::memcmp(aLink, pTarget, nTargetLength) == 0) {
            bFound = true;
            break;
        }
    }
    ::closedir(pDir);
    return bFound;
}

qint64 lastPid()
{
    return readNumberFile("/proc/sys/kernel/ns_last_pid");
}

// Every task the kernel has created since it started, threads included,
// each of which took a pid; -1 when unknown.
qint64 tasksCreated()
{
    char aStat[16384];
    const int nLength = readSmallFile("/proc/stat", aStat, int(sizeof aStat));
    if (nLength <= 0)
        return -1;
    const char *pLine = std::strstr(aStat, "\nprocesses ");
    return pLine ? std::strtoll(pLine + 11, nullptr, 10) : -1;
}

qint64 pidMax()
{
    static const qint64 s_nPidMax = [] {
        const qint64 nMax = readNumberFile("/proc/sys/kernel/pid_max");
        return nMax > 0 ? nMax : qint64(1) << 22;
    }();
    return s_nPidMax;
}

#endif // Q_OS_LINUX

} // namespace

#if defined(Q_OS_LINUX)

bool ZuProcessTree::isSupported()
{
    return true;
}

ZuProcessTree::ZuProcessTree(qint64 nRoot)
    : m_nRoot(nRoot)
    , m_setMembers{nRoot} // Every descendant has a pid handed out after the root's.
    , m_nLastPid(nRoot)
    , m_nTasksCreated(tasksCreated())
{
    m_clockRefreshed.start();
}

bool ZuProcessTree::contains(qint64 nPid)
{
    if (nPid == m_nRoot)
        return true;
    refresh();
    return m_setMembers.contains(nPid);
}

bool ZuProcessTree::holdsSocket(quint64 nInode)
{
    char aTarget[48];
    const int nLength = std::snprintf(aTarget, sizeof aTarget, "socket:[%llu]",
                                      static_cast<unsigned long long>(nInode));
    if (::holdsSocket(m_nRoot, aTarget, size_t(nLength)))
        return true;
    refresh();
    for (const qint64 nPid : qAsConst(m_setMembers)) {
        if (nPid != m_nRoot && ::holdsSocket(nPid, aTarget, size_t(nLength)))
            return true;
    }
    return false;
}

QList<qint64> ZuProcessTree::members()
{
    refresh();
    QList<qint64> listMembers{m_nRoot};
    for (const qint64 nPid : qAsConst(m_setMembers)) {
        if (nPid != m_nRoot)
            listMembers.append(nPid);
    }
    return listMembers;
}

void ZuProcessTree::refresh()
{
    const qint64 nLast = lastPid();
    const qint64 nMax = pidMax();
    if (nLast <= 0 || nLast >= nMax) {
        readWholeTable();
        return;
    }
    if (m_clockRefreshed.elapsed() > kFreshMs) {
        const qint64 nTasks = tasksCreated();
        const bool bRoundTheRange =
                nTasks < 0 || m_nTasksCreated < 0 || nTasks - m_nTasksCreated >= nMax;
        m_nTasksCreated = nTasks;
        if (bRoundTheRange) {
            readWholeTable();
            return;
        }
    }
    const qint64 nNew = (nLast - m_nLastPid + nMax) % nMax;
    if (nNew > kMostNewPids) {
        readWholeTable();
        return;
    }
    // In the order the kernel handed them out, so that a parent is judged
    // before its children; a pid handed out again is judged afresh.
    for (qint64 nStep = 1; nStep <= nNew; ++nStep) {
        const qint64 nPid = (m_nLastPid + nStep) % nMax;
        if (nPid == m_nRoot || nPid == 0)
            continue;
        const qint64 nParent = parentOf(nPid);
        if (nParent > 0 && m_setMembers.contains(nParent))
            m_setMembers.insert(nPid);
        else
            m_setMembers.remove(nPid);
    }
    m_nLastPid = nLast;
    m_clockRefreshed.start();
}

void ZuProcessTree::readWholeTable()
{
    // Taken first: a process started during the read is read again next time.
    const qint64 nLast = lastPid();
    m_nTasksCreated = tasksCreated();
    QMultiHash<qint64, qint64> hashChildren;
    if (DIR *pDir = ::opendir("/proc")) {
        while (const dirent *pEntry = ::readdir(pDir)) {
            char *pEnd = nullptr;
            const qint64 nPid = std::strtoll(pEntry->d_name, &pEnd, 10);
            if (nPid <= 0 || *pEnd != '\0')
                continue;
            const qint64 nParent = parentOf(nPid);
            if (nParent >= 0)
                hashChildren.insert(nParent, nPid);
        }
        ::closedir(pDir);
    }
    QList<qint64> listTree{m_nRoot};
    // Pids are unique, so the walk meets each process once and ends.
    for (int nAt = 0; nAt < listTree.size(); ++nAt)
        listTree += hashChildren.values(listTree.at(nAt));
    m_setMembers = QSet<qint64>(listTree.cbegin(), listTree.cend());
    m_nLastPid = nLast > 0 ? nLast : m_nRoot;
    m_clockRefreshed.start();
}

#else

bool ZuProcessTree::isSupported()
{
    return false;
}

ZuProcessTree::ZuProcessTree(qint64 nRoot)
    : m_nRoot(nRoot)
    , m_setMembers{nRoot}
    , m_nLastPid(nRoot)
    , m_nTasksCreated(-1)
{
}

bool ZuProcessTree::contains(qint64 nPid)
{
    return nPid == m_nRoot;
}

bool ZuProcessTree::holdsSocket(quint64)
{
    return false;
}

QList<qint64> ZuProcessTree::members()
{
    return QList<qint64>{m_nRoot};
}

void ZuProcessTree::refresh() { }

void ZuProcessTree::readWholeTable() { }

#endif
