// SPDX-License-Identifier: MIT
// A host that starts one companion and runs until it is killed, so that a test
// can kill it and see whether the companion outlives it.
//     zu_companion_host PROGRAM [ARGS...]
// Prints {"child":PID} once the channel is up. The companion listens, since a
// listening companion outlives its client: only the tie to the host ends it.
#include <ZuCompanionProcess.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QStringList>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList listArguments = QCoreApplication::arguments().mid(1);
    if (listArguments.isEmpty())
        return 2;
    ZuCompanionProcess companion;
    companion.setMeeting(ZuCompanionProcess::CompanionListens);
    companion.setProgram(listArguments.takeFirst());
    companion.setArguments(listArguments);
    QObject::connect(&companion, &ZuCompanionProcess::sgReady, [&companion] {
        std::printf("{\"child\":%lld}\n", static_cast<long long>(companion.processId()));
        std::fflush(stdout);
    });
    QObject::connect(&companion, &ZuCompanionProcess::sgStopped, [] { QCoreApplication::exit(1); });
    companion.start();
    return QCoreApplication::exec();
}
