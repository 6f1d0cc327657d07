// SPDX-License-Identifier: MIT
// zusocket proxy between a host and a companion: every byte passes unchanged
// in both directions, on several connections at once, and each line or frame
// is recorded as one JSON line, the malformed ones named; a side that stops
// reading holds the proxy's memory to its bound.
#include "ZuChildProcess.h"
#include "ZuProcessStats.h"
#include "ZuTestShard.h"
#include "ZuTestWait.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#include <memory>
#include <vector>

namespace {

constexpr int kWaitMs = 60000;
constexpr int kRepeat = 10000;
constexpr qint64 kMiB = 1024 * 1024;

// The resident size of another process, in KiB; -1 when it cannot be read.
qint64 residentKb(qint64 nPid)
{
    const QByteArray baPath = "/proc/" + QByteArray::number(nPid) + "/status";
    return ZuProcessStats::field(baPath.constData(), "VmRSS");
}

QList<QJsonObject> records(const QByteArray &baOutput)
{
    QList<QJsonObject> list;
    for (const QByteArray &baLine : baOutput.split('\n')) {
        if (!baLine.isEmpty())
            list.append(QJsonDocument::fromJson(baLine).object());
    }
    return list;
}

int count(const QList<QJsonObject> &listRecords, const QString &strKind)
{
    int n = 0;
    for (const QJsonObject &record : listRecords)
        n += record.value(QStringLiteral("kind")).toString() == strKind ? 1 : 0;
    return n;
}

// The records of one connection, in the order they were printed.
QList<QJsonObject> ofConnection(const QList<QJsonObject> &listRecords, int nConnection)
{
    QList<QJsonObject> list;
    for (const QJsonObject &record : listRecords) {
        if (record.value(QStringLiteral("connection")).toInt() == nConnection)
            list.append(record);
    }
    return list;
}

// Whether a connection's record opens with its "open" line and ends with its "closed" one.
bool framedByOpenAndClosed(const QList<QJsonObject> &listRecords)
{
    return listRecords.size() >= 2
            && listRecords.constFirst().value(QStringLiteral("open")).toBool()
            && listRecords.constLast().value(QStringLiteral("closed")).toBool();
}

} // namespace

class TestToolProxy : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { ZU_TEST_SHARD(); }
    // In this order the two long ones run in different shards.
    void repeatedRequests();
    void boundedWhilePeerStopsReading();
    void bytesUnchanged();
    void unreachableCompanion();
};

// A whole lock-step run through the proxy: every answer arrives as it would directly.
void TestToolProxy::repeatedRequests()
{
    ZuChildProcess companion;
    QVERIFY(companion.start(
            ZuChildProcess::toolPath(),
            {QStringLiteral("companion"), QStringLiteral("--port"), QStringLiteral("0")}));
    const quint16 nCompanion = companion.waitForListening();
    QVERIFY(nCompanion != 0);
    ZuChildProcess proxy;
    QVERIFY(proxy.start(ZuChildProcess::toolPath(),
                        {QStringLiteral("proxy"), QStringLiteral("--listen"), QStringLiteral("0"),
                         QStringLiteral("--to"), QString::number(nCompanion)}));
    const quint16 nProxy = proxy.waitForListening();
    QVERIFY(nProxy != 0);

    ZuChildProcess request;
    const QString strText = QStringLiteral("grüße \u6771\u4eac");
    QVERIFY(request.start(ZuChildProcess::toolPath(),
                          {QStringLiteral("request"), QStringLiteral("--port"),
                           QString::number(nProxy), QStringLiteral("--repeat"),
                           QString::number(kRepeat), strText}));
    // The event loop runs meanwhile, so that the proxy's record is read as it comes:
    // a proxy whose output nobody reads stops at a full pipe, like any program.
    ZU_TRY_VERIFY(request.process().state() == QProcess::NotRunning, kWaitMs * 2);
    QVERIFY(request.waitForExit());
    QVERIFY2(request.process().exitCode() == 0, request.errors().constData());
    const QList<QByteArray> listAnswers = request.output().split('\n');
    QCOMPARE(listAnswers.size(), kRepeat + 1); // and the empty piece after the last "\n"
    for (int i = 0; i < kRepeat; ++i) {
        const QJsonObject answer = QJsonDocument::fromJson(listAnswers.at(i)).object();
        QCOMPARE(answer.value(QStringLiteral("value"))
                         .toObject()
                         .value(QStringLiteral("echo"))
                         .toString(),
                 strText);
    }

    // The request client has gone, so the proxy's record of that connection is complete.
    QList<QJsonObject> listRecords;
    ZU_TRY_VERIFY(
            [&] {
                listRecords = records(proxy.output());
                return !listRecords.isEmpty()
                        && listRecords.constLast().value(QStringLiteral("closed")).toBool();
            }(),
            kWaitMs);
    QCOMPARE(count(listRecords, QStringLiteral("request")), kRepeat);
    QCOMPARE(count(listRecords, QStringLiteral("answer")), kRepeat);
    QCOMPARE(count(listRecords, QStringLiteral("handshake")), 3);
    QCOMPARE(count(listRecords, QStringLiteral("malformed")), 0);
    // The host's "SYN" is read before the companion's side is up, and still comes after "open".
    QVERIFY(framedByOpenAndClosed(ofConnection(listRecords, 1)));
    for (const QJsonObject &record : listRecords) {
        if (record.value(QStringLiteral("kind")).toString() == QLatin1String("request")) {
            QCOMPARE(record.value(QStringLiteral("text")).toString(), strText);
            QCOMPARE(record.value(QStringLiteral("from")).toString(), QStringLiteral("host"));
            QVERIFY(!record.value(QStringLiteral("time")).toString().isEmpty());
            QCOMPARE(record.value(QStringLiteral("connection")).toInt(), 1);
        }
    }
    QVERIFY(!proxy.errors().contains("malformed"));
}

