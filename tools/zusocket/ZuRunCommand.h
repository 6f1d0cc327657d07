// SPDX-License-Identifier: MIT
#ifndef ZURUNCOMMAND_H
#define ZURUNCOMMAND_H

#include <QtCore/QStringList>

// zusocket run: starts a companion through ZuCompanionProcess, as a host would,
// and then sends it requests as zusocket request does. Returns the exit code.
int zuRunMain(const QStringList &arguments);

#endif // ZURUNCOMMAND_H
