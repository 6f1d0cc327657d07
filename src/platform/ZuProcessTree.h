// SPDX-License-Identifier: MIT
#ifndef ZUPROCESSTREE_H
#define ZUPROCESSTREE_H

#include <QtCore/QList>
#include <QtCore/QtGlobal>

// Who a process's descendants are and which of them hold a socket, read from
// /proc on Linux. Elsewhere nothing is known beyond the root itself, no
// socket has holders and isSupported() is false. Any thread; each call reads
// /proc afresh.
namespace ZuProcessTree {

bool isSupported();
// nRoot followed by every process whose chain of parents leads to it.
QList<qint64> descendantsOf(qint64 nRoot);
// Whether nPid is nRoot or one of its descendants.
bool isInTree(qint64 nRoot, qint64 nPid);
// The processes among nRoot and its descendants with a descriptor on socket
// nInode; only nRoot when it holds one itself.
QList<qint64> holdersOfSocket(qint64 nRoot, quint64 nInode);

} // namespace ZuProcessTree

#endif // ZUPROCESSTREE_H
