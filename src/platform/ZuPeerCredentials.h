// SPDX-License-Identifier: MIT
#ifndef ZUPEERCREDENTIALS_H
#define ZUPEERCREDENTIALS_H

#include <QtCore/QString>
#include <QtCore/qglobal.h>

// Who owns the other end of a connected local socket, as the kernel tells it.
// Pure look-ups on a descriptor: no Qt object, no thread of their own, so any
// thread may call them; each costs one kernel round trip on the fast path.
struct ZuPeerCredentials {
    bool bKnown = false; // false: nUid means nothing, strError says why
    uint nUid = 0;
    qint64 nPid = -1;   // -1 when the transport cannot tell
    quint64 nInode = 0; // the peer socket's inode, when known (TCP via sock_diag)
    // A TCP peer still waiting to be accepted has no inode of its own yet:
    // the inode of the listener that holds it in its queue.
    quint64 nListenerInode = 0;
    QString strError;
};

// The user owning the other end of a connected loopback TCP socket (IPv4 or
// IPv6): the kernel's socket table is asked for the socket whose addresses
// and ports are this connection's, mirrored. A peer not yet accepted by its
// listener is owned by that listener's user, who is the one to accept it.
ZuPeerCredentials zuTcpPeerCredentials(qintptr nDescriptor);

// The peer's uid and pid on a connected Unix-domain socket (SO_PEERCRED).
ZuPeerCredentials zuLocalPeerCredentials(qintptr nDescriptor);

// The listening TCP socket on 127.0.0.1 port nPort: its user and inode, from
// the kernel's socket table; bKnown is false while nothing listens there.
ZuPeerCredentials zuTcpListenerCredentials(quint16 nPort);

// The listening Unix-domain socket bound to strPath: its inode, from
// /proc/net/unix (no user: the table does not say); bKnown is false while
// nothing listens there.
ZuPeerCredentials zuLocalListenerCredentials(const QString &strPath);

// Whether the user owning a peer can be learned here at all: the kernel is
// asked about a socket of this process's own (a TCP listener on a free
// loopback port, a connected local socket pair) exactly as about a peer, so
// the answer is false precisely where every peer's user would be unknown.
// *pWhy, when not null, says why. A few system calls; any thread.
bool zuCanLearnTcpPeers(QString *pWhy = nullptr);
bool zuCanLearnLocalPeers(QString *pWhy = nullptr);

namespace ZuPeerCredentialsForTests {
// Skips the netlink query so that the /proc/net table reader is what answers.
void setProcTableOnly(bool bOnly);
// What the look-ups behave as if this machine lacked.
enum class Missing {
    Nothing,
    SocketTables, // a Linux without socket diagnostics and /proc/net: TCP peers
    Credentials   // a platform that tells no peer's user, on either transport
};
void pretendMissing(Missing missing);
} // namespace ZuPeerCredentialsForTests

#endif // ZUPEERCREDENTIALS_H
