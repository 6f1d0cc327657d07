// SPDX-License-Identifier: MIT
#ifndef ZUSOCKETPATH_H
#define ZUSOCKETPATH_H

#include <QtCore/QString>

// The rule a ZuSocketServer follows before it listens on a local socket, for
// the tool's own listeners: a path another user owns, a file that is not a
// socket and a socket something listens on are left alone; only a stale
// socket of this user is removed. The library keeps that rule in private
// code, so the tool, which uses only the public headers, has it here.
namespace ZuSocketPath {

// Makes room for a new socket at strPath; false with strError set when the
// path is not the tool's to take.
bool claim(const QString &strPath, QString &strError);

} // namespace ZuSocketPath

#endif // ZUSOCKETPATH_H
