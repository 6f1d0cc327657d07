// SPDX-License-Identifier: MIT
#include "ZuProcessTree.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QHash>

#if defined(Q_OS_LINUX)
#  include <unistd.h>
#endif

namespace ZuProcessTree {

#if defined(Q_OS_LINUX)

namespace {

// The parent named by one /proc/<pid>/stat; -1 when the process is gone.
qint64 parentOf(qint64 nPid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(nPid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    const QByteArray baStat = file.readAll();
    const int nClose = baStat.lastIndexOf(')');
    if (nClose < 0)
        return -1;
    const QList<QByteArray> listFields = baStat.mid(nClose + 2).split(' ');
    return listFields.size() > 1 ? listFields.at(1).toLongLong() : -1;
}

bool holdsSocket(qint64 nPid, const QByteArray &baTarget)
{
    const QString strFdDir = QStringLiteral("/proc/%1/fd").arg(nPid);
    const QStringList listFds = QDir(strFdDir).entryList(QDir::System | QDir::NoDotAndDotDot);
    for (const QString &strFd : listFds) {
        char szLink[64];
        const QByteArray baPath = (strFdDir + QLatin1Char('/') + strFd).toLocal8Bit();
        const ssize_t nLength = ::readlink(baPath.constData(), szLink, sizeof(szLink));
        if (nLength > 0 && QByteArray(szLink, int(nLength)) == baTarget)
            return true;
    }
    return false;
}

// The parent of every process now listed in /proc.
QHash<qint64, qint64> parents()
{
    QHash<qint64, qint64> hashParent;
    const QStringList listEntries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &strEntry : listEntries) {
        bool bOk = false;
        const qint64 nPid = strEntry.toLongLong(&bOk);
        if (!bOk)
            continue;
        const qint64 nParent = parentOf(nPid);
        if (nParent >= 0)
            hashParent.insert(nPid, nParent);
    }
    return hashParent;
}

} // namespace

bool isSupported()
{
    return true;
}

QList<qint64> descendantsOf(qint64 nRoot)
{
    const QHash<qint64, qint64> hashParent = parents();
    QMultiHash<qint64, qint64> hashChildren;
    for (auto it = hashParent.cbegin(); it != hashParent.cend(); ++it)
        hashChildren.insert(it.value(), it.key());
    QList<qint64> listTree{nRoot};
    // Pids are unique, so the walk meets each process once and ends.
    for (int nAt = 0; nAt < listTree.size(); ++nAt)
        listTree += hashChildren.values(listTree.at(nAt));
    return listTree;
}

bool isInTree(qint64 nRoot, qint64 nPid)
{
    // Up the chain of parents: as many reads as the process is deep, not one per process.
    for (int nDepth = 0; nPid > 0 && nDepth < 4096; ++nDepth) {
        if (nPid == nRoot)
            return true;
        nPid = parentOf(nPid);
    }
    return false;
}

QList<qint64> holdersOfSocket(qint64 nRoot, quint64 nInode)
{
    const QByteArray baTarget = "socket:[" + QByteArray::number(nInode) + ']';
    // The root itself is the usual holder, found without reading the whole table.
    if (holdsSocket(nRoot, baTarget))
        return QList<qint64>{nRoot};
    QList<qint64> listHolders;
    for (const qint64 nPid : descendantsOf(nRoot)) {
        if (nPid != nRoot && holdsSocket(nPid, baTarget))
            listHolders.append(nPid);
    }
    return listHolders;
}

#else

bool isSupported()
{
    return false;
}

QList<qint64> descendantsOf(qint64 nRoot)
{
    return QList<qint64>{nRoot};
}

bool isInTree(qint64 nRoot, qint64 nPid)
{
    return nRoot == nPid;
}

QList<qint64> holdersOfSocket(qint64, quint64)
{
    return QList<qint64>();
}

#endif

} // namespace ZuProcessTree
