// SPDX-License-Identifier: MIT
#ifndef ZUCOMPANIONCOMMAND_H
#define ZUCOMPANIONCOMMAND_H

#include <QtCore/QStringList>

// zusocket companion: a reference companion on Qt's own sockets, listening for
// request clients or connecting to a ZuSocketServer. Returns the exit code.
int zuCompanionMain(const QStringList &arguments);

#endif // ZUCOMPANIONCOMMAND_H
