// SPDX-License-Identifier: MIT
#include "ZuChildProcess.h"
#include "ZuLogCapture.h"
#include "ZuProcessStats.h"
#include "ZuSocketServer.h"
#include "ZuTestTransport.h"
#include "ZuTestWait.h"

#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

#include <sys/resource.h>

namespace {

constexpr int kWaitMs = 60000;

// Lowers the soft descriptor limit for as long as it lives.
class ZuDescriptorLimit
{
public:
    explicit ZuDescriptorLimit(rlim_t nLimit)
    {
        m_bSaved = getrlimit(RLIMIT_NOFILE, &m_saved) == 0;
        rlimit lowered = m_saved;
        lowered.rlim_cur = nLimit;
        m_bLowered = m_bSaved && setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~ZuDescriptorLimit()
    {
        if (m_bLowered)
            setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    bool isLowered() const { return m_bLowered; }

private:
    rlimit m_saved{};
    bool m_bSaved = false;
    bool m_bLowered = false;
};

} // namespace

class TestDescriptors : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { ZuLogCapture::install(); }
    void init() { ZuLogCapture::clear(); }

    void moreCompanionsThanDescriptors();
    void companionGetsInPastSilentConnections_data();
    void companionGetsInPastSilentConnections();
};

// With more companions than descriptors the host stays up and runs no more
// workers than it has room for: a newcomer takes the place of an earlier
// connection still in its handshake, or is closed at once. It serves new
// companions again once earlier ones have gone.
void TestDescriptors::moreCompanionsThanDescriptors()
{
    ZuSocketServer server;
    const ZuTestEndpoint endpoint = ZuTestTransport::listenOn(server);
    QVERIFY(endpoint.isValid());

    // The companion process starts before the limit is lowered, so it keeps
    // its own, and every pipe to it exists already.
    ZuChildProcess companion(ZuChildProcess::ForwardErrors);
    QVERIFY(companion.start(QStringLiteral(ZU_LOAD_COMPANION),
                            QStringList{QStringLiteral("hold")}
                                    + ZuTestTransport::targetArgs(endpoint) + QStringList{}));
    const int nThreadsIdle = ZuProcessStats::threads();
    const int nOpenIdle = ZuProcessStats::descriptors();
    const int nRoom = 80;
    ZuDescriptorLimit limit(rlim_t(nOpenIdle + nRoom));
    QVERIFY(limit.isLowered());

    const int nOffered = 100; // each served companion takes at least two descriptors
    companion.write("open " + QByteArray::number(nOffered));
    QJsonObject result = companion.next(kWaitMs);
    const int nServed = result.value(QStringLiteral("served")).toInt(-1);
    const int nClosed = result.value(QStringLiteral("closed")).toInt(-1);
    qInfo("limit %d: %d offered, %d served, %d closed at once", nOpenIdle + nRoom, nOffered,
          nServed, nClosed);
    QCOMPARE(result.value(QStringLiteral("opened")).toInt(), nOffered);
    QVERIFY2(nServed > 0, QJsonDocument(result).toJson());
    // One thread per worker, each with at least two descriptors.
    QVERIFY2(ZuProcessStats::threads() - nThreadsIdle <= nRoom / 2,
             QByteArray::number(ZuProcessStats::threads()));
    QCOMPARE(result.value(QStringLiteral("pending")).toInt(), 0);
    QCOMPARE(nServed + nClosed, nOffered);

    companion.write("close");
    QVERIFY(companion.next(kWaitMs).contains(QStringLiteral("closed all")));
    ZU_TRY_VERIFY2(ZuProcessStats::threads() <= nThreadsIdle,
                   QByteArray::number(ZuProcessStats::threads()), kWaitMs);

    companion.write("open 5");
    result = companion.next(kWaitMs);
    QCOMPARE(result.value(QStringLiteral("served")).toInt(), 5);
    companion.write("quit");
    QCOMPARE(companion.finish(), 0);
}

void TestDescriptors::companionGetsInPastSilentConnections_data()
{
    QTest::addColumn<int>("nMaxClients");
    QTest::addColumn<int>("nIdle");   // handshaken clients that then say nothing
    QTest::addColumn<int>("nSilent"); // connections that never answer "SYN"
    QTest::addColumn<int>("nAdmitted");

    QTest::newRow("descriptors run short") << 0 << 0 << 100 << 4;
    QTest::newRow("maxClients filled before the handshake") << 10 << 0 << 20 << 4;
    QTest::newRow("maxClients filled by handshaken clients") << 4 << 4 << 0 << 0;
}

// Connections that never answer "SYN", filling the descriptors or the client
// limit, do not keep a companion that answers out; handshaken clients filling
// the limit are the host's choice, and a newcomer is turned away.
void TestDescriptors::companionGetsInPastSilentConnections()
{
    QFETCH(int, nMaxClients);
    QFETCH(int, nIdle);
    QFETCH(int, nSilent);
    QFETCH(int, nAdmitted);
    const int nGood = 4;

    ZuSocketServer server;
    server.setMaxClients(nMaxClients);
    const ZuTestEndpoint endpoint = ZuTestTransport::listenOn(server);
    QVERIFY(endpoint.isValid());
    QSignalSpy spyResponse(&server, SIGNAL(sgResponse(int, const QString &)));
    QSignalSpy spyGone(&server, SIGNAL(sgClientGone(int)));

    // Both companions start before the limit is lowered, keeping their own.
    ZuChildProcess idle(ZuChildProcess::ForwardErrors);
    if (nIdle > 0) {
        QVERIFY(idle.start(
                QStringLiteral(ZU_LOAD_COMPANION),
                QStringList{QStringLiteral("stream")} + ZuTestTransport::targetArgs(endpoint)
                        + QStringList{QStringLiteral("--connections"), QString::number(nIdle),
                                      QStringLiteral("--messages"), QStringLiteral("1")}));
        ZU_TRY_COMPARE(spyResponse.count(), nIdle, kWaitMs);
        spyResponse.clear();
    }
    ZuChildProcess silent(ZuChildProcess::ForwardErrors);
    QVERIFY(silent.start(QStringLiteral(ZU_LOAD_COMPANION),
                         QStringList{QStringLiteral("hold")}
                                 + ZuTestTransport::targetArgs(endpoint)));
    ZuDescriptorLimit limit(rlim_t(ZuProcessStats::descriptors() + 80));
    QVERIFY(limit.isLowered());
    if (nSilent > 0) {
        silent.write("open " + QByteArray::number(nSilent));
        const QJsonObject result = silent.next(kWaitMs);
        QCOMPARE(result.value(QStringLiteral("opened")).toInt(), nSilent);
        QCOMPARE(result.value(QStringLiteral("pending")).toInt(), 0);
    }

    // One after the other: connect, handshake, one frame "cycle:<i>", close.
    ZuChildProcess good(ZuChildProcess::ForwardErrors);
    QVERIFY(good.start(QStringLiteral(ZU_LOAD_COMPANION),
                       QStringList{QStringLiteral("cycle")} + ZuTestTransport::targetArgs(endpoint)
                               + QStringList{QStringLiteral("--count"), QString::number(nGood)}));
    const int nExit = good.finish();
    QCOMPARE(nExit, nAdmitted == nGood ? 0 : 1);
    const auto admitted = [&spyResponse] {
        int nGot = 0;
        for (const QList<QVariant> &listArgs : qAsConst(spyResponse))
            nGot += listArgs.at(1).toString().startsWith(QLatin1String("cycle:")) ? 1 : 0;
        return nGot;
    };
    // The last frame may still be on its way when the companion has ended.
    ZU_TRY_COMPARE(admitted(), nAdmitted, kWaitMs);
    qInfo("%d of %d companions admitted", admitted(), nGood);

    // Every client closed to make room is reported gone; the log names it.
    const QRegularExpression reShed(QStringLiteral("^Client (\\d+) closed before its handshake"));
    QList<int> listShed;
    for (const QString &strMessage : ZuLogCapture::messages()) {
        const QRegularExpressionMatch match = reShed.match(strMessage);
        if (match.hasMatch())
            listShed.append(match.captured(1).toInt());
    }
    if (nAdmitted == 0) {
        QVERIFY(listShed.isEmpty());
        QVERIFY(ZuLogCapture::messages().contains(
                QStringLiteral("Connection closed: %1 clients connected, the most allowed")
                        .arg(nMaxClients)));
    } else {
        QVERIFY(!listShed.isEmpty());
    }
    for (int nClient : qAsConst(listShed))
        ZU_TRY_VERIFY(spyGone.contains(QVariantList{nClient}), kWaitMs);

    for (int nClient = 0; nClient < nIdle; ++nClient)
        server.request(nClient, QStringLiteral("done"));
    if (nIdle > 0)
        QCOMPARE(idle.finish(), 0);
    silent.write("quit");
    QCOMPARE(silent.finish(), 0);
}

QTEST_GUILESS_MAIN(TestDescriptors)
#include "tst_descriptors.moc"
