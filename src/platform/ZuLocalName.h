// SPDX-License-Identifier: MIT
#ifndef ZULOCALNAME_H
#define ZULOCALNAME_H

#include <QtCore/QString>

// Where a local socket named by a host lives, the same for the server that
// creates it and every client that connects to it.
namespace ZuLocalName {

// A name holding a "/" is a path, used as given (a relative one from the
// current folder); a bare name lives in $XDG_RUNTIME_DIR, private to the
// user, when that is set, else in the temporary folder, where QLocalServer
// puts it. An empty name has no path: the result is empty.
QString path(const QString &strName);

enum class Claim {
    Free,         // nothing was there
    StaleRemoved, // a socket of this user nothing listened on was removed
    Refused       // not ours to take; strError says why
};
// Makes room for a new socket at strPath: another user's file may be a trap,
// anything but a socket holds data, and a live socket belongs to a server
// that is still running, so only a stale socket of this user goes.
Claim claim(const QString &strPath, QString &strError);

} // namespace ZuLocalName

#endif // ZULOCALNAME_H
