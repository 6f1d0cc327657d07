// SPDX-License-Identifier: MIT
#ifndef ZUPROXYCOMMAND_H
#define ZUPROXYCOMMAND_H

#include <QtCore/QStringList>

// zusocket proxy: listens on 127.0.0.1, connects each connection it accepts
// on to 127.0.0.1:Q, forwards every byte unchanged both ways and prints one
// JSON line per line or frame it sees. Returns the exit code.
int zuProxyMain(const QStringList &arguments);

#endif // ZUPROXYCOMMAND_H
