// SPDX-License-Identifier: MIT
#include "ZuChildProcess.h"
#include "ZuProcessStats.h"
#include "ZuSocketClient.h"
#include "ZuSocketServer.h"
#include "ZuTestTransport.h"
#include "ZuTestWait.h"

#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QVector>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

#include <unistd.h>

namespace {

constexpr int kWaitMs = 120000;
#define TRY_COMPARE(actual, expected) ZU_TRY_COMPARE(actual, expected, kWaitMs)
#define TRY_VERIFY2(expr, message) ZU_TRY_VERIFY2(expr, message, kWaitMs)

bool longRun()
{
    return qEnvironmentVariableIntValue("ZUSOCKET_LOAD_LONG") != 0;
}

// Allowed growth of the resident size over its idle level.
constexpr qint64 kResidentSlackKb = 6 * 1024;
// Allowed growth of the heap in use after every connection has gone: a gone
// client leaves nothing behind, so this is noise, far below a kilobyte per connection.
constexpr qint64 kHeapSlackBytes = 2 * 1024 * 1024;

// Sanitizers make each connection far slower and the memory figures say
// nothing there, so the cycles that show a leak run in the plain builds.
constexpr bool sanitized()
{
    return !ZuProcessStats::residentSizeMeaningful();
}

QByteArray figures(qint64 nBefore, qint64 nAfter)
{
    return QByteArray::number(nBefore) + " -> " + QByteArray::number(nAfter);
}

} // namespace

class TestLoad : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void manyCompanionsAtOnce();
    void companionsComeAndGo();
    void acceptRate();
    void clientReplacedWhileRequestsQueued();
};

// Every message arrives once, in order, tagged with its own client's index,
// and a line sent to each client reaches that client.
void TestLoad::manyCompanionsAtOnce()
{
    const int nCompanions = 200;
    const int nMessages = longRun() ? 1000 : 100;

    ZuSocketServer server;
    const ZuTestEndpoint endpoint = ZuTestTransport::listenOn(server);
    QVERIFY(endpoint.isValid());
    QHash<int, QVector<QString>> hashMessages;
    int nReceived = 0;
    connect(&server, &ZuSocketServer::sgResponse, this, [&](int nClient, const QString &strData) {
        hashMessages[nClient].append(strData);
        ++nReceived;
    });

    ZuChildProcess companion(ZuChildProcess::ForwardErrors);
    QVERIFY(companion.start(
            QStringLiteral(ZU_LOAD_COMPANION),
            QStringList{QStringLiteral("stream")} + ZuTestTransport::targetArgs(endpoint)
                    + QStringList{QStringLiteral("--connections"), QString::number(nCompanions),
                                  QStringLiteral("--messages"), QString::number(nMessages)}));
    QCOMPARE(companion.next().value(QStringLiteral("streamed")).toInt(), nCompanions * nMessages);
    TRY_COMPARE(nReceived, nCompanions * nMessages);

    QCOMPARE(hashMessages.size(), nCompanions);
    QHash<int, int> hashClientOf; // companion connection -> server index
    for (auto it = hashMessages.cbegin(); it != hashMessages.cend(); ++it) {
        const QVector<QString> &listMessages = it.value();
        QVERIFY2(it.key() >= 0 && it.key() < nCompanions, QByteArray::number(it.key()));
        QCOMPARE(listMessages.size(), nMessages);
        const QString strConnection = listMessages.first().section(QLatin1Char(':'), 0, 0);
        for (int k = 0; k < nMessages; ++k)
            QCOMPARE(listMessages.at(k), strConnection + QLatin1Char(':') + QString::number(k));
        QVERIFY2(!hashClientOf.contains(strConnection.toInt()), qPrintable(strConnection));
        hashClientOf.insert(strConnection.toInt(), it.key());
    }

    for (int nClient = 0; nClient < nCompanions; ++nClient)
        server.request(nClient, QStringLiteral("hello %1").arg(nClient));
    for (int i = 0; i < nCompanions; ++i) {
        const QJsonObject line = companion.next();
        const int nConnection = line.value(QStringLiteral("connection")).toInt(-1);
        QVERIFY2(hashClientOf.contains(nConnection), QJsonDocument(line).toJson());
        QCOMPARE(line.value(QStringLiteral("line")).toString(),
                 QStringLiteral("hello %1").arg(hashClientOf.value(nConnection)));
    }
    QCOMPARE(companion.finish(), 0);
    QCOMPARE(nReceived, nCompanions * nMessages);
    qInfo("%d companions, %d messages checked", nCompanions, nReceived);
}

