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
        QFile file(QStringLiteral("/proc/%1/stat").arg(nPid));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
        const QByteArray baStat = file.readAll();
        const int nClose = baStat.lastIndexOf(')');
        if (nClose < 0)
            continue;
        const QList<QByteArray> listFields = baStat.mid(nClose + 2).split(' ');
        if (listFields.size() > 1)
            hashParent.insert(nPid, listFields.at(1).toLongLong());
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
    return descendantsOf(nRoot).contains(nPid);
}

QList<qint64> holdersOfSocket(qint64 nRoot, quint64 nInode)
{
    QList<qint64> listHolders;
    const QByteArray baTarget = "socket:[" + QByteArray::number(nInode) + ']';
    for (const qint64 nPid : descendantsOf(nRoot)) {
        const QString strFdDir = QStringLiteral("/proc/%1/fd").arg(nPid);
        const QStringList listFds = QDir(strFdDir).entryList(QDir::System | QDir::NoDotAndDotDot);
        for (const QString &strFd : listFds) {
            char szLink[64];
            const QByteArray baPath = (strFdDir + QLatin1Char('/') + strFd).toLocal8Bit();
            const ssize_t nLength = ::readlink(baPath.constData(), szLink, sizeof(szLink));
            if (nLength > 0 && QByteArray(szLink, int(nLength)) == baTarget) {
                listHolders.append(nPid);
                break;
            }
        }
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
