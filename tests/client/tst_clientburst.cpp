// SPDX-License-Identifier: MIT
// Bursts of requests made through handles: queued by their bytes, never
// refused for the id count, each answered once with its own answer; and the
// backpressure mark a host paces itself by.

#include "ZuChildProcess.h"
#include "ZuClientFixture.h"
#include "ZuReply.h"
#include "ZuSocketClient.h"
#include "ZuTestWait.h"

#include <QtTest/QtTest>

#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int kWaitMs = ZuClientFixture::kWaitMs;

} // namespace

class TestClientBurst : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void burstIsQueued_data();
    void burstIsQueued();
    void backpressureHasHysteresis();
};

void TestClientBurst::burstIsQueued_data()
{
    QTest::addColumn<int>("threads");
    QTest::newRow("one thread") << 1;
    QTest::newRow("four threads") << 4;
}

// Ten times the id count in a tight loop against the tool's companion: every
// request is accepted and answered with its own text, once.
void TestClientBurst::burstIsQueued()
{
    QFETCH(int, threads);
    constexpr int kCount = 5000;
    ZuChildProcess child(ZuChildProcess::ForwardErrors);
    QVERIFY(child.start(
            ZuChildProcess::toolPath(),
            {QStringLiteral("companion"), QStringLiteral("--port"), QStringLiteral("0")}));
    const quint16 nPort = child.waitForListening();
    QVERIFY(nPort != 0);

    ZuSocketClient client;
    QSignalSpy spyConnected(&client, &ZuSocketClient::sgConnected);
    client.connectToHost(nPort);
    QVERIFY(spyConnected.wait(kWaitMs));

    // Every callback runs in this thread, the receiver's.
    QObject receiver;
    std::vector<int> vecAnswers(size_t(kCount), 0);
    int nWrong = 0;
    int nFailures = 0;
    int nDone = 0;
    QString strFailure;
    const auto sendRange = [&](int nFrom, int nTo) {
        for (int i = nFrom; i < nTo; ++i) {
            client.send(
                    QStringLiteral("raw:b%1").arg(i), &receiver,
                    [&, i](const QVariant &value) {
                        ++nDone;
                        if (value.toString() == QStringLiteral("b%1").arg(i))
                            ++vecAnswers[size_t(i)];
                        else
                            ++nWrong;
                    },
                    [&](ZuSocketClient::Failure, const QString &strText) {
                        ++nDone;
                        ++nFailures;
                        strFailure = strText;
                    });
        }
    };
    if (threads == 1) {
        sendRange(0, kCount);
    } else {
        std::vector<std::thread> listThreads;
        for (int t = 0; t < threads; ++t)
            listThreads.emplace_back(sendRange, kCount * t / threads, kCount * (t + 1) / threads);
        for (std::thread &thread : listThreads)
            thread.join();
    }
    ZU_TRY_COMPARE(nDone, kCount, 120000);
    QVERIFY2(nFailures == 0,
             qPrintable(QStringLiteral("%1 failed: %2").arg(nFailures).arg(strFailure)));
    QCOMPARE(nWrong, 0);
    for (int i = 0; i < kCount; ++i)
        QVERIFY2(vecAnswers[size_t(i)] == 1, qPrintable(QStringLiteral("request %1").arg(i)));
    QCOMPARE(client.queuedBytes(), qint64(0));
}

// The mark rises at three quarters of the bound and falls only at half, so a
// queue that drains one request at a time tells of it once each way.
void TestClientBurst::backpressureHasHysteresis()
{
    ZuClientFixture fx;
    const int nConnection = fx.connectAndWait();
    QVERIFY(nConnection >= 0);
    // 110 bytes a request: "%04x#" and 50 characters in UTF-16.
    fx.client.setMaxQueuedBytes(1200);
    QSignalSpy spyPressure(&fx.client, &ZuSocketClient::sgBackpressureChanged);
    const QString strText(50, QLatin1Char('x'));
    std::vector<std::unique_ptr<ZuReply>> listReplies;
    for (int i = 0; i < 8; ++i)
        listReplies.emplace_back(fx.client.send(strText));
    QCOMPARE(fx.client.queuedBytes(), qint64(880));
    QVERIFY(!fx.client.hasBackpressure());
    listReplies.emplace_back(fx.client.send(strText));
    QVERIFY(fx.client.hasBackpressure());
    QVERIFY(spyPressure.wait(kWaitMs));
    QCOMPARE(spyPressure.at(0).at(0).toBool(), true);

    // Answered one by one: 880, 770, 660 bytes keep the mark, 550 ends it.
    for (int i = 0; i < 4; ++i) {
        ZU_TRY_COMPARE(fx.requestLines(nConnection).size(), i + 1, kWaitMs);
        const QByteArray baLine = fx.requestLines(nConnection).last();
        fx.answer(baLine.left(5) + "raw:done", nConnection);
        ZU_TRY_VERIFY(listReplies[size_t(i)]->isFinished(), kWaitMs);
        QVERIFY2(!listReplies[size_t(i)]->isFailed(),
                 qPrintable(listReplies[size_t(i)]->failureText()));
        QCOMPARE(fx.client.hasBackpressure(), i < 3);
        // The mark's signal was posted before the reply's, so it is here by now.
        QCoreApplication::processEvents();
        QCOMPARE(spyPressure.count(), i < 3 ? 1 : 2);
    }
    QCOMPARE(spyPressure.at(1).at(0).toBool(), false);
}

QTEST_GUILESS_MAIN(TestClientBurst)
#include "tst_clientburst.moc"