// A worker ends with its connection: after many short-lived companions the
// server holds its idle threads and about its idle memory again, the gone
// clients' heap included.
void TestLoad::companionsComeAndGo()
{
    const int nCycles = longRun() ? 50000 : sanitized() ? 300 : 3000;
    const int nWarmUp = 20;

    ZuSocketServer server;
    const ZuTestEndpoint endpoint = ZuTestTransport::listenOn(server);
    QVERIFY(endpoint.isValid());
    int nReceived = 0;
    connect(&server, &ZuSocketServer::sgResponse, this, [&] { ++nReceived; });

    auto cycle = [&](int nCount) {
        ZuChildProcess companion(ZuChildProcess::ForwardErrors);
        QVERIFY(companion.start(
                QStringLiteral(ZU_LOAD_COMPANION),
                QStringList{QStringLiteral("cycle")} + ZuTestTransport::targetArgs(endpoint)
                        + QStringList{QStringLiteral("--count"), QString::number(nCount)}));
        // A cycle of several round trips takes some 5 ms here.
        QCOMPARE(companion.next(60000 + nCount * 10).value(QStringLiteral("cycled")).toInt(),
                 nCount);
        QCOMPARE(companion.finish(), 0);
    };

    cycle(nWarmUp);
    TRY_COMPARE(nReceived, nWarmUp);
    const int nThreadsIdle = ZuProcessStats::threads();
    const int nDescriptorsIdle = ZuProcessStats::descriptors();
    // The warm-up's workers may still be winding down; the idle level is the lowest seen.
    ZU_TRY_VERIFY(ZuProcessStats::threads() <= nThreadsIdle, kWaitMs);
    const qint64 nResidentIdle = ZuProcessStats::residentKb();
    const qint64 nHeapIdle = ZuProcessStats::heapInUseBytes();

    QElapsedTimer timer;
    timer.start();
    cycle(nCycles);
    TRY_COMPARE(nReceived, nWarmUp + nCycles);
    const qint64 nElapsedMs = qMax<qint64>(1, timer.elapsed());
    TRY_VERIFY2(ZuProcessStats::threads() <= nThreadsIdle,
                figures(nThreadsIdle, ZuProcessStats::threads()));
    TRY_VERIFY2(ZuProcessStats::descriptors() <= nDescriptorsIdle,
                figures(nDescriptorsIdle, ZuProcessStats::descriptors()));
    // The last departures are handled once their workers have ended.
    QTest::qWait(100);
    const qint64 nResident = ZuProcessStats::residentKb();
    const qint64 nHeap = ZuProcessStats::heapInUseBytes();
    qInfo("%d connections cycled (%lld per second with handshake and one frame); threads %d -> %d; "
          "descriptors %d -> %d; resident %lld -> %lld kB; heap in use %lld -> %lld kB",
          nCycles, nCycles * 1000 / nElapsedMs, nThreadsIdle, ZuProcessStats::threads(),
          nDescriptorsIdle, ZuProcessStats::descriptors(), nResidentIdle, nResident,
          nHeapIdle / 1024, nHeap / 1024);
    if (ZuProcessStats::residentSizeMeaningful()) {
        QVERIFY2(nResident <= nResidentIdle + kResidentSlackKb, figures(nResidentIdle, nResident));
        if (nHeapIdle >= 0)
            QVERIFY2(nHeap <= nHeapIdle + kHeapSlackBytes, figures(nHeapIdle, nHeap));
    }
}

// Companions that connect and close at once, as fast as one blocking socket
// can: every one is accepted and reported gone, none is dropped by a full
// listen queue. The rate is printed; a host with many descriptors of its own
// open shows whether the check before each accept depends on them.
void TestLoad::acceptRate()
{
    const int nConnections = longRun() ? 50000 : sanitized() ? 500 : 5000;
    const int nHostDescriptors = 4000;

    ZuSocketServer server;
    // A peer that closes at once is often gone before its owner can be
    // learned, and then refused under SameUser; this measures accepting.
    server.setPeerPolicy(ZuPeer::AnyLocalUser);
    const ZuTestEndpoint endpoint = ZuTestTransport::listenOn(server);
    QVERIFY(endpoint.isValid());
    int nGone = 0;
    connect(&server, &ZuSocketServer::sgClientGone, this, [&] { ++nGone; });

    auto burst = [&](const char *pWhat) {
        nGone = 0;
        QElapsedTimer timer;
        timer.start();
        ZuChildProcess companion(ZuChildProcess::ForwardErrors);
        QVERIFY(companion.start(
                QStringLiteral(ZU_LOAD_COMPANION),
                QStringList{QStringLiteral("burst")} + ZuTestTransport::targetArgs(endpoint)
                        + QStringList{QStringLiteral("--count"), QString::number(nConnections)}));
        const QJsonObject result = companion.next();
        QCOMPARE(result.value(QStringLiteral("burst")).toInt(), nConnections);
        QCOMPARE(result.value(QStringLiteral("failed")).toInt(-1), 0);
        TRY_COMPARE(nGone, nConnections);
        const qint64 nElapsedMs = qMax<qint64>(1, timer.elapsed());
        QCOMPARE(companion.finish(), 0);
        qInfo("%s: %d connect-and-close cycles in %lld ms, %lld per second", pWhat, nConnections,
              nElapsedMs, nConnections * 1000 / nElapsedMs);
    };

    burst("idle host");

    // Descriptors of the host's own, which the check must not read one by one.
    QVector<int> vecHeld;
    for (int i = 0; i < nHostDescriptors; ++i) {
        const int nFd = ::dup(0);
        if (nFd < 0)
            break;
        vecHeld.append(nFd);
    }
    burst(qPrintable(QStringLiteral("host holding %1 more descriptors").arg(vecHeld.size())));
    for (int nFd : qAsConst(vecHeld))
        ::close(nFd);
}

