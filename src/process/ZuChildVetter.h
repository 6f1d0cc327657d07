// SPDX-License-Identifier: MIT
#ifndef ZUCHILDVETTER_H
#define ZUCHILDVETTER_H

#include "connection/ZuTransport.h"
#include "platform/ZuProcessTree.h"

#include <QtCore/QMutex>
#include <QtCore/QString>

#include <memory>

// Whether the other end of a connection belongs to the companion's own
// process tree: the companion supervisor's vetter, asked by the admission
// after the policy has admitted the peer, for the peers its server accepts
// and for the listener its client reaches alike. nChild is the child's pid
// as the connection began, 0 when none runs; the tree is made afresh for
// each child. Any thread: the admission asks from a connection's worker.
class ZuChildVetter
{
public:
    // strName names the companion in the reasons given.
    void setName(const QString &strName);
    // Forgets the last child's tree; called as a child is launched.
    void reset();
    // Makes the tree of nChild now, so that it grows from the child's own pid on.
    void track(qint64 nChild);

    // False, with *pReason set, when the other end of nDescriptor is outside
    // the tree: on a local socket the kernel names the peer's (or the
    // listener's) pid; on TCP the peer's socket, or the listener that holds it
    // in its queue, must be one of the tree's descriptors.
    bool vetPeer(qint64 nChild, qintptr nDescriptor, ZuTransport::Kind kind, QString *pReason);

private:
    ZuProcessTree &tree(qint64 nChild);

    QMutex m_mutex; // guards the members below
    QString m_strName;
    std::unique_ptr<ZuProcessTree> m_pTree;
};

#endif // ZUCHILDVETTER_H
