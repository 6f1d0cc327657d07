// SPDX-License-Identifier: MIT
#include "ZuChildProcess.h"
#include "ZuLogCapture.h"
#include "ZuProcessStats.h"
#include "ZuSocketClient.h"
#include "ZuSocketServer.h"
#include "ZuTestCompanion.h"
#include "ZuTestShard.h"
#include "ZuTestStrings.h"
#include "ZuTestTransport.h"
#include "ZuTestWait.h"

#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

namespace {

constexpr int kWaitMs = 15000;
// A failure report is one queued signal away from the bytes that cause it.
constexpr int kFailureWaitMs = 10000;
// Only for checks that something stays silent.
constexpr int kQuietMs = 300;
// 67108864 bytes. Rows that are not about the size limit use it, so that their outcome comes from
// the header or the payload instead.
constexpr int kDefaultMaxFrame = 64 * 1024 * 1024;

// The number in a header counts the whole frame, header included: "hello" becomes "FCS11#hello",
// six bytes of header and five of payload. The hand-written lengths in the rows below are off from
// this on purpose.
QByteArray frame(const QByteArray &baPayload)
{
    return ZuTestCompanion::frame(baPayload);
}

// Joins the frames without a separator, so frames(2) is "FCS7#m0FCS7#m1". The payloads must stay
// in step with messageNames(), which lists the same names as the expected messages.
QByteArray frames(int nCount)
{
    QByteArray baFrames;
    for (int k = 0; k < nCount; ++k)
        baFrames += frame("m" + QByteArray::number(k));
    return baFrames;
}

QStringList messageNames(int nCount)
{
    QStringList listNames;
    for (int k = 0; k < nCount; ++k)
        listNames.append(QStringLiteral("m%1").arg(k));
    return listNames;
}

// Counts lines equal to baLine as a whole, not lines containing it. The cast to int lets QCOMPARE
// take the result next to an int column.
int countLines(const QList<QByteArray> &listLines, const QByteArray &baLine)
{
    return int(std::count(listLines.cbegin(), listLines.cend(), baLine));
}

} // namespace

// Covers both receiving ends: ZuSocketServer reading from a companion, and ZuSocketClient reading
// from a companion that listens. Each test builds its own endpoints, so no connection or client
// number carries over from one row to the next.
class TestHostile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest calls init() before every data row, not just once per test function, so the macro is
    // evaluated for each row.
    void init() { ZU_TEST_SHARD(); }
    void serverInput_data();
    void serverInput();
    void clientFailure_data();
    void clientFailure();
    void requestFloodTowardsCompanionThatNeverReads();
    void requestFloodPastTheWriteBound();
};

