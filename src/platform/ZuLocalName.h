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

} // namespace ZuLocalName

#endif // ZULOCALNAME_H
