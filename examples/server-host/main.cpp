// SPDX-License-Identifier: MIT
// A host that its companion connects to: it listens on 127.0.0.1, sends the
// first companion to arrive "hello" and prints the answer after the client's
// index ("0 ..." for the first).
#include <ZuSocketServer.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const quint16 nPort = argc > 1 ? QByteArray(argv[1]).toUShort() : 4712;
    //! [server]
    ZuSocketServer server;
    QObject::connect(&server, &ZuSocketServer::sgClientsChanged, [&server](int nClients) {
        server.request(nClients - 1, QStringLiteral("hello")); // reaches the new client after "SYN"
    });
    QObject::connect(&server, &ZuSocketServer::sgResponse, [](int nClient, const QString &strData) {
        std::printf("%d %s\n", nClient, qPrintable(strData));
        QCoreApplication::quit();
    });
    if (!server.listen(nPort)) { // 127.0.0.1 only; 0 picks a port
        std::fprintf(stderr, "%s\n", qPrintable(server.errorString()));
        return 1;
    }
    //! [server]
    std::printf("listening on %d\n", server.serverPort()); // for the companion's --port
    std::fflush(stdout);
    QTimer::singleShot(10000, [] { QCoreApplication::exit(2); }); // no companion is not a hang
    return app.exec();
}
