// SPDX-License-Identifier: MIT
// The host example with a reply: the request's own handle says when its answer is in.
#include <ZuReply.h>
#include <ZuSocketClient.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QJsonDocument>
#include <QtCore/QTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    ZuSocketClient client;
    QObject::connect(&client, &ZuSocketClient::sgConnected, [&client] {
        //! [reply]
        ZuReply *pReply = client.send(QStringLiteral("hello"), 5000); // 5 s for this answer
        QObject::connect(pReply, &ZuReply::sgFinished, [pReply] {
            pReply->deleteLater();
            if (pReply->isFailed()) {
                std::fprintf(stderr, "%s\n", qPrintable(pReply->failureText()));
                return QCoreApplication::exit(1);
            }
            const QByteArray baJson =
                    QJsonDocument::fromVariant(pReply->value()).toJson(QJsonDocument::Compact);
            std::printf("%s\n", baJson.constData());
            QCoreApplication::quit();
        });
        //! [reply]
    });
    QTimer::singleShot(10000, [] { QCoreApplication::exit(2); }); // no answer is not a hang
    client.connectToHost(argc > 1 ? QByteArray(argv[1]).toUShort() : 4711);
    return app.exec();
}
