// SPDX-License-Identifier: MIT
#ifndef ZUCHECKCOMMAND_H
#define ZUCHECKCOMMAND_H

#include <QtCore/QStringList>

// Runs "zusocket check" with the arguments after "check"; returns the exit
// code: 0 when no case failed, 1 when one did, 2 on a usage error.
// Needs an existing QCoreApplication.
int zuCheckMain(const QStringList &arguments);

#endif // ZUCHECKCOMMAND_H
