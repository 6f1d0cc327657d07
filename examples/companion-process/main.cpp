// SPDX-License-Identifier: MIT
#include <ZuCompanionProcess.h>
#include <ZuSocketClient.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QJsonDocument>
#include <QtCore/QTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    ZuCompanionProcess companion; // lives in this thread; the child dies with it
    companion.setProgram(QStringLiteral("python3"));
    companion.setArguments({QString::fromLocal8Bit(argc > 1 ? argv[1] : "example_echo.py")});
    companion.setRestartPolicy(5, 180); // at most 5 restarts within 3 minutes
    // Requests go out from sgReady on; one sent before is refused at once.
    QObject::connect(&companion, &ZuCompanionProcess::sgReady, [&companion] {
        companion.client()->send(
                QStringLiteral("hello"), &companion,
                [](const QVariant &answer) {
                    const QJsonDocument json = QJsonDocument::fromVariant(answer);
                    std::printf("%s\n", json.toJson(QJsonDocument::Compact).constData());
                    QCoreApplication::quit(); // {"echo":"hello"}
                },
                [](ZuSocketClient::Failure, const QString &strText) {
                    std::fprintf(stderr, "%s\n", qPrintable(strText));
                    QCoreApplication::exit(1);
                });
    });
    QObject::connect(&companion, &ZuCompanionProcess::sgFailure,
                     [](ZuCompanionProcess::Failure, const QString &strText) {
                         std::fprintf(stderr, "%s\n", qPrintable(strText)); // restarts follow
                     });
    QObject::connect(&companion, &ZuCompanionProcess::sgStopped, [] { QCoreApplication::exit(1); });
    QTimer::singleShot(10000, [] { QCoreApplication::exit(2); }); // no answer is not a hang
    companion.start();
    return app.exec();
}
