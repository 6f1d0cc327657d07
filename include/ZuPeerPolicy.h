// SPDX-License-Identifier: MIT
#ifndef ZUPEERPOLICY_H
#define ZUPEERPOLICY_H

#include "ZuSocketExport.h"

#include <QtCore/QString>
#include <QtCore/qobjectdefs.h>

/// Who may be at the other end of a connection the library drives.
///
/// \code
/// ZuSocketServer server;
/// server.setPeerPolicy(ZuPeer::AnyLocalUser); // a companion that runs as another user
/// QString strWhy;
/// // A companion written with Qt that accepts its own connections (socket: a QTcpSocket):
/// if (!ZuPeer::admits(socket.socketDescriptor(), ZuPeer::SameUser, &strWhy))
///     std::fprintf(stderr, "refused: %s\n", qPrintable(strWhy));
/// \endcode
namespace ZuPeer {
Q_NAMESPACE_EXPORT(ZUSOCKET_EXPORT)

/// Whose peers a connection admits; checked once the connection is made and
/// before "SYN" is written, so a refused peer receives nothing.
enum Policy {
    /// Only a peer owned by the host's own user (the effective uid); a peer
    /// whose owner cannot be learned is refused too. The default.
    SameUser,
    /// Any peer on this machine, whoever owns it: for a companion that
    /// deliberately runs as another user.
    AnyLocalUser
};
Q_ENUM_NS(Policy)

/// The check ZuSocketClient and ZuSocketServer make on their own connections,
/// for a companion written with Qt that accepts its connections itself. Pure
/// look-up on the descriptor; any thread.
/// \param nDescriptor a connected loopback TCP or local socket, as
///        socketDescriptor() gives it
/// \param nPolicy whose peers are admitted
/// \param pReason when not null and the peer is refused, why, as a clause
/// \return true when the peer may be spoken to; false for a peer of another
///         user under SameUser, and for one whose user cannot be learned
ZUSOCKET_EXPORT bool admits(qintptr nDescriptor, Policy nPolicy, QString *pReason = nullptr);

} // namespace ZuPeer

#endif // ZUPEERPOLICY_H