// Bytes of every value, in both directions and on three connections at once,
// come out as they went in, also after the proxy has flagged them as malformed.
void TestToolProxy::bytesUnchanged()
{
    QTcpServer target;
    QVERIFY(target.listen(QHostAddress(QHostAddress::LocalHost), 0));
    std::vector<std::unique_ptr<QTcpSocket>> listFar;
    connect(&target, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *pSocket = target.nextPendingConnection())
            listFar.emplace_back(pSocket)->setParent(nullptr);
    });
    ZuChildProcess proxy;
    QVERIFY(proxy.start(ZuChildProcess::toolPath(),
                        {QStringLiteral("proxy"), QStringLiteral("--listen"), QStringLiteral("0"),
                         QStringLiteral("--to"), QString::number(target.serverPort()),
                         QStringLiteral("--raw")}));
    const quint16 nProxy = proxy.waitForListening();
    QVERIFY(nProxy != 0);

    QByteArray baAll;
    for (int i = 0; i < 256; ++i)
        baAll.append(char(i));
    baAll = baAll.repeated(64);
    constexpr int kConnections = 3;
    std::vector<std::unique_ptr<QTcpSocket>> listNear;
    for (int i = 0; i < kConnections; ++i) {
        listNear.push_back(std::make_unique<QTcpSocket>());
        listNear.back()->connectToHost(QHostAddress(QHostAddress::LocalHost), nProxy);
        QVERIFY(listNear.back()->waitForConnected(kWaitMs));
    }
    ZU_TRY_COMPARE(int(listFar.size()), kConnections, kWaitMs);

    // Lines one way (the host's "SYN" first), stray bytes after a good frame the other way.
    const QByteArray baToFar = "SYN\n0001#x\n" + baAll;
    const QByteArray baToNear = "FCS13#SYN-ACKFCS12#0001#y\n" + baAll;
    for (int i = 0; i < kConnections; ++i) {
        listNear.at(i)->write(baToFar);
        listFar.at(i)->write(baToNear);
    }
    for (int i = 0; i < kConnections; ++i) {
        QByteArray baFar;
        QByteArray baNear;
        ZU_TRY_VERIFY((baFar += listFar.at(i)->readAll()).size() >= baToFar.size()
                              && (baNear += listNear.at(i)->readAll()).size() >= baToNear.size(),
                      kWaitMs);
        QCOMPARE(baFar, baToFar);
        QCOMPARE(baNear, baToNear);
    }

    QList<QJsonObject> listMalformed;
    ZU_TRY_VERIFY(
            [&] {
                listMalformed.clear();
                for (const QJsonObject &record : records(proxy.output())) {
                    if (record.value(QStringLiteral("kind")).toString()
                        == QLatin1String("malformed"))
                        listMalformed.append(record);
                }
                return listMalformed.size() == kConnections;
            }(),
            kWaitMs);
    for (const QJsonObject &record : listMalformed) {
        QCOMPARE(record.value(QStringLiteral("from")).toString(), QStringLiteral("companion"));
        QVERIFY(record.value(QStringLiteral("malformed"))
                        .toString()
                        .contains(QStringLiteral("stray byte")));
        QCOMPARE(record.value(QStringLiteral("hex")).toString(), QStringLiteral("0a"));
    }
}

