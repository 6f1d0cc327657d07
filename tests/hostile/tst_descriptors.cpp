// SPDX-License-Identifier: MIT
#include "ZuCompanionProcess.h"
#include "ZuProcessStats.h"
#include "ZuSocketServer.h"
#include "ZuTestTransport.h"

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
    void moreCompanionsThanDescriptors();
};

// With more companions than descriptors the host stays up, serves as many as
// it has room for, closes the others at once, and serves new companions again
// once earlier ones have gone.
void TestDescriptors::moreCompanionsThanDescriptors()
{
    ZuSocketServer server;
    const ZuTestEndpoint endpoint = ZuTestTransport::listenOn(server);
    QVERIFY(endpoint.isValid());

    // The companion process starts before the limit is lowered, so it keeps
    // its own, and every pipe to it exists already.
    ZuCompanionProcess companion;
    QVERIFY(companion.start(QStringList{QStringLiteral("hold")}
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
    QVERIFY2(nServed > 0 && nServed < nOffered, QJsonDocument(result).toJson());
    QCOMPARE(result.value(QStringLiteral("pending")).toInt(), 0);
    QCOMPARE(nServed + nClosed, nOffered);

    companion.write("close");
    QVERIFY(companion.next(kWaitMs).contains(QStringLiteral("closed all")));
    QTRY_VERIFY2_WITH_TIMEOUT(ZuProcessStats::threads() <= nThreadsIdle,
                              QByteArray::number(ZuProcessStats::threads()), kWaitMs);

    companion.write("open 5");
    result = companion.next(kWaitMs);
    QCOMPARE(result.value(QStringLiteral("served")).toInt(), 5);
    companion.write("quit");
    QCOMPARE(companion.finish(), 0);
}

QTEST_GUILESS_MAIN(TestDescriptors)
#include "tst_descriptors.moc"
