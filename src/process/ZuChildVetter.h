// SPDX-License-Identifier: MIT
#ifndef ZUCHILDVETTER_H
#define ZUCHILDVETTER_H

#include "connection/ZuTransport.h"
#include "platform/ZuProcessTree.h"

#include <QtCore/QString>

#include <memory>

// Whether a peer, or a listener, belongs to the companion's own process
// tree: the companion supervisor's vetter, asked after the server's policy
// has admitted the peer, and its check of the endpoint a listening companion
// announces. nChild is the running child's pid, 0 when none runs; the tree
// is made afresh for each child. One thread at a time.
class ZuChildVetter
{
public:
    // strName names the companion in the reasons given.
    void setName(const QString &strName) { m_strName = strName; }
    // Forgets the last child's tree; called as a child is launched.
    void reset() { m_pTree.reset(); }
    // Makes the tree of nChild now, so that it grows from the child's own pid on.
    void track(qint64 nChild) { tree(nChild); }

    // The server's vetter: false, with *pReason set, for a peer outside the tree.
    bool vetPeer(qint64 nChild, qintptr nDescriptor, ZuTransport::Kind kind, QString *pReason);

    enum class Endpoint { Ours, NotListening, Foreign };
    // Who listens at the local socket strPath (bLocal) or at 127.0.0.1:nPort.
    Endpoint endpointOwner(qint64 nChild, bool bLocal, const QString &strPath, quint16 nPort);

private:
    ZuProcessTree &tree(qint64 nChild);

    QString m_strName;
    std::unique_ptr<ZuProcessTree> m_pTree;
};

#endif // ZUCHILDVETTER_H
