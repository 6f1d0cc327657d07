// SPDX-License-Identifier: MIT
#include <ZuCompanionProcess.h>
#include <ZuSocketServer.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    //! [server]
    ZuCompanionProcess companion;
    companion.setMeeting(ZuCompanionProcess::HostListens); // the child connects to server()
    companion.setProgram(QStringLiteral("python3"));
    companion.setArguments({QString::fromLocal8Bit(argc > 1 ? argv[1] : "example_echo.py")});
    // server() exists from construction, so its signals are connected before start().
    QObject::connect(companion.server(), &ZuSocketServer::sgResponse,
                     [](int, const QString &strAnswer) {
                         std::printf("%s\n", qPrintable(strAnswer)); // hello
                         QCoreApplication::quit();
                     });
    QObject::connect(&companion, &ZuCompanionProcess::sgReady, [&companion] {
        companion.server()->request(companion.clientIndex(), QStringLiteral("hello"));
    });
    //! [server]
    QObject::connect(&companion, &ZuCompanionProcess::sgStopped, [] { QCoreApplication::exit(1); });
    QTimer::singleShot(10000, [] { QCoreApplication::exit(2); }); // no answer is not a hang
    companion.start();
    return app.exec();
}
