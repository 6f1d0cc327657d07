// SPDX-License-Identifier: MIT
// What checking the peer's user costs per connection: the look-up alone
// (netlink and the /proc tables), connectToHost to sgConnected, and a server
// accepting one companion up to its first message, each under SameUser (the
// check) and AnyLocalUser (no look-up). One JSON line per row, medians and
// means in microseconds.
//
//   bench_peercheck [--count N]

#include "ZuSocketClient.h"
#include "ZuSocketServer.h"
#include "platform/ZuPeerCredentials.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtCore/QTimer>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// The number in the header is the length of the whole frame, header included: "FCS13#" is 6 bytes
// and "SYN-ACK" 7, which makes 13. In kHello it is 6 + 5 = 11. Changing a text means changing its
// number too.
const QByteArray kHandshakeAnswer = QByteArrayLiteral("FCS13#SYN-ACK");
const QByteArray kHello = QByteArrayLiteral("FCS11#hello");

// Takes the samples by value because the sort reorders them. The median is the element at size /
// 2, so with 300 samples it is the 151st smallest, not the mean of the middle two. An empty vector
// gives 0 for both figures instead of a division by zero.
void printRow(const char *pRow, std::vector<double> vecMicros)
{
    std::sort(vecMicros.begin(), vecMicros.end());
    double dSum = 0;
    for (double d : vecMicros)
        dSum += d;
    QJsonObject row;
    row.insert(QStringLiteral("row"), QLatin1String(pRow));
    row.insert(QStringLiteral("count"), int(vecMicros.size()));
    row.insert(QStringLiteral("median_us"),
               vecMicros.empty() ? 0.0 : vecMicros[vecMicros.size() / 2]);
    row.insert(QStringLiteral("mean_us"),
               vecMicros.empty() ? 0.0 : dSum / double(vecMicros.size()));
    std::printf("%s\n", QJsonDocument(row).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
}

// Runs the loop until fnDone holds or 10 s pass; false on the bound.
template <typename Done> bool spin(Done fnDone)
{
    // The condition is tested before the clock, so one that already holds returns true without
    // running the loop at all.
    QElapsedTimer timer;
    timer.start();
    while (!fnDone()) {
        if (timer.elapsed() > 10000)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}

// Times the look-up on one real loopback connection, made once and kept open for the whole row. No
// event loop runs here, hence the blocking waits: the descriptor must belong to a connected socket
// before the first sample.
void benchLookup(int nCount, bool bProcOnly)
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    client.waitForConnected(10000);
    server.waitForNewConnection(10000);
    // Held only to keep the server's end of the connection open while the look-ups run.
    std::unique_ptr<QTcpSocket> pAccepted(server.nextPendingConnection());
    ZuPeerCredentialsForTests::setProcTableOnly(bProcOnly);
    std::vector<double> vecMicros;
    for (int i = 0; i < nCount; ++i) {
        QElapsedTimer timer;
        timer.start();
        // Only this call lies between the start and the reading of the clock; 2500 ns are stored
        // as 2.5.
        const ZuPeerCredentials credentials = zuTcpPeerCredentials(client.socketDescriptor());
        vecMicros.push_back(double(timer.nsecsElapsed()) / 1000.0);
        if (!credentials.bKnown) {
            std::fprintf(stderr, "look-up failed: %s\n", qPrintable(credentials.strError));
            return;
        }
    }
    // The setting outlives this function, so a completed row puts it back for the rows that
    // follow.
    ZuPeerCredentialsForTests::setProcTableOnly(false);
    printRow(bProcOnly ? "lookup, proc tables" : "lookup, netlink", vecMicros);
}

// A companion in this thread that answers every "SYN" at once.
void benchClient(int nCount, ZuPeer::Policy nPolicy)
{
    QTcpServer companion;
    companion.listen(QHostAddress::LocalHost, 0);
    // Declared after companion so that it is destroyed first. The accepted sockets are children of
    // the server, which would otherwise delete them before their unique_ptrs do.
    std::vector<std::unique_ptr<QTcpSocket>> vecAccepted;
    QObject::connect(&companion, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *pSocket = companion.nextPendingConnection()) {
            vecAccepted.emplace_back(pSocket);
            QObject::connect(pSocket, &QIODevice::readyRead, pSocket, [pSocket] {
                if (pSocket->readAll().contains("SYN\n"))
                    pSocket->write(kHandshakeAnswer);
            });
        }
    });
    ZuSocketClient client;
    client.setPeerPolicy(nPolicy);
    int nConnected = 0;
    QObject::connect(&client, &ZuSocketClient::sgConnected, [&] { ++nConnected; });
    std::vector<double> vecMicros;
    for (int i = 0; i < nCount; ++i) {
        QElapsedTimer timer;
        timer.start();
        client.connectToHost(companion.serverPort());
        // The counter runs on over the whole row, so sample i waits for the count i + 1.
        if (!spin([&] { return nConnected == i + 1; })) {
            std::fprintf(stderr, "no sgConnected\n");
            return;
        }
        vecMicros.push_back(double(timer.nsecsElapsed()) / 1000.0);
        // Closes the companion's end after the sample is taken, so the teardown is not part of the
        // time, and keeps one socket per sample from piling up.
        vecAccepted.clear();
    }
    printRow(nPolicy == ZuPeer::SameUser ? "connectToHost to sgConnected, SameUser"
                                         : "connectToHost to sgConnected, AnyLocalUser",
             vecMicros);
}

