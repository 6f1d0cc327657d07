// SPDX-License-Identifier: MIT
#ifndef ZUHANDSHAKECOMMAND_H
#define ZUHANDSHAKECOMMAND_H

#include <QtCore/QStringList>

// zusocket handshake: connects a ZuBlockingClient and reports whether the
// handshake succeeded and how long it took. Returns the exit code.
int zuHandshakeMain(const QStringList &arguments);

#endif // ZUHANDSHAKECOMMAND_H
