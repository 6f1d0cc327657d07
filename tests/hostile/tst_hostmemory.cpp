// SPDX-License-Identifier: MIT
#include "ZuChildProcess.h"
#include "ZuProcessStats.h"
#include "ZuSocketServer.h"
#include "ZuTestTransport.h"
#include "ZuTestWait.h"

#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

namespace {

constexpr int kWaitMs = 240000;

// What may stay of a stream the host discards, and what its reads may hold
// at their peak (the socket buffers and one read's copy).
constexpr qint64 kResidentSlackKb = 8 * 1024;
constexpr qint64 kPeakSlackKb = 24 * 1024;

// 50 MB by default; ZUSOCKET_HOSTILE_MB=500 runs the full-size variant.
qint64 streamBytes()
{
    const int nMegabytes = qEnvironmentVariableIntValue("ZUSOCKET_HOSTILE_MB");
    return qint64(nMegabytes > 0 ? nMegabytes : 50) * 1000 * 1000;
}

} // namespace

class TestHostMemory : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void undeliverableStream_data();
    void undeliverableStream();
};

void TestHostMemory::undeliverableStream_data()
{
    QTest::addColumn<QString>("strPrefix");
    QTest::addColumn<char>("cFill");

    QTest::newRow("after a head that is not FCS") << QStringLiteral("XYZ") << 'A';
    QTest::newRow("after FCS without #") << QStringLiteral("FCS") << 'A';
    QTest::newRow("after FCS and digits without #") << QStringLiteral("FCS") << '7';
    QTest::newRow("a frame declaring more than the limit")
            << QStringLiteral("FCS1000000000#") << 'A';
}

// A companion streaming what can never be delivered leaves the host's
// resident memory where it was, at the end and at the peak.
void TestHostMemory::undeliverableStream()
{
    if (!ZuProcessStats::residentSizeMeaningful())
        QSKIP("sanitizer allocators keep freed memory; the resident size says nothing here");
    QFETCH(QString, strPrefix);
    QFETCH(char, cFill);

    ZuSocketServer server;
    const ZuTestEndpoint endpoint = ZuTestTransport::listenOn(server);
    QVERIFY(endpoint.isValid());
    QSignalSpy spyResponse(&server, &ZuSocketServer::sgResponse);

    const qint64 nBytes = streamBytes();
    ZuChildProcess companion(ZuChildProcess::ForwardErrors);
    QVERIFY(companion.start(
            QStringLiteral(ZU_LOAD_COMPANION),
            QStringList{QStringLiteral("send")} + ZuTestTransport::targetArgs(endpoint)
                    + QStringList{QStringLiteral("--prefix"), strPrefix, QStringLiteral("--bytes"),
                                  QString::number(nBytes), QStringLiteral("--fill"),
                                  QString(QLatin1Char(cFill))}));
    QVERIFY(companion.next(kWaitMs).value(QStringLiteral("connected")).toBool());

    const qint64 nResidentBefore = ZuProcessStats::residentKb();
    const qint64 nReadBefore = ZuProcessStats::bytesRead();
    QVERIFY(ZuProcessStats::resetPeak());
    companion.write("go");

    QCOMPARE(qint64(companion.next(kWaitMs).value(QStringLiteral("sent")).toDouble()), nBytes);
    // Everything sent has been read by the host, not left in the socket.
    ZU_TRY_VERIFY2(ZuProcessStats::bytesRead() - nReadBefore >= nBytes,
                   QByteArray::number(ZuProcessStats::bytesRead() - nReadBefore), kWaitMs);
    const qint64 nResidentAfter = ZuProcessStats::residentKb();
    const qint64 nPeak = ZuProcessStats::peakResidentKb();
    qInfo("%lld MB after \"%s\": resident %lld -> %lld kB, peak %lld kB", nBytes / 1000000,
          qPrintable(strPrefix), nResidentBefore, nResidentAfter, nPeak);

    QCOMPARE(spyResponse.count(), 0);
    QVERIFY2(nResidentAfter <= nResidentBefore + kResidentSlackKb,
             qPrintable(QStringLiteral("%1 -> %2 kB").arg(nResidentBefore).arg(nResidentAfter)));
    QVERIFY2(nPeak <= nResidentBefore + kPeakSlackKb,
             qPrintable(QStringLiteral("peak %1 kB over %2 kB").arg(nPeak).arg(nResidentBefore)));
}

QTEST_GUILESS_MAIN(TestHostMemory)
#include "tst_hostmemory.moc"
