// SPDX-License-Identifier: MIT
#ifndef ZUADMISSION_H
#define ZUADMISSION_H

#include "ZuFailure.h"
#include "ZuPeerCheck.h"
#include "ZuTransport.h"

#include <functional>

// The one admission of a connected peer, at either end: the policy first,
// then, for a peer the policy admits, an optional vetter. A refused peer is
// closed without a byte read or written, with refusalText() as its text and
// kRefusalCode as its code (a blocking client's socket error: SocketAccessError).
// Any thread.
namespace ZuAdmission {

// Asked only for a peer the policy admitted: false, with *pReason set, refuses it.
using Vetter = std::function<bool(qintptr nDescriptor, ZuTransport::Kind kind, QString *pReason)>;

constexpr int kRefusalCode = ZuFailure::PeerRejected;

// A vetoed peer's verdict carries the vetter's reason and no uid, so that its
// log line gives the reason rather than the user.
ZuPeerCheck::Verdict decide(qintptr nDescriptor, ZuTransport::Kind kind, ZuPeer::Policy nPolicy,
                            const Vetter &vetter = Vetter());

} // namespace ZuAdmission

#endif // ZUADMISSION_H