// Each entry of listReads is sent as a separate piece. The valid frame "after" behind the odd
// bytes tells two outcomes apart: it is expected where reading goes on, and missing from
// listExpected where the stream is blocked.
void TestHostile::serverInput_data()
{
    QTest::addColumn<QByteArrayList>("listReads");
    QTest::addColumn<int>("nMaxFrame");
    QTest::addColumn<QStringList>("listExpected");
    QTest::addColumn<int>("nAcks"); // "ACK" lines the companion should see in all

    const QByteArray baAfter = frame("after");
    const int nMax = kDefaultMaxFrame;

    // 2147483647 is the largest signed 32-bit value, so it parses as a length but lies far above
    // the frame limit.
    QTest::newRow("huge length delivers nothing")
            << QByteArrayList{"FCS2147483647#abc", baAfter} << nMax << QStringList() << 1;
    // 4294967296 is 2 to the power of 32. Cut down to 32 bits it would become 0, so the row shows
    // that an overflowing length is not wrapped into a small one.
    QTest::newRow("length above 32 bits blocks")
            << QByteArrayList{"FCS4294967296#abc", baAfter} << nMax << QStringList() << 1;
    QTest::newRow("negative length blocks")
            << QByteArrayList{"FCS-5#abc", baAfter} << nMax << QStringList() << 1;
    // "FCS12#hello" is 11 bytes long, so the frame stays incomplete by one byte. In the next row
    // "!" supplies that byte and the message becomes "hello!".
    QTest::newRow("length one over what arrived waits")
            << QByteArrayList{"FCS12#hello"} << nMax << QStringList() << 1;
    QTest::newRow("length one over, completed by the next read")
            << QByteArrayList{"FCS12#hello", "!" + baAfter} << nMax
            << zuStrings({"hello!", "after"}) << 1;
    // Ten bytes end the frame after "hell". The next header is then looked for at "o", which is
    // not the start of "FCS", so the good frame behind it is not reached.
    QTest::newRow("length one under cuts the payload, the rest blocks")
            << QByteArrayList{"FCS10#hello" + baAfter} << nMax << zuStrings({"hell"}) << 1;
    QTest::newRow("header without # followed by megabytes")
            << QByteArrayList{"FCS" + QByteArray(2 * 1024 * 1024, 'A'), baAfter} << nMax
            << QStringList() << 1;
    QTest::newRow("bytes after a blocked head")
            << QByteArrayList{"XYZ", frame("one"), QByteArray(1024 * 1024, 'x'), baAfter} << nMax
            << QStringList() << 1;
    QTest::newRow("frame over the size limit stops delivery")
            << QByteArrayList{frame(QByteArray(2000, 'x')), baAfter} << 1000 << QStringList() << 1;
    // The header takes 8 bytes and the payload 993, 1001 in all, one over the limit. The second
    // piece completes the frame, yet neither it nor "after" may be delivered.
    QTest::newRow("declared length over the limit stops before the payload")
            << QByteArrayList{"FCS1001#", QByteArray(993, 'x') + baAfter} << 1000 << QStringList()
            << 1;
    QTest::newRow("frame of exactly the size limit is delivered")
            << QByteArrayList{frame(QByteArray(1000 - 9, 'x')), baAfter} << 1000
            << QStringList{QString(1000 - 9, QLatin1Char('x')), QStringLiteral("after")} << 1;
    // The expected text comes from QString::fromUtf8 on the same bytes, so the row follows Qt's
    // own choice of how many replacement characters a bad sequence gives.
    QTest::newRow("invalid UTF-8 is replaced, the next frame is read")
            << QByteArrayList{frame("\xff\xfe"
                                    "a\xed\xa0\x80"
                                    "b\xc3"),
                              baAfter}
            << nMax
            << QStringList{QString::fromUtf8("\xff\xfe"
                                             "a\xed\xa0\x80"
                                             "b\xc3"),
                           QStringLiteral("after")}
            << 1;
    // The text ends at the zero byte, but the frame is still consumed by its declared length. If
    // "cd" were left in the stream, it would block the "after" frame.
    QTest::newRow("zero byte ends the payload text")
            << QByteArrayList{frame(QByteArray("ab\0cd", 5)), baAfter} << nMax
            << zuStrings({"ab", "after"}) << 1;
    // The eight bytes are "FCS8", a zero byte, "#" and "ab". The digits end at the zero byte,
    // which still counts towards the length of 8, so "ab" remains as payload.
    QTest::newRow("zero byte in the length field ends it")
            << QByteArrayList{QByteArray("FCS8\0#ab", 8) + baAfter} << nMax
            << zuStrings({"ab", "after"}) << 1;
    QTest::newRow("zero bytes before the marker block")
            << QByteArrayList{QByteArray(3, '\0') + baAfter} << nMax << QStringList() << 1;
    QTest::newRow("megabyte of zero bytes blocks")
            << QByteArrayList{QByteArray(1024 * 1024, '\0'), baAfter} << nMax << QStringList() << 1;
    // An empty message is still a message: the expected list holds "" before "after", so dropping
    // it would fail the count.
    QTest::newRow("payload of zero bytes is an empty message")
            << QByteArrayList{frame(QByteArray(1000, '\0')), baAfter} << nMax
            << zuStrings({"", "after"}) << 1;
    QTest::newRow("thousands of frames in one read")
            << QByteArrayList{frames(5000)} << nMax << messageNames(5000) << 1;
    // Each of the 10000 repeated handshake frames draws an "ACK", and the handshake made before
    // the row's input adds one more, giving 10001.
    QTest::newRow("SYN-ACK flood is answered, delivers nothing")
            << QByteArrayList{ZuTestCompanion::handshakeFrame().repeated(10000), baAfter} << nMax
            << zuStrings({"after"}) << 10001;
}

