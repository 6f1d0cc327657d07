// SPDX-License-Identifier: MIT
#include <ZuCompanionProcess.h>
#include <ZuSocketServer.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    ZuCompanionProcess companion; // lives in this thread; the child dies with it
    companion.setProgram(QStringLiteral("python3"));
    companion.setArguments({QString::fromLocal8Bit(argc > 1 ? argv[1] : "example_echo.py")});
    companion.setRestartPolicy(5, 180); // at most 5 restarts within 3 minutes
    QObject::connect(&companion, &ZuCompanionProcess::sgReady, [&companion] {
        companion.server()->request(companion.clientIndex(), QStringLiteral("hello"));
    });
    QObject::connect(&companion, &ZuCompanionProcess::sgFailure,
                     [](ZuCompanionProcess::Failure, const QString &strText) {
                         std::fprintf(stderr, "%s\n", qPrintable(strText)); // restarts follow
                     });
    QObject::connect(&companion, &ZuCompanionProcess::sgStopped, [] { QCoreApplication::exit(1); });
    QTimer::singleShot(10000, [] { QCoreApplication::exit(2); }); // no answer is not a hang
    // server() exists once start() has run.
    companion.start();
    QObject::connect(companion.server(), &ZuSocketServer::sgResponse,
                     [](int, const QString &strAnswer) {
                         std::printf("%s\n", qPrintable(strAnswer)); // hello
                         QCoreApplication::quit();
                     });
    return app.exec();
}