// One companion connects, answers and sends "hello"; timed until the server
// delivers that message.
void benchServer(int nCount, ZuPeer::Policy nPolicy)
{
    ZuSocketServer server;
    server.setPeerPolicy(nPolicy);
    server.listen(0);
    int nMessages = 0;
    QObject::connect(&server, &ZuSocketServer::sgResponse, [&] { ++nMessages; });
    std::vector<double> vecMicros;
    for (int i = 0; i < nCount; ++i) {
        // A new socket for each sample; it is closed at the end of the loop body, after the clock
        // was read.
        QTcpSocket companion;
        QElapsedTimer timer;
        timer.start();
        companion.connectToHost(QHostAddress::LocalHost, server.serverPort());
        // The socket buffers this until the connection stands. Both frames, 24 bytes, go out
        // without waiting for the server's "SYN", so the companion adds no turn of its own to the
        // time.
        companion.write(kHandshakeAnswer + kHello);
        if (!spin([&] { return nMessages == i + 1; })) {
            std::fprintf(stderr, "no message from the companion\n");
            return;
        }
        vecMicros.push_back(double(timer.nsecsElapsed()) / 1000.0);
    }
    printRow(nPolicy == ZuPeer::SameUser ? "accept to first message, SameUser"
                                         : "accept to first message, AnyLocalUser",
             vecMicros);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption countOption(QStringLiteral("count"),
                                         QStringLiteral("Samples per row."), QStringLiteral("N"),
                                         QStringLiteral("300"));
    parser.addOption(countOption);
    parser.process(app);
    // Text that is not a number converts to 0 and, like 0 or less, becomes 1.
    const int nCount = qMax(1, parser.value(countOption).toInt());
    // A line per connection would be timed with it.
    QLoggingCategory::setFilterRules(QStringLiteral("ZUSOCKET.info=false"));

    // With the default count this is 3000 samples through netlink, against 300 through the proc
    // tables.
    benchLookup(nCount * 10, false);
    benchLookup(nCount, true);
    // Alternated, so that a drift of the machine touches both policies alike.
    for (int nRound = 0; nRound < 2; ++nRound) {
        // Two rounds print each of these four rows twice, under the same name.
        benchClient(nCount, ZuPeer::AnyLocalUser);
        benchClient(nCount, ZuPeer::SameUser);
        benchServer(nCount, ZuPeer::AnyLocalUser);
        benchServer(nCount, ZuPeer::SameUser);
    }
    return 0;
}