// The server stays up, delivers exactly the expected messages and keeps
// serving the connection, which stays open.
void TestHostile::serverInput()
{
    QFETCH(QByteArrayList, listReads);
    QFETCH(int, nMaxFrame);
    QFETCH(QStringList, listExpected);
    QFETCH(int, nAcks);

    ZuSocketServer server;
    server.setMaxFrameSize(nMaxFrame);
    const ZuTestEndpoint endpoint = ZuTestTransport::listenOn(server);
    QVERIFY(endpoint.isValid());
    // The spy is attached before the companion connects, so no early message can slip past the
    // comparison at the end.
    QSignalSpy spyResponse(&server, &ZuSocketServer::sgResponse);

    ZuTestCompanion companion;
    companion.setAnswerSyn(true);
    QCOMPARE(companion.connectTo(endpoint), 0);
    // The row's bytes must arrive after the handshake; otherwise they would be read as part of it
    // and the "ACK" count would mean something else.
    ZU_TRY_VERIFY(companion.lines().contains("ACK"), kWaitMs);

    // written() already includes the handshake bytes, so the target is that count plus the size of
    // everything sent from here on.
    qint64 nTotal = companion.written();
    for (const QByteArray &baRead : qAsConst(listReads))
        nTotal += baRead.size();
    // Where the reads end with a frame that is delivered, delivery goes on,
    // and a last frame sent after them shows that nothing more came once it
    // arrives. The other rows stop delivery for good, so no later frame comes
    // through to order against and a quiet period shows it instead.
    const bool bDelivering = !listExpected.isEmpty()
            && listReads.last().endsWith(frame(listExpected.last().toUtf8()));
    QByteArrayList listSent = listReads;
    QStringList listArriving = listExpected;
    // The row expecting "hell" ends its input with the frame for "after", not with one for "hell",
    // so it gets no sentinel and takes the quiet wait instead.
    if (bDelivering) {
        const QByteArray baSentinel = frame("sentinel");
        listSent.append(baSentinel);
        listArriving.append(QStringLiteral("sentinel"));
        nTotal += baSentinel.size();
    }
    companion.sendPieces(listSent, 50);
    // Needed before the counts are checked: a row that expects no message would pass the next
    // comparison at once, even with its input still unsent.
    ZU_TRY_COMPARE(companion.written(), nTotal, kWaitMs);
    ZU_TRY_COMPARE(spyResponse.count(), listArriving.size(), kWaitMs);
    ZU_TRY_COMPARE(countLines(companion.lines(), "ACK"), nAcks, kWaitMs);
    if (!bDelivering)
        QTest::qWait(kQuietMs);

    // The spy is compared by content as well as by count, so order and text must match. Client
    // number 0 is the one companion of this server.
    QStringList listGot;
    for (const QList<QVariant> &listArgs : qAsConst(spyResponse)) {
        QCOMPARE(listArgs.at(0).toInt(), 0);
        listGot.append(listArgs.at(1).toString());
    }
    QCOMPARE(listGot, listArriving);

    // A blocked input stops delivery in one direction only. The socket stays open and requests
    // from the server still reach the companion, in the rows that stop as well as in those that go
    // on.
    QVERIFY(companion.isOpen());
    server.request(0, QStringLiteral("still served"));
    ZU_TRY_VERIFY(companion.lines().contains("still served"), kWaitMs);
}

// The failure column is an int because the signal's first argument is read back with toInt().
// strTextStart is just the beginning of the text, which leaves room for detail after it.
void TestHostile::clientFailure_data()
{
    QTest::addColumn<QByteArray>("baInput");
    QTest::addColumn<int>("nMaxFrame");
    QTest::addColumn<int>("nFailure");
    QTest::addColumn<QString>("strTextStart");

    const QString strStopped = QStringLiteral("Delivery stopped: unreadable frame header");
    QTest::newRow("head that is not FCS") << QByteArray("XYZ") << kDefaultMaxFrame
                                          << int(ZuSocketClient::DeliveryStopped) << strStopped;
    QTest::newRow("negative length") << QByteArray("FCS-5#abc") << kDefaultMaxFrame
                                     << int(ZuSocketClient::DeliveryStopped) << strStopped;
    // The header "FCS3#" alone takes five bytes, so a total of 3 would leave a payload of minus
    // two.
    QTest::newRow("length that cannot hold its header")
            << QByteArray("FCS3#abc") << kDefaultMaxFrame << int(ZuSocketClient::DeliveryStopped)
            << strStopped;
    // The test appends a valid frame, which does contain a "#", so the filler must be long enough
    // to keep it out of range: 65552 digits come first, 16 more than 64 KiB.
    QTest::newRow("no # within 64 KiB after FCS")
            << "FCS" + QByteArray(64 * 1024 + 16, '1') << kDefaultMaxFrame
            << int(ZuSocketClient::DeliveryStopped) << strStopped;
    // Only the header and a short valid frame are sent, far fewer than 2000 bytes, so the report
    // has to come from the declared length without waiting for the payload.
    QTest::newRow("frame over the size limit")
            << QByteArray("FCS2000#") << 1000 << int(ZuSocketClient::FrameTooLarge)
            << QStringLiteral("Delivery stopped: frame of 2000 bytes exceeds the limit of 1000");
    QTest::newRow("huge length over the default limit")
            << QByteArray("FCS2147483647#") << kDefaultMaxFrame
            << int(ZuSocketClient::FrameTooLarge)
            << QStringLiteral("Delivery stopped: frame of 2147483647 bytes exceeds the limit of %1")
                       .arg(kDefaultMaxFrame);
}