// One long line toward a companion that has stopped reading: the proxy holds
// no more than its bound (--max-frame-size) and the host's writes wait; once
// the companion reads again every byte arrives and the proxy shrinks back.
void TestToolProxy::boundedWhilePeerStopsReading()
{
    if (!ZuProcessStats::residentSizeMeaningful())
        QSKIP("a sanitizer's allocator keeps freed memory resident");
    constexpr qint64 kBound = 32 * kMiB;
    constexpr qint64 kTotal = 256 * kMiB;
    constexpr qint64 kChunk = kMiB;
    // A stall this long, with bytes still to send, is the backpressure itself.
    constexpr int kStallMs = 3000;

    QTcpServer target;
    QVERIFY(target.listen(QHostAddress(QHostAddress::LocalHost), 0));
    std::unique_ptr<QTcpSocket> pFar;
    connect(&target, &QTcpServer::newConnection, [&] {
        pFar.reset(target.nextPendingConnection());
        pFar->setParent(nullptr);
        // Not read: Qt stops taking bytes from the kernel at this much.
        pFar->setReadBufferSize(64 * 1024);
    });
    ZuChildProcess proxy;
    QVERIFY(proxy.start(ZuChildProcess::toolPath(),
                        {QStringLiteral("proxy"), QStringLiteral("--listen"), QStringLiteral("0"),
                         QStringLiteral("--to"), QString::number(target.serverPort()),
                         QStringLiteral("--max-frame-size"), QString::number(kBound)}));
    const quint16 nProxy = proxy.waitForListening();
    QVERIFY(nProxy != 0);
    QTcpSocket near;
    near.connectToHost(QHostAddress(QHostAddress::LocalHost), nProxy);
    QVERIFY(near.waitForConnected(kWaitMs));
    ZU_TRY_VERIFY(pFar != nullptr, kWaitMs);
    const qint64 nPid = proxy.process().processId();
    const qint64 nStartKb = residentKb(nPid);
    QVERIFY(nStartKb > 0);

    qint64 nSent = 0; // handed to the kernel
    connect(&near, &QIODevice::bytesWritten, [&](qint64 nBytes) { nSent += nBytes; });
    const QByteArray baChunk(int(kChunk), 'x');
    qint64 nQueued = 0;
    const auto topUp = [&] {
        while (nQueued < kTotal && near.bytesToWrite() < 4 * kChunk) {
            near.write(baChunk);
            nQueued += kChunk;
        }
    };
    QElapsedTimer stalled;
    stalled.start();
    qint64 nLastSent = 0;
    qint64 nPeakKb = nStartKb;
    while (nSent < kTotal && stalled.elapsed() < kStallMs) {
        topUp();
        near.waitForBytesWritten(50);
        if (nSent != nLastSent) {
            nLastSent = nSent;
            stalled.restart();
        }
        nPeakKb = qMax(nPeakKb, residentKb(nPid));
    }
    qInfo("%lld MiB accepted before the companion read anything; proxy resident %lld -> %lld KiB",
          nSent / kMiB, nStartKb, nPeakKb);
    QVERIFY2(nSent < kTotal, "the proxy read everything from a host whose companion stopped");
    QVERIFY2((nPeakKb - nStartKb) * 1024 < 2 * kBound,
             qPrintable(QStringLiteral("the proxy grew by %1 KiB").arg(nPeakKb - nStartKb)));

    // The companion reads again: the rest goes through, and the line ends.
    qint64 nReceived = 0;
    const auto drain = [&] { nReceived += pFar->readAll().size(); };
    connect(pFar.get(), &QIODevice::readyRead, drain);
    drain();
    ZU_TRY_VERIFY((topUp(), nQueued == kTotal && near.bytesToWrite() == 0), kWaitMs);
    near.write("\n");
    ZU_TRY_COMPARE(nReceived, kTotal + 1, kWaitMs);
    qint64 nEndKb = 0;
    ZU_TRY_VERIFY((nEndKb = residentKb(nPid)) * 1024 < nStartKb * 1024 + kBound / 4, kWaitMs);
    qInfo("after the line, the proxy is resident at %lld KiB", nEndKb);
}

// A companion that cannot be reached: the host's connection is closed, and
// the record says why between its "open" and "closed" lines.
void TestToolProxy::unreachableCompanion()
{
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress(QHostAddress::LocalHost), 0));
    const quint16 nClosed = closed.serverPort();
    closed.close();
    ZuChildProcess proxy;
    QVERIFY(proxy.start(ZuChildProcess::toolPath(),
                        {QStringLiteral("proxy"), QStringLiteral("--listen"), QStringLiteral("0"),
                         QStringLiteral("--to"), QString::number(nClosed),
                         QStringLiteral("--timeout"), QStringLiteral("5000")}));
    const quint16 nProxy = proxy.waitForListening();
    QVERIFY(nProxy != 0);

    QTcpSocket host;
    host.connectToHost(QHostAddress(QHostAddress::LocalHost), nProxy);
    QVERIFY(host.waitForConnected(kWaitMs));
    host.write("SYN\n");
    ZU_TRY_VERIFY(host.state() == QAbstractSocket::UnconnectedState, kWaitMs);
    QList<QJsonObject> listRecords;
    ZU_TRY_VERIFY(
            [&] {
                listRecords = ofConnection(records(proxy.output()), 1);
                return framedByOpenAndClosed(listRecords);
            }(),
            kWaitMs);
    bool bError = false;
    for (const QJsonObject &record : listRecords)
        bError = bError || !record.value(QStringLiteral("error")).toString().isEmpty();
    QVERIFY(bError);
}

QTEST_GUILESS_MAIN(TestToolProxy)
#include "tst_toolproxy.moc"
