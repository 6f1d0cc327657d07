#include "ZuCompanionProcess.h"
#include "ZuProcessStats.h"
#include "ZuSocketClient.h"
#include "ZuSocketServer.h"

#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QVector>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

namespace {

constexpr int kWaitMs = 120000;
#define TRY_COMPARE(actual, expected) QTRY_COMPARE_WITH_TIMEOUT(actual, expected, kWaitMs)
#define TRY_VERIFY2(expr, message) QTRY_VERIFY2_WITH_TIMEOUT(expr, message, kWaitMs)

bool longRun()
{
    return qEnvironmentVariableIntValue("ZUSOCKET_LOAD_LONG") != 0;
}

// Allowed growth of the resident size over its idle level.
constexpr qint64 kResidentSlackKb = 6 * 1024;

QByteArray figures(qint64 nBefore, qint64 nAfter)
{
    return QByteArray::number(nBefore) + " -> " + QByteArray::number(nAfter);
}

} // namespace

class TestLoad : public QObject
{
    Q_OBJECT

private slots:
    void manyCompanionsAtOnce();
    void companionsComeAndGo();
    void clientReplacedWhileRequestsQueued();
};

// Every message arrives once, in order, tagged with its own client's index,
// and a line sent to each client reaches that client.
void TestLoad::manyCompanionsAtOnce()
{
    const int nCompanions = 200;
    const int nMessages = longRun() ? 1000 : 100;

    ZuSocketServer server;
    QVERIFY(server.listen(0));
    QHash<int, QVector<QString>> hashMessages;
    int nReceived = 0;
    connect(&server, &ZuSocketServer::sgResponse, this,
            [&](int nClient, const QString &strData) {
                hashMessages[nClient].append(strData);
                ++nReceived;
            });

    ZuCompanionProcess companion;
    QVERIFY(companion.start({QStringLiteral("stream"), QStringLiteral("--port"),
                             QString::number(server.serverPort()), QStringLiteral("--connections"),
                             QString::number(nCompanions), QStringLiteral("--messages"),
                             QString::number(nMessages)}));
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
// server holds its idle threads and about its idle memory again.
void TestLoad::companionsComeAndGo()
{
    const int nCycles = longRun() ? 2000 : 300;
    const int nWarmUp = 20;

    ZuSocketServer server;
    QVERIFY(server.listen(0));
    int nReceived = 0;
    connect(&server, &ZuSocketServer::sgResponse, this, [&] { ++nReceived; });

    auto cycle = [&](int nCount) {
        ZuCompanionProcess companion;
        QVERIFY(companion.start({QStringLiteral("cycle"), QStringLiteral("--port"),
                                 QString::number(server.serverPort()), QStringLiteral("--count"),
                                 QString::number(nCount)}));
        QCOMPARE(companion.next().value(QStringLiteral("cycled")).toInt(), nCount);
        QCOMPARE(companion.finish(), 0);
    };

    cycle(nWarmUp);
    TRY_COMPARE(nReceived, nWarmUp);
    const int nThreadsIdle = ZuProcessStats::threads();
    const int nDescriptorsIdle = ZuProcessStats::descriptors();
    // The warm-up's workers may still be winding down; the idle level is the lowest seen.
    QTRY_VERIFY_WITH_TIMEOUT(ZuProcessStats::threads() <= nThreadsIdle, kWaitMs);
    const qint64 nResidentIdle = ZuProcessStats::residentKb();

    cycle(nCycles);
    TRY_COMPARE(nReceived, nWarmUp + nCycles);
    TRY_VERIFY2(ZuProcessStats::threads() <= nThreadsIdle,
                figures(nThreadsIdle, ZuProcessStats::threads()));
    TRY_VERIFY2(ZuProcessStats::descriptors() <= nDescriptorsIdle,
                figures(nDescriptorsIdle, ZuProcessStats::descriptors()));
    const qint64 nResident = ZuProcessStats::residentKb();
    qInfo("%d connections cycled; threads %d -> %d; descriptors %d -> %d; resident %lld -> %lld kB",
          nCycles, nThreadsIdle, ZuProcessStats::threads(), nDescriptorsIdle,
          ZuProcessStats::descriptors(), nResidentIdle, nResident);
    if (ZuProcessStats::residentSizeMeaningful())
        QVERIFY2(nResident <= nResidentIdle + kResidentSlackKb, figures(nResidentIdle, nResident));
}

// Replacing the connection again and again while requests wait in the queue
// leaves no thread, descriptor or memory behind, and the last connection
// still answers what is queued.
void TestLoad::clientReplacedWhileRequestsQueued()
{
    const int nReplacements = longRun() ? 1000 : 200;

    ZuCompanionProcess companion;
    QVERIFY(companion.start({QStringLiteral("serve")}));
    const quint16 nPort = quint16(companion.next().value(QStringLiteral("port")).toInt());
    QVERIFY(nPort != 0);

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
            pClient->connectToHost(nPort);
            QTRY_VERIFY_WITH_TIMEOUT(pClient->isConnected(), kWaitMs);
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
    qInfo("%d replacements, %d answers; threads %d -> %d; descriptors %d -> %d; resident %lld -> %lld kB",
          nReplacements, nAnswers, nThreadsIdle, ZuProcessStats::threads(),
          nDescriptorsIdle, ZuProcessStats::descriptors(), nResidentIdle, nResident);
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
#include "tst_load.moc"