// Replacing the connection again and again while requests wait in the queue
// leaves no thread, descriptor or memory behind, and the last connection
// still answers what is queued.
void TestLoad::clientReplacedWhileRequestsQueued()
{
    const int nReplacements = longRun() ? 1000 : 200;

    ZuChildProcess companion(ZuChildProcess::ForwardErrors);
    ZuTestEndpoint endpoint;
    if (ZuTestTransport::isLocal()) {
        endpoint.strPath = ZuTestTransport::freshPath();
        QVERIFY(companion.start(
                QStringLiteral(ZU_LOAD_COMPANION),
                {QStringLiteral("serve"), QStringLiteral("--socket"), endpoint.strPath}));
        QCOMPARE(companion.next().value(QStringLiteral("socket")).toString(), endpoint.strPath);
    } else {
        QVERIFY(companion.start(QStringLiteral(ZU_LOAD_COMPANION), {QStringLiteral("serve")}));
        endpoint.nPort = quint16(companion.next().value(QStringLiteral("port")).toInt());
        QVERIFY(endpoint.nPort != 0);
    }

    auto *pClient = new ZuSocketClient;
    QSet<short> setPending;
    int nAnswers = 0;
    connect(pClient, &ZuSocketClient::sgResponse, this, [&](short nRequest, const QVariant &) {
        setPending.remove(nRequest);
        ++nAnswers;
    });

    // Each new connection starts with three requests waiting.
    auto replace = [&](int nTimes) {
        for (int i = 0; i < nTimes; ++i) {
            ZuTestTransport::connectClient(*pClient, endpoint);
            ZU_TRY_VERIFY(pClient->isConnected(), kWaitMs);
            while (setPending.size() < 3) {
                const short nRequest = pClient->request(QStringLiteral("r%1").arg(i));
                QVERIFY(nRequest >= 0);
                setPending.insert(nRequest);
            }
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    };

    replace(10);
    const int nThreadsIdle = ZuProcessStats::threads();
    const int nDescriptorsIdle = ZuProcessStats::descriptors();
    const qint64 nResidentIdle = ZuProcessStats::residentKb();

    replace(nReplacements);
    TRY_COMPARE(setPending.size(), 0);

    // One worker of the client's is alive at any time, as at the idle level.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    TRY_VERIFY2(ZuProcessStats::threads() <= nThreadsIdle,
                figures(nThreadsIdle, ZuProcessStats::threads()));
    TRY_VERIFY2(ZuProcessStats::descriptors() <= nDescriptorsIdle,
                figures(nDescriptorsIdle, ZuProcessStats::descriptors()));
    const qint64 nResident = ZuProcessStats::residentKb();
    qInfo("%d replacements, %d answers; threads %d -> %d; descriptors %d -> %d; resident %lld -> "
          "%lld kB",
          nReplacements, nAnswers, nThreadsIdle, ZuProcessStats::threads(), nDescriptorsIdle,
          ZuProcessStats::descriptors(), nResidentIdle, nResident);
    if (ZuProcessStats::residentSizeMeaningful())
        QVERIFY2(nResident <= nResidentIdle + kResidentSlackKb, figures(nResidentIdle, nResident));

    // And once the client is gone, its last worker goes with it.
    delete pClient;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    TRY_VERIFY2(ZuProcessStats::threads() < nThreadsIdle,
                figures(nThreadsIdle, ZuProcessStats::threads()));
    TRY_VERIFY2(ZuProcessStats::descriptors() < nDescriptorsIdle,
                figures(nDescriptorsIdle, ZuProcessStats::descriptors()));
}

QTEST_GUILESS_MAIN(TestLoad)
#include "ZuTestTransport.h"
#include "tst_load.moc"
