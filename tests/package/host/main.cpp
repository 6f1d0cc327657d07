// SPDX-License-Identifier: MIT
// A host of the installed library. Its companion, a listener in the same
// process, answers the handshake and one request with a JSON object.
#include <ZuSocketClient.h>
#include <ZuSocketVersion.h>

#include "ZuTestFrame.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <cstdio>

namespace {

QByteArray frame(const QByteArray &baPayload)
{
    return ZuTestFrame::frame(baPayload);
}

// Returns 1 so that a caller can print the reason and set the exit code in one expression, as in
// return fail(...) or app.exit(fail(...)).
int fail(const char *pText)
{
    std::fprintf(stderr, "zuhost: %s\n", pText);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The installed header and the library it finds come from one build.
    if (QByteArray(zuSocketVersion()) != ZUSOCKET_VERSION_STR)
        return fail("the installed ZuSocketVersion.h and the library disagree");

    QTcpServer companion;
    // No port is given, so the system picks a free one; the client gets it below through
    // serverPort().
    if (!companion.listen(QHostAddress::LocalHost))
        return fail("companion cannot listen");
    QObject::connect(&companion, &QTcpServer::newConnection, [&companion]() {
        QTcpSocket *pPeer = companion.nextPendingConnection();
        QObject::connect(pPeer, &QTcpSocket::readyRead, pPeer, [pPeer]() {
            while (pPeer->canReadLine()) {
                // canReadLine() has found a whole line, so the one byte cut off is its newline.
                const QByteArray baLine = pPeer->readLine().chopped(1);
                // Any line but the two of the handshake counts as a request: its first five bytes
                // go back unchanged and the rest becomes the echo, so five bytes followed by hello
                // return as the same five followed by {"echo":"hello","n":7}.
                if (baLine == "SYN")
                    pPeer->write(frame("SYN-ACK"));
                else if (baLine != "ACK")
                    pPeer->write(
                            frame(baLine.left(5) + "{\"echo\":\"" + baLine.mid(5) + "\",\"n\":7}"));
            }
        });
    });

    ZuSocketClient client;
    int nResult = 1;
    short nSent = -1;
    QObject::connect(&client, &ZuSocketClient::sgConnected, [&]() {
        nSent = client.request(QStringLiteral("hello"));
        if (nSent < 0)
            app.exit(fail("request was not taken"));
    });
    QObject::connect(
            &client, &ZuSocketClient::sgResponse, [&](short nRequest, const QVariant &json) {
                const QVariantMap map = json.toMap();
                if (nRequest == nSent
                    && map.value(QStringLiteral("echo")) == QStringLiteral("hello")
                    && map.value(QStringLiteral("n")).toInt() == 7) {
                    std::printf("zuhost: answer %d on Qt %s, ZuSocket %s: echo=hello n=7\n",
                                nRequest, qVersion(), zuSocketVersion());
                    nResult = 0;
                } else {
                    // The returned 1 is dropped here: quit() below ends the loop with 0, and
                    // nResult, still 1, carries the failure.
                    fail("unexpected answer");
                }
                app.quit();
            });
    // Bounded, so that a silent companion fails the run instead of hanging it.
    QTimer::singleShot(20000, &app, [&]() { app.exit(fail("no answer within 20 s")); });

    client.connectToHost(companion.serverPort());
    const int nExit = app.exec();
    // A request that was not taken, or the timeout, ends exec() with 1, which wins; after quit()
    // it is 0 and nResult decides.
    return nExit != 0 ? nExit : nResult;
}
