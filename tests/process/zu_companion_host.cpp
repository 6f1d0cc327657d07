// SPDX-License-Identifier: MIT
// A host that starts one companion and runs until it is killed, so that a test
// can kill it and see whether the companion outlives it.
//     zu_companion_host PROGRAM [ARGS...]
// Prints {"child":PID} once the child runs. The child is meant to be one that
// neither meets the host nor ends by itself, so that only its tie to the host
// can end it; the start timeout is long enough never to come.
#include <ZuCompanionProcess.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QStringList>
#include <QtCore/QTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList listArguments = QCoreApplication::arguments().mid(1);
    if (listArguments.isEmpty())
        return 2;
    ZuCompanionProcess companion;
    companion.setStartTimeout(10 * 60 * 1000);
    companion.setProgram(listArguments.takeFirst());
    companion.setArguments(listArguments);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&companion, &poll] {
        if (companion.processId() == 0)
            return;
        poll.stop();
        std::printf("{\"child\":%lld}\n", static_cast<long long>(companion.processId()));
        std::fflush(stdout);
    });
    QObject::connect(&companion, &ZuCompanionProcess::sgStopped, [] { QCoreApplication::exit(1); });
    companion.start();
    poll.start(10);
    return QCoreApplication::exec();
}
