// SPDX-License-Identifier: MIT
#ifndef ZUPEERCHECK_H
#define ZUPEERCHECK_H

#include "ZuPeerPolicy.h"

#include <QtCore/QString>
#include <QtCore/qglobal.h>

// Whether the peer of a connected socket may be spoken to under a policy:
// the one decision every transport's connection makes before "SYN". Any thread.
namespace ZuPeerCheck {

enum class Transport { Tcp, Local };

struct Verdict {
    bool bAllowed = false;
    bool bUidKnown = false; // nUid is the peer's
    uint nUid = 0;
    qint64 nPid = -1; // the peer's process, where the transport tells it
    // Why a refused peer was refused, as a clause: "the peer is user 65534,
    // not the host's user 1000".
    QString strReason;
};

// Looks the peer up unless the policy admits anyone, in which case nothing is
// asked of the kernel and the verdict is "allowed" with no uid.
Verdict check(qintptr nDescriptor, Transport transport, ZuPeer::Policy nPolicy);

// Whether peers of the transport can be checked under nPolicy on this
// machine at all: false where every peer's user is unknown, so that every
// connection would be refused; *pFailure then says so for a host, naming the
// policy and the way out. Always true under AnyLocalUser.
bool canCheck(Transport transport, ZuPeer::Policy nPolicy, QString *pFailure);

// The one text a connecting end gives for a refused peer: "Connection to
// strPeer refused: " and the verdict's reason.
QString refusalText(const QString &strPeer, const Verdict &verdict);

} // namespace ZuPeerCheck

#endif // ZUPEERCHECK_H
