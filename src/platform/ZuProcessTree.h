// SPDX-License-Identifier: MIT
#ifndef ZUPROCESSTREE_H
#define ZUPROCESSTREE_H

#include <QtCore/QElapsedTimer>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QtGlobal>

// One process and its descendants, and the sockets they hold, read from /proc
// on Linux. The tree is kept between questions and brought up to date from
// the pids the kernel has handed out since the last one, so that a question
// costs about the tree's size rather than the machine's. Only when that
// cannot be told (the kernel's counters unreadable, or the pids gone round
// their whole range, or more than a few thousand new) is the whole process
// table read again. Elsewhere nothing is known beyond the root, no socket has
// holders and isSupported() is false. One thread at a time.
class ZuProcessTree
{
public:
    static bool isSupported();

    // Made as the root starts: what descends from it is looked for among the
    // pids handed out since its own.
    explicit ZuProcessTree(qint64 nRoot);

    qint64 root() const { return m_nRoot; }
    // Whether nPid is the root or one of its descendants.
    bool contains(qint64 nPid);
    // Whether the root or a descendant has a descriptor on socket nInode; the
    // root's own descriptors are read first, and usually answer alone.
    bool holdsSocket(quint64 nInode);
    // The root followed by its descendants.
    QList<qint64> members();

private:
    void refresh();
    void readWholeTable();

    qint64 m_nRoot;
    QSet<qint64> m_setMembers;
    qint64 m_nLastPid;      // the kernel's last pid when the tree was last brought up to date
    qint64 m_nTasksCreated; // the kernel's count of tasks created when last read, or -1
    QElapsedTimer m_clockRefreshed;
};

#endif // ZUPROCESSTREE_H
