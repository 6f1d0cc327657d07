// SPDX-License-Identifier: MIT
#include "ZuAdmission.h"

namespace ZuAdmission {

ZuPeerCheck::Verdict decide(qintptr nDescriptor, ZuTransport::Kind kind, ZuPeer::Policy nPolicy,
                            const Vetter &vetter)
{
    ZuPeerCheck::Verdict verdict =
            ZuPeerCheck::check(nDescriptor,
                               kind == ZuTransport::Kind::Local ? ZuPeerCheck::Transport::Local
                                                                : ZuPeerCheck::Transport::Tcp,
                               nPolicy);
    // A peer of the right user may still not be the one the caller waits for.
    if (verdict.bAllowed && vetter && !vetter(nDescriptor, kind, &verdict.strReason)) {
        verdict.bAllowed = false;
        verdict.bUidKnown = false;
    }
    return verdict;
}

} // namespace ZuAdmission
