// SPDX-License-Identifier: MIT
#include <ZuSocketClient.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QJsonDocument>
#include <QtCore/QTimer>

#include <cstdio>

// Sends one request to a companion on a local port and prints the answer as compact JSON after its
// request number. All steps run as callbacks inside app.exec(), and whichever ends the loop first
// sets the exit code: 0 after an answer, 1 on a reported failure, 2 when the timer fires.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    ZuSocketClient client; // lives in this thread
    bool bShaken = false;
    QObject::connect(&client, &ZuSocketClient::sgConnected, [&client, &bShaken] {
        bShaken = true;
        client.request(QStringLiteral("hello")); // goes out as "0001#hello\n"
    });
    QObject::connect(&client, &ZuSocketClient::sgResponse,
                     [](short nRequest, const QVariant &value) {
                         const QByteArray baJson =
                                 QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact);
                         std::printf("%d %s\n", nRequest, baJson.constData());
                         QCoreApplication::quit();
                     });
    QObject::connect(&client, &ZuSocketClient::sgFailure,
                     [](ZuSocketClient::Failure, const QString &strText) {
                         std::fprintf(stderr, "%s\n", qPrintable(strText));
                         QCoreApplication::exit(1);
                     });
    // bShaken is set by sgConnected, so a client that is connected while the flag is still false
    // reports "no handshake". The captured locals outlive the loop that runs this.
    QTimer::singleShot(10000, [&client, &bShaken] { // no answer is not a hang
        std::fprintf(stderr, "%s within 10 s\n",
                     bShaken                        ? "no answer"
                             : client.isConnected() ? "no handshake"
                                                    : "no connection");
        QCoreApplication::exit(2);
    });
    client.connectToHost(argc > 1 ? QByteArray(argv[1]).toUShort() : 4711); // 127.0.0.1 only
    return app.exec();
}
