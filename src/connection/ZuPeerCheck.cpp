// SPDX-License-Identifier: MIT
#include "ZuPeerCheck.h"

#include "platform/ZuPeerCredentials.h"

#if !defined(Q_OS_WIN)
#  include <sys/socket.h>
#  include <unistd.h>
#endif

namespace {

// Decides whether a connected socket's peer may be spoken to, by comparing its uid with the host's
// effective uid. AnyLocalUser is answered before any lookup; otherwise the transport picks the
// credentials lookup, and a verdict starts out refused and turns allowed only on a match.
// canCheck() asks ahead, without a descriptor, whether such lookups can work here, while admits()
// works the transport out from the descriptor and leaves the decision to check().
constexpr char kWayOut[] = "setPeerPolicy(ZuPeer::AnyLocalUser) admits every local user";

} // namespace

namespace ZuPeerCheck {

bool canCheck(Transport transport, ZuPeer::Policy nPolicy, QString *pFailure)
{
    if (nPolicy == ZuPeer::AnyLocalUser)
        return true;
    QString strWhy;
    const bool bLearnable = transport == Transport::Tcp ? zuCanLearnTcpPeers(&strWhy)
                                                        : zuCanLearnLocalPeers(&strWhy);
    // pFailure may be null; when given, it is written only on failure, so the caller's string is
    // untouched on success.
    if (!bLearnable && pFailure)
        *pFailure = QStringLiteral("ZuPeer::SameUser would refuse every %1 connection: the "
                                   "peer's user cannot be learned here (%2); %3")
                            .arg(transport == Transport::Tcp ? QStringLiteral("TCP")
                                                             : QStringLiteral("local"),
                                 strWhy, QLatin1String(kWayOut));
    return bLearnable;
}

Verdict check(qintptr nDescriptor, Transport transport, ZuPeer::Policy nPolicy)
{
    Verdict verdict;
    if (nPolicy == ZuPeer::AnyLocalUser) {
        verdict.bAllowed = true;
        return verdict;
    }
    const ZuPeerCredentials credentials = transport == Transport::Tcp
            ? zuTcpPeerCredentials(nDescriptor)
            : zuLocalPeerCredentials(nDescriptor);
    // An unknown peer is refused, and bUidKnown stays false so that the default nUid of 0 is not
    // taken for root.
    if (!credentials.bKnown) {
        verdict.strReason =
                QStringLiteral("the peer's user cannot be learned: %1 (ZuPeer::SameUser admits "
                               "only a known user; %2)")
                        .arg(credentials.strError, QLatin1String(kWayOut));
        return verdict;
    }
    verdict.bUidKnown = true;
    verdict.nUid = credentials.nUid;
    verdict.nPid = credentials.nPid;
#if defined(Q_OS_WIN)
    verdict.strReason = QStringLiteral("the host's user cannot be learned on this platform");
#else
    // The effective uid is what owns the host's own sockets, and what a
    // companion it starts runs as.
    const uint nHostUid = uint(geteuid());
    // Only an exact match passes: a host running as 1000 admits uid 1000 and refuses uid 0, so
    // root gets no exception.
    verdict.bAllowed = credentials.nUid == nHostUid;
    if (!verdict.bAllowed)
        verdict.strReason = QStringLiteral("the peer is user %1, not the host's user %2")
                                    .arg(credentials.nUid)
                                    .arg(nHostUid);
#endif
    return verdict;
}

QString refusalText(const QString &strPeer, const Verdict &verdict)
{
    return QStringLiteral("Connection to %1 refused: %2").arg(strPeer, verdict.strReason);
}

} // namespace ZuPeerCheck

bool ZuPeer::admits(qintptr nDescriptor, Policy nPolicy, QString *pReason)
{
    ZuPeerCheck::Transport transport = ZuPeerCheck::Transport::Tcp;
#if !defined(Q_OS_WIN)
    sockaddr_storage address{};
    socklen_t nLength = sizeof address;
    // The transport stays Tcp when getsockname() fails, so under SameUser the TCP lookup then
    // settles the verdict.
    if (::getsockname(int(nDescriptor), reinterpret_cast<sockaddr *>(&address), &nLength) == 0
        && address.ss_family == AF_UNIX)
        transport = ZuPeerCheck::Transport::Local;
#endif
    const ZuPeerCheck::Verdict verdict = ZuPeerCheck::check(nDescriptor, transport, nPolicy);
    if (!verdict.bAllowed && pReason)
        *pReason = verdict.strReason;
    return verdict.bAllowed;
}