// The request client says once why delivery stopped and stays connected.
void TestHostile::clientFailure()
{
    QFETCH(QByteArray, baInput);
    QFETCH(int, nMaxFrame);
    QFETCH(int, nFailure);
    QFETCH(QString, strTextStart);

    // The roles are swapped compared with serverInput(): the companion listens and answers "SYN",
    // and the client under test connects to it.
    ZuTestCompanion companion;
    companion.setAnswerSyn(true);
    const ZuTestEndpoint endpoint = companion.listenEndpoint();
    QVERIFY(endpoint.isValid());

    ZuSocketClient client;
    client.setMaxFrameSize(nMaxFrame);
    QSignalSpy spyConnected(&client, &ZuSocketClient::sgConnected);
    QSignalSpy spyFailure(&client, &ZuSocketClient::sgFailure);
    QSignalSpy spyResponse(&client, &ZuSocketClient::sgResponse);
    ZuTestTransport::connectClient(client, endpoint);
    ZU_TRY_COMPARE(spyConnected.count(), 1, kWaitMs);

    // A well-formed answer follows the bad bytes in the same send. It must not be delivered, which
    // the empty spyResponse at the end confirms.
    companion.send(baInput + frame("0001#raw:late"));
    ZU_TRY_COMPARE(spyFailure.count(), 1, kFailureWaitMs);
    QCOMPARE(spyFailure.at(0).at(0).toInt(), nFailure);
    const QString strText = spyFailure.at(0).at(1).toString();
    QVERIFY2(strText.startsWith(strTextStart), qPrintable(strText));

    // More bytes change nothing: no second report, no answer.
    companion.send(frame("0002#raw:later"));
    // Delivery has stopped, so no later frame can come through to order against.
    QTest::qWait(kQuietMs);
    QCOMPARE(spyFailure.count(), 1);
    QCOMPARE(spyResponse.count(), 0);
    QVERIFY(client.isConnected());
}

// Lines for a companion that reads nothing pile up in the host without
// blocking it: the server keeps serving another client meanwhile, and the
// stalled worker goes once its companion leaves.
void TestHostile::requestFloodTowardsCompanionThatNeverReads()
{
    ZuSocketServer server;
    const ZuTestEndpoint endpoint = ZuTestTransport::listenOn(server);
    QVERIFY(endpoint.isValid());
    QSignalSpy spyResponse(&server, &ZuSocketServer::sgResponse);
    // Taken while the server listens but has no client, as the baseline for the thread count at
    // the end.
    const int nThreadsIdle = ZuProcessStats::threads();

    ZuChildProcess stalled(ZuChildProcess::ForwardErrors);
    QVERIFY(stalled.start(QStringLiteral(ZU_LOAD_COMPANION),
                          QStringList{QStringLiteral("send")}
                                  + ZuTestTransport::targetArgs(endpoint)
                                  + QStringList{QStringLiteral("--prefix"), QString()}));
    // Waiting for this report before the reader connects fixes the numbering: the stalled
    // companion is client 0 and the reader client 1, as the requests below assume.
    QVERIFY(stalled.next().value(QStringLiteral("connected")).toBool());
    stalled.write("go");
    QCOMPARE(stalled.next().value(QStringLiteral("sent")).toInt(-1), 0);

    ZuTestCompanion reader;
    reader.setAnswerSyn(true);
    QCOMPARE(reader.connectTo(endpoint), 0);
    ZU_TRY_VERIFY(reader.lines().contains("ACK"), kWaitMs);

    const QString strLine(1024, QLatin1Char('r'));
    const int nFlood = 20000; // 20 MB, far more than the socket buffers hold
    // The loop runs no events and waits for nothing, so request() has to return even though client
    // 0 takes no data. If it blocked on the socket, the test would hang here.
    for (int i = 0; i < nFlood; ++i)
        server.request(0, strLine);

    // Both directions are tried while client 0 is still stalled: one message from the reader to
    // the server and one line back.
    reader.send(frame("from the reader"));
    server.request(1, QStringLiteral("to the reader"));
    ZU_TRY_COMPARE(spyResponse.count(), 1, kWaitMs);
    QCOMPARE(spyResponse.at(0).at(0).toInt(), 1);
    QCOMPARE(spyResponse.at(0).at(1).toString(), QStringLiteral("from the reader"));
    ZU_TRY_VERIFY(reader.lines().contains("to the reader"), kWaitMs);

    stalled.closeInput();
    QCOMPARE(stalled.finish(), 0);
    // The reader's worker remains; the stalled one has ended.
    ZU_TRY_VERIFY2(ZuProcessStats::threads() <= nThreadsIdle + 2,
                   QByteArray::number(ZuProcessStats::threads()), kWaitMs);
}

