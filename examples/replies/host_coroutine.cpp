// SPDX-License-Identifier: MIT
// The host example as a coroutine: it awaits the connection, then the answer's future.
#include <ZuRequestError.h>
#include <ZuSocketClient.h>

#include <QCoroFuture>
#include <QCoroSignal>
#include <QCoroTask>

#include <QtCore/QCoreApplication>
#include <QtCore/QJsonDocument>
#include <QtCore/QTimer>

#include <cstdio>

//! [coroutine]
QCoro::Task<int> ask(ZuSocketClient &client, quint16 nPort)
{
    client.connectToHost(nPort);
    co_await qCoro(&client, &ZuSocketClient::sgConnected);
    try {
        const QVariant value = co_await client.sendFuture(QStringLiteral("hello"), 5000);
        std::printf("%s\n",
                    QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact).constData());
        co_return 0;
    } catch (const ZuRequestError &error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.text()));
        co_return 1;
    }
}
//! [coroutine]

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    ZuSocketClient client;
    QTimer::singleShot(10000, [] { QCoreApplication::exit(2); }); // no answer is not a hang
    ask(client, argc > 1 ? QByteArray(argv[1]).toUShort() : 4711).then([](int nStatus) {
        QCoreApplication::exit(nStatus);
    });
    return app.exec();
}
