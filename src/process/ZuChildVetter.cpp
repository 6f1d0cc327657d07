// SPDX-License-Identifier: MIT
#include "ZuChildVetter.h"

#include "platform/ZuMutexLocker.h"
#include "platform/ZuPeerCredentials.h"

void ZuChildVetter::setName(const QString &strName)
{
    ZuMutexLocker locker(&m_mutex);
    m_strName = strName;
}

void ZuChildVetter::reset()
{
    ZuMutexLocker locker(&m_mutex);
    m_pTree.reset();
}

void ZuChildVetter::track(qint64 nChild)
{
    ZuMutexLocker locker(&m_mutex);
    tree(nChild);
}

ZuProcessTree &ZuChildVetter::tree(qint64 nChild)
{
    if (!m_pTree || m_pTree->root() != nChild)
        m_pTree.reset(new ZuProcessTree(nChild));
    return *m_pTree;
}

// The policy has refused another user's peer before this runs, so what is
// left costs a look at the child's tree: its pid for a local peer, the
// descriptors of its few processes for a TCP one. The connection itself is
// asked, so that nobody can take the endpoint between a look and a connect.
bool ZuChildVetter::vetPeer(qint64 nChild, qintptr nDescriptor, ZuTransport::Kind kind,
                            QString *pReason)
{
    if (!ZuProcessTree::isSupported())
        return true;
    ZuMutexLocker locker(&m_mutex);
    if (nChild <= 0) {
        *pReason = QStringLiteral("no companion is running");
        return false;
    }
    bool bChild = false;
    if (kind == ZuTransport::Kind::Local) {
        // For a connecting socket the kernel gives the listener's creator.
        const ZuPeerCredentials peer = zuLocalPeerCredentials(nDescriptor);
        bChild = peer.bKnown && peer.nPid > 0 && tree(nChild).contains(peer.nPid);
    } else {
        // TCP names no process: the peer's socket is looked for among the
        // tree's descriptors, or, while the companion has not accepted it yet,
        // the listener's.
        const ZuPeerCredentials peer = zuTcpPeerCredentials(nDescriptor);
        const quint64 nInode = peer.nInode != 0 ? peer.nInode : peer.nListenerInode;
        bChild = peer.bKnown && nInode != 0 && tree(nChild).holdsSocket(nInode);
    }
    if (!bChild)
        *pReason = QStringLiteral("the other end is not companion %1 (pid %2) or one of its "
                                  "descendants")
                           .arg(m_strName)
                           .arg(nChild);
    return bChild;
}