// A client that never reads is disconnected once what waits to be written
// for it would pass the bound, which keeps the host's memory bounded too.
void TestHostile::requestFloodPastTheWriteBound()
{
    // The log is part of what this test checks. Clearing it keeps warnings from earlier tests from
    // satisfying the search below.
    ZuLogCapture::install();
    ZuLogCapture::clear();
    ZuSocketServer server;
    QCOMPARE(server.maxPendingWriteBytes(), qint64(64) * 1024 * 1024);
    const qint64 nBound = 8 * 1024 * 1024;
    server.setMaxPendingWriteBytes(nBound);
    QCOMPARE(server.maxPendingWriteBytes(), nBound);
    const ZuTestEndpoint endpoint = ZuTestTransport::listenOn(server);
    QVERIFY(endpoint.isValid());
    QSignalSpy spyGone(&server, &ZuSocketServer::sgClientGone);

    ZuChildProcess stalled(ZuChildProcess::ForwardErrors);
    QVERIFY(stalled.start(QStringLiteral(ZU_LOAD_COMPANION),
                          QStringList{QStringLiteral("send")}
                                  + ZuTestTransport::targetArgs(endpoint)
                                  + QStringList{QStringLiteral("--prefix"), QString()}));
    QVERIFY(stalled.next().value(QStringLiteral("connected")).toBool());
    // Measured once the client is connected, so the cost of the connection itself is not counted
    // as growth.
    const qint64 nHeapBefore = ZuProcessStats::heapInUseBytes();

    // 200 MiB unbounded; the socket buffers take a few of them at most.
    const QString strLine(1024 * 1024 - 1, QLatin1Char('w'));
    const int nLines = 200;
    qint64 nHeapPeak = nHeapBefore;
    // Events are processed on each pass so that the signal for the lost client can arrive and end
    // the loop early. The heap is sampled on each pass too, because a single reading at the end
    // could miss a peak already released.
    for (int i = 0; i < nLines && spyGone.isEmpty(); ++i) {
        server.request(0, strLine);
        QCoreApplication::processEvents();
        nHeapPeak = qMax(nHeapPeak, ZuProcessStats::heapInUseBytes());
    }
    ZU_TRY_COMPARE(spyGone.count(), 1, kWaitMs);
    QCOMPARE(spyGone.at(0).at(0).toInt(), 0);
    qInfo("heap in use %lld kB before the flood, %lld kB at its peak", nHeapBefore / 1024,
          nHeapPeak / 1024);

    // The number of waiting bytes in the middle of the message varies from run to run, so just its
    // start and its end, with the limit 8388608, are matched.
    bool bLogged = false;
    for (const ZuLogCapture::Entry &entry : ZuLogCapture::entries()) {
        bLogged = bLogged
                || (entry.type == QtWarningMsg
                    && entry.strMessage.startsWith(QStringLiteral("Client 0 disconnected: "))
                    && entry.strMessage.endsWith(
                            QStringLiteral(
                                    " bytes waiting to be written would pass the limit of %1")
                                    .arg(nBound)));
    }
    QVERIFY2(bLogged, qPrintable(ZuLogCapture::messages().join(QLatin1Char('\n'))));
    // Four times the bound is 32 MiB, which leaves room for copies in transit but is far below the
    // 200 MiB an unbounded queue would reach. Without a usable measurement the check is left out.
    if (ZuProcessStats::residentSizeMeaningful() && nHeapBefore >= 0)
        QVERIFY2(nHeapPeak - nHeapBefore <= 4 * nBound,
                 qPrintable(QStringLiteral("%1 -> %2").arg(nHeapBefore).arg(nHeapPeak)));

    // A line for the client that has gone is dropped.
    server.request(0, QStringLiteral("anyone there?"));
    // The server has dropped the connection, but the companion process still runs. Closing its
    // input lets it end, and it must do so with exit code 0.
    stalled.closeInput();
    QCOMPARE(stalled.finish(), 0);
}

// Gives the tests a QCoreApplication, whose event loop the sockets and queued signals need,
// without requiring a display.
QTEST_GUILESS_MAIN(TestHostile)
#include "tst_hostile.moc"
