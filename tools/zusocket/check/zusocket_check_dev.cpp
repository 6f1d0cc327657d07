// SPDX-License-Identifier: MIT
#include "ZuCheckCommand.h"

#include <QtCore/QCoreApplication>

// Runs the checker on its own, without the rest of the zusocket tool.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    return zuCheckMain(app.arguments().mid(1));
}
