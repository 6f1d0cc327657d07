// SPDX-License-Identifier: MIT
#include "ZuChildVetter.h"

#include "platform/ZuPeerCredentials.h"

ZuProcessTree &ZuChildVetter::tree(qint64 nChild)
{
    if (!m_pTree || m_pTree->root() != nChild)
        m_pTree.reset(new ZuProcessTree(nChild));
    return *m_pTree;
}

// The server has refused another user's peer before this runs, so what is
// left costs a look at the child's tree: its pid for a local peer, the
// descriptors of its few processes for a TCP one.
bool ZuChildVetter::vetPeer(qint64 nChild, qintptr nDescriptor, ZuTransport::Kind kind,
                            QString *pReason)
{
    if (!ZuProcessTree::isSupported())
        return true;
    if (nChild <= 0) {
        *pReason = QStringLiteral("no companion is running");
        return false;
    }
    bool bChild = false;
    if (kind == ZuTransport::Kind::Local) {
        const ZuPeerCredentials peer = zuLocalPeerCredentials(nDescriptor);
        bChild = peer.bKnown && peer.nPid > 0 && tree(nChild).contains(peer.nPid);
    } else {
        // TCP names no process: the peer's socket is looked for among the tree's descriptors.
        const ZuPeerCredentials peer = zuTcpPeerCredentials(nDescriptor);
        bChild = peer.bKnown && peer.nInode != 0 && tree(nChild).holdsSocket(peer.nInode);
    }
    if (!bChild)
        *pReason = QStringLiteral("the peer is not companion %1 (pid %2) or one of its descendants")
                           .arg(m_strName)
                           .arg(nChild);
    return bChild;
}

ZuChildVetter::Endpoint ZuChildVetter::endpointOwner(qint64 nChild, bool bLocal,
                                                     const QString &strPath, quint16 nPort)
{
    if (!ZuProcessTree::isSupported())
        return Endpoint::Ours;
    // Between this look and the connection only the tree itself can give the
    // endpoint up; a listener of anyone else cannot take it while it holds it.
    const ZuPeerCredentials listener =
            bLocal ? zuLocalListenerCredentials(strPath) : zuTcpListenerCredentials(nPort);
    if (!listener.bKnown)
        return Endpoint::NotListening;
    return tree(nChild).holdsSocket(listener.nInode) ? Endpoint::Ours : Endpoint::Foreign;
}
