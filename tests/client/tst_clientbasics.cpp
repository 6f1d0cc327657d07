// SPDX-License-Identifier: MIT
#include "ZuClientFixture.h"
#include "ZuLogCapture.h"
#include "ZuTestWait.h"
#include "platform/ZuThreadId.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QSet>
#include <QtTest/QtTest>

#include <thread>
#include <vector>

using Entry = ZuLogCapture::Entry;

namespace {

// Upper bound for waits on something that should happen. The polling macros return as soon as
// their condition holds, so the full time is spent only when a check fails.
constexpr int kWaitMs = ZuClientFixture::kWaitMs;
// Length of the waits that look for nothing happening. These run to their end even when the test
// passes, so a longer value slows each run, while a shorter one lets a stray line that arrives
// late go unseen.
constexpr int kQuietMs = 300;

} // namespace

class TestClientBasics : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void firstRequestIsOneAndWrittenAsOneLine();
    void idsWrapFrom511ToZero();
    void requestWhileOutstandingIsQueuedAndSentOnce();
    void answerIsDecoded_data();
    void answerIsDecoded();
    void cancelQueuedRequest();
    void cancelOutstandingRequest();
    void answerWhileNothingOutstandingIsSilent_data();
    void answerWhileNothingOutstandingIsSilent();
    void idOutsideTableTouchesNothing();
    void fullQueueRefusesWithoutMovingCounter();
    void disconnectWithOutstandingFreesQueue();
    void disconnectWithNothingOutstandingDropsQueue();
    void requestWithoutConnectionLeavesNothing_data();
    void requestWithoutConnectionLeavesNothing();
    void reconnectionSendsOldHeadAfterHandshake();
    void frameForUnsentRequestIsUnexpected();
    void logLines();
    void concurrentRequests();
    void hostSlotOnResponseMayRequest();
    void hostSlotOnDisconnectedMayRequestAndCancel();
};

void TestClientBasics::initTestCase()
{
    // The capture has to be in place before a client logs anything, since several tests read the
    // library's messages as evidence of what it did.
    ZuLogCapture::install();
    // "Ready to request" and "Got a response" are debug messages. If this category's debug output
    // were off, the tests that count or compare them would fail although the client behaved
    // correctly.
    QLoggingCategory::setFilterRules(QStringLiteral("ZUSOCKET.debug=true"));
}

// Runs before each test function and again before each data row, so a test that counts log lines
// starts from zero.
void TestClientBasics::init()
{
    ZuLogCapture::clear();
}

void TestClientBasics::firstRequestIsOneAndWrittenAsOneLine()
{
    ZuClientFixture fx;
    const int nConnection = fx.connectAndWait();
    QVERIFY(nConnection >= 0);
    QVERIFY(fx.client.isConnected());

    QCOMPARE(fx.client.request(QStringLiteral("grüß dich")), short(1));
    ZU_TRY_COMPARE(fx.companion.received(nConnection),
                   QByteArray("SYN\nACK\n0001#gr\xc3\xbc\xc3\x9f dich\n"), kWaitMs);
}

// Each request is answered before the next is made, so low ids are free again long before the end.
// That the ids still climb to 511 shows that the search goes on from the last id handed out
// instead of taking the lowest free one.
void TestClientBasics::idsWrapFrom511ToZero()
{
    ZuClientFixture fx;
    fx.echoRequests();
    const int nConnection = fx.connectAndWait();
    QVERIFY(nConnection >= 0);

    QList<short> listIds;
    for (int i = 0; i < 513; ++i) {
        // The answer can only be handled once this thread's event loop runs.
        listIds.append(fx.client.request(QStringLiteral("r%1").arg(i)));
        // Runs the event loop until the next response signal. Without it the answers would stay
        // unhandled and the requests would pile up in the queue.
        QVERIFY(fx.spyResponse.wait(kWaitMs));
        QCOMPARE(fx.spyResponse.count(), i + 1);
    }

    QList<short> listExpected;
    for (int i = 1; i < 512; ++i)
        listExpected.append(short(i));
    // Call i gets id (i + 1) modulo 512: i = 510 gives 511, i = 511 gives 0 and i = 512 gives 1.
    listExpected << 0 << 1;
    QCOMPARE(listIds, listExpected);
    QCOMPARE(fx.responseIds(), listExpected);

    const QList<QByteArray> listLines = fx.requestLines(nConnection);
    QCOMPARE(listLines.size(), 513);
    // 511 is 1ff in hex, written in lower case and padded to four digits.
    QCOMPARE(listLines.at(510), QByteArray("01ff#r510"));
    QCOMPARE(listLines.at(511), QByteArray("0000#r511"));
    QCOMPARE(listLines.at(512), QByteArray("0001#r512"));
}

void TestClientBasics::requestWhileOutstandingIsQueuedAndSentOnce()
{
    ZuClientFixture fx;
    const int nConnection = fx.connectAndWait();
    QVERIFY(nConnection >= 0);

    // What the library had logged when it handed the first answer over.
    QStringList listLogAtFirstAnswer;
    QObject::connect(&fx.client, &ZuSocketClient::sgResponse, &fx.client, [&](short nRequest) {
        if (nRequest == 1)
            listLogAtFirstAnswer = ZuLogCapture::messages();
    });

    QCOMPARE(fx.client.request(QStringLiteral("a")), short(1));
    ZU_TRY_COMPARE(fx.requestLines(nConnection).size(), 1, kWaitMs);
    QCOMPARE(fx.client.request(QStringLiteral("b")), short(2));
    // The client sends nothing while a request is outstanding, so no later line
    // can show that "b" stayed back: only a quiet period can.
    QTest::qWait(kQuietMs);
    QCOMPARE(fx.requestLines(nConnection), QList<QByteArray>() << "0001#a");

    fx.answer("0001#raw:first", nConnection);
    ZU_TRY_COMPARE(fx.spyResponse.count(), 1, kWaitMs);
    QVERIFY(listLogAtFirstAnswer.filter(QStringLiteral("Ready to request  : 2")).size() == 1);
    ZU_TRY_COMPARE(fx.requestLines(nConnection),
                   QList<QByteArray>() << "0001#a"
                                       << "0002#b",
                   kWaitMs);

    fx.answer("0002#raw:second", nConnection);
    ZU_TRY_COMPARE(fx.spyResponse.count(), 2, kWaitMs);
    const QByteArray baSentinel = fx.sentinelRequest(nConnection);
    QVERIFY(!baSentinel.isEmpty());
    QCOMPARE(fx.requestLines(nConnection),
             QList<QByteArray>() << "0001#a"
                                 << "0002#b" << baSentinel);
    QCOMPARE(fx.responseIds(), QList<short>() << 1 << 2);
    QCOMPARE(fx.spyResponse.at(0).at(1), QVariant(QStringLiteral("first")));
    QCOMPARE(fx.spyResponse.at(1).at(1), QVariant(QStringLiteral("second")));
}

void TestClientBasics::answerIsDecoded_data()
{
    QTest::addColumn<QByteArray>("baPayload");
    QTest::addColumn<short>("nRequest");
    QTest::addColumn<QVariant>("expected");

    const QVariantMap mapObject{{QStringLiteral("a"), QVariant(qlonglong(1))},
                                {QStringLiteral("b"), QVariant(QStringLiteral("x"))}};
    const QVariantList listArray{QVariant(qlonglong(1)), QVariant(QStringLiteral("two")),
                                 QVariant(true), QVariant(2.5)};
    const QVariantMap mapOne{{QStringLiteral("k"), QVariant(QStringLiteral("v"))}};

    QTest::newRow("raw text") << QByteArray("0001#raw:hello world") << short(1)
                              << QVariant(QStringLiteral("hello world"));
    // A raw answer without text still gives a valid string variant, unlike the undecodable bodies
    // further down, which give an invalid one.
    QTest::newRow("raw empty") << QByteArray("0001#raw:") << short(1)
                               << QVariant(QStringLiteral(""));
    QTest::newRow("raw multi-byte") << QByteArray("0001#raw:gr\xc3\xbc\xc3\x9f") << short(1)
                                    << QVariant(QStringLiteral("grüß"));
    QTest::newRow("raw marker is case-sensitive")
            << QByteArray("0001#RAW:x") << short(1) << QVariant();
    QTest::newRow("json object") << QByteArray("0001#{\"a\":1,\"b\":\"x\"}") << short(1)
                                 << QVariant(mapObject);
    QTest::newRow("json array") << QByteArray("0001#[1,\"two\",true,2.5]") << short(1)
                                << QVariant(listArray);
    // The body has to be an object or an array to count as JSON here. A lone 42 still completes
    // request 1, but with an invalid value.
    QTest::newRow("bare number is invalid") << QByteArray("0001#42") << short(1) << QVariant();
    QTest::newRow("empty body is invalid") << QByteArray("0001#") << short(1) << QVariant();
    QTest::newRow("id alone") << QByteArray("0001") << short(1) << QVariant();
    // The character after the four id digits is skipped whatever it is: "|" works like "#".
    QTest::newRow("any separator")
            << QByteArray("0001|{\"k\":\"v\"}") << short(1) << QVariant(mapOne);
    QTest::newRow("non-hex id is 0")
            << QByteArray("zzzz#raw:x") << short(0) << QVariant(QStringLiteral("x"));
    // ffff is 65535, beyond the 32767 a short can hold. The answer is then taken for id 0, as with
    // an id that is not hex.
    QTest::newRow("ffff is 0") << QByteArray("ffff#raw:y") << short(0)
                               << QVariant(QStringLiteral("y"));
}

void TestClientBasics::answerIsDecoded()
{
    QFETCH(QByteArray, baPayload);
    QFETCH(short, nRequest);
    QFETCH(QVariant, expected);

    ZuClientFixture fx;
    int nConnection = fx.connectAndWait();
    QVERIFY(nConnection >= 0);
    if (nRequest == 0) {
        // A disconnect with a request outstanding restarts the id search at 0.
        QCOMPARE(fx.client.request(QStringLiteral("lost")), short(1));
        fx.companion.close(nConnection);
        ZU_TRY_COMPARE(fx.spyDisconnected.count(), 1, kWaitMs);
        nConnection = fx.connectAndWait();
        QVERIFY(nConnection >= 0);
    }
    QCOMPARE(fx.client.request(QStringLiteral("q")), nRequest);
    ZU_TRY_COMPARE(fx.requestLines(nConnection).size(), 1, kWaitMs);

    fx.answer(baPayload, nConnection);
    ZU_TRY_COMPARE(fx.spyResponse.count(), 1, kWaitMs);
    const QVariant actual = fx.spyResponse.at(0).at(1);
    QCOMPARE(fx.spyResponse.at(0).at(0).value<short>(), nRequest);
    QCOMPARE(actual.isValid(), expected.isValid());
    QCOMPARE(actual.userType(), expected.userType());
    QCOMPARE(actual, expected);
}

void TestClientBasics::cancelQueuedRequest()
{
    ZuClientFixture fx;
    const int nConnection = fx.connectAndWait();
    QVERIFY(nConnection >= 0);

    QCOMPARE(fx.client.request(QStringLiteral("a")), short(1));
    QCOMPARE(fx.client.request(QStringLiteral("b")), short(2));
    QCOMPARE(fx.client.request(QStringLiteral("c")), short(3));
    fx.client.cancel(2);

    fx.answer("0001#raw:a", nConnection);
    ZU_TRY_COMPARE(fx.requestLines(nConnection),
                   QList<QByteArray>() << "0001#a"
                                       << "0003#c",
                   kWaitMs);
    fx.answer("0003#raw:c", nConnection);
    ZU_TRY_COMPARE(fx.spyResponse.count(), 2, kWaitMs);
    const QByteArray baSentinel = fx.sentinelRequest(nConnection);
    QVERIFY(!baSentinel.isEmpty());
    QCOMPARE(fx.responseIds(), QList<short>() << 1 << 3);
    QCOMPARE(fx.requestLines(nConnection),
             QList<QByteArray>() << "0001#a"
                                 << "0003#c" << baSentinel);
}

void TestClientBasics::cancelOutstandingRequest()
{
    ZuClientFixture fx;
    const int nConnection = fx.connectAndWait();
    QVERIFY(nConnection >= 0);

    QCOMPARE(fx.client.request(QStringLiteral("a")), short(1));
    QCOMPARE(fx.client.request(QStringLiteral("b")), short(2));
    fx.client.cancel(1);
    // With "a" still on the wire the client sends nothing, so no later line can
    // show that cancelling it did not let "b" go: only a quiet period can.
    QTest::qWait(kQuietMs);
    QCOMPARE(fx.requestLines(nConnection), QList<QByteArray>() << "0001#a");

    // The cancelled request's answer still comes, and lets the next one go.
    fx.answer("0001#raw:a", nConnection);
    ZU_TRY_COMPARE(fx.requestLines(nConnection),
                   QList<QByteArray>() << "0001#a"
                                       << "0002#b",
                   kWaitMs);
    QVERIFY(ZuLogCapture::messages().contains(QStringLiteral("Task canceled")));
    QCOMPARE(fx.spyResponse.count(), 0);

    fx.answer("0002#raw:b", nConnection);
    ZU_TRY_COMPARE(fx.spyResponse.count(), 1, kWaitMs);
    QCOMPARE(fx.responseIds(), QList<short>() << 2);
}

void TestClientBasics::answerWhileNothingOutstandingIsSilent_data()
{
    QTest::addColumn<bool>("bAnsweredBefore");
    QTest::addColumn<QByteArray>("baPayload");

    QTest::newRow("no request yet") << false << QByteArray("0001#raw:x");
    QTest::newRow("answer repeated") << true << QByteArray("0001#raw:again");
    // 0200 is 512, the first value past the highest id, 511.
    QTest::newRow("id above table") << true << QByteArray("0200#raw:x");
    QTest::newRow("negative id") << true << QByteArray("-001#raw:x");
}

void TestClientBasics::answerWhileNothingOutstandingIsSilent()
{
    QFETCH(bool, bAnsweredBefore);
    QFETCH(QByteArray, baPayload);

    ZuClientFixture fx;
    const int nConnection = fx.connectAndWait();
    QVERIFY(nConnection >= 0);
    if (bAnsweredBefore) {
        QCOMPARE(fx.client.request(QStringLiteral("a")), short(1));
        fx.answer("0001#raw:a", nConnection);
        ZU_TRY_COMPARE(fx.spyResponse.count(), 1, kWaitMs);
    }
    const int nResponses = fx.spyResponse.count();

    fx.answer(baPayload, nConnection);
    ZU_TRY_VERIFY(ZuLogCapture::messages().filter(QStringLiteral("Got a response")).size()
                          == nResponses + 1,
                  kWaitMs);

    // The client goes on as before. Answers are delivered in order, so the
    // next answer also shows that none came of the one before.
    const short nNext = fx.client.request(QStringLiteral("next"));
    QCOMPARE(nNext, short(bAnsweredBefore ? 2 : 1));
    fx.answer(QString::asprintf("%04x#raw:n", nNext).toUtf8(), nConnection);
    ZU_TRY_VERIFY(fx.responseIds().contains(nNext), kWaitMs);
    QCOMPARE(fx.responseIds().mid(nResponses), QList<short>() << nNext);
    QVERIFY(!ZuLogCapture::messages().contains(QStringLiteral("Task canceled")));
}

void TestClientBasics::idOutsideTableTouchesNothing()
{
    ZuClientFixture fx;
    const int nConnection = fx.connectAndWait();
    QVERIFY(nConnection >= 0);
    fx.echoRequests();
    for (int i = 1; i <= 3; ++i) {
        QCOMPARE(fx.client.request(QStringLiteral("r")), short(i));
        ZU_TRY_COMPARE(fx.spyResponse.count(), i, kWaitMs);
    }
    fx.client.cancel(-1);
    fx.client.cancel(512);
    fx.client.cancel(513);
    fx.client.cancel(32767);
    fx.client.cancel(-32768);

    // Nothing else changed: the counter goes on at 4 and the requests flow.
    QCOMPARE(fx.client.request(QStringLiteral("r")), short(4));
    ZU_TRY_COMPARE(fx.spyResponse.count(), 4, kWaitMs);
    QCOMPARE(fx.responseIds(), QList<short>() << 1 << 2 << 3 << 4);
}

void TestClientBasics::fullQueueRefusesWithoutMovingCounter()
{
    ZuClientFixture fx;
    const int nConnection = fx.connectAndWait();
    QVERIFY(nConnection >= 0);

    // The first stays outstanding, unanswered; 511 more wait behind it.
    QList<short> listIds;
    for (int i = 0; i < 512; ++i)
        listIds.append(fx.client.request(QStringLiteral("q%1").arg(i)));
    QList<short> listExpected;
    for (int i = 1; i < 512; ++i)
        listExpected.append(short(i));
    listExpected << 0;
    QCOMPARE(listIds, listExpected);

    // All 512 ids are taken, one by the request on the wire and 511 by the queue. The call returns
    // -1 at once instead of waiting for room.
    QCOMPARE(fx.client.request(QStringLiteral("refused")), short(-1));

    // The search resumes after 0, the last id handed out. Id 1 went out and its
    // answer is still due, so it stays taken; the unsent 2 is free at once.
    fx.client.cancel(2);
    fx.client.cancel(1);
    // After both cancels 2 is the single free id of the 512. The search steps over 1, which is
    // still reserved, and the new request joins the queue under 2.
    QCOMPARE(fx.client.request(QStringLiteral("again")), short(2));

    // Id 1 is still on the wire, so the client sends nothing that could follow
    // a wrong line: only a quiet period shows that nothing else went.
    QTest::qWait(kQuietMs);
    QCOMPARE(fx.requestLines(nConnection), QList<QByteArray>() << "0001#q0");
}

void TestClientBasics::disconnectWithOutstandingFreesQueue()
{
    ZuClientFixture fx;
    int nConnection = fx.connectAndWait();
    QVERIFY(nConnection >= 0);
    QCOMPARE(fx.client.request(QStringLiteral("a")), short(1));
    QCOMPARE(fx.client.request(QStringLiteral("b")), short(2));
    ZU_TRY_COMPARE(fx.requestLines(nConnection).size(), 1, kWaitMs);

    fx.companion.close(nConnection);
    ZU_TRY_COMPARE(fx.spyDisconnected.count(), 1, kWaitMs);
    QVERIFY(!fx.client.isConnected());

    nConnection = fx.connectAndWait();
    QVERIFY(nConnection >= 0);

    // The search restarts at 0, and the dropped ids are free again. Lines
    // arrive in order, so nothing of the old queue went before "c".
    QCOMPARE(fx.client.request(QStringLiteral("c")), short(0));
    ZU_TRY_VERIFY(fx.lines(nConnection).contains("0000#c"), kWaitMs);
    QCOMPARE(fx.requestLines(nConnection), QList<QByteArray>() << "0000#c");
    fx.answer("0000#raw:c", nConnection);
    ZU_TRY_COMPARE(fx.spyResponse.count(), 1, kWaitMs);
    QCOMPARE(fx.client.request(QStringLiteral("d")), short(1));
    fx.answer("0001#raw:d", nConnection);
    ZU_TRY_COMPARE(fx.spyResponse.count(), 2, kWaitMs);
    QCOMPARE(fx.client.request(QStringLiteral("e")), short(2));
    ZU_TRY_COMPARE(fx.requestLines(nConnection),
                   QList<QByteArray>() << "0000#c"
                                       << "0001#d"
                                       << "0002#e",
                   kWaitMs);
    QCOMPARE(fx.responseIds(), QList<short>() << 0 << 1);
}

void TestClientBasics::disconnectWithNothingOutstandingDropsQueue()
{
    ZuClientFixture fx;
    const int nFirst = fx.connectAndWait();
    QVERIFY(nFirst >= 0);
    QCOMPARE(fx.client.request(QStringLiteral("a")), short(1));
    QCOMPARE(fx.client.request(QStringLiteral("b")), short(2));
    ZU_TRY_COMPARE(fx.requestLines(nFirst).size(), 1, kWaitMs);

    // Replacing the connection leaves nothing outstanding; this one then drops
    // before its handshake, with both requests still queued: they are gone.
    const int nSecond = fx.connectWithoutHandshake();
    QVERIFY(nSecond >= 0);
    fx.companion.close(nSecond);
    ZU_TRY_COMPARE(fx.spyDisconnected.count(), 1, kWaitMs);

    const int nThird = fx.connectAndWait();
    QVERIFY(nThird >= 0);

    // Their ids are free again and the search starts over at 0. Lines arrive
    // in order, so nothing of the dropped queue went before "c".
    QCOMPARE(fx.client.request(QStringLiteral("c")), short(0));
    ZU_TRY_VERIFY(fx.lines(nThird).contains("0000#c"), kWaitMs);
    QCOMPARE(fx.requestLines(nThird), QList<QByteArray>() << "0000#c");
    fx.answer("0001#raw:a", nThird);
    fx.answer("0000#raw:c", nThird);
    ZU_TRY_COMPARE(fx.spyResponse.count(), 1, kWaitMs);
    QCOMPARE(fx.responseIds(), QList<short>() << 0);
    QCOMPARE(fx.requestLines(nFirst), QList<QByteArray>() << "0001#a");
    QCOMPARE(fx.requestLines(nSecond), QList<QByteArray>());
}

void TestClientBasics::requestWithoutConnectionLeavesNothing_data()
{
    QTest::addColumn<QString>("strState");
    QTest::addColumn<short>("nNext");

    // The refused call takes no id, so the next request gets the one it would have.
    QTest::newRow("before connectToHost") << QStringLiteral("none") << short(1);
    QTest::newRow("nothing listening") << QStringLiteral("refused") << short(1);
    // A lost connection restarts the search at 0.
    QTest::newRow("connection lost") << QStringLiteral("lost") << short(0);
}

void TestClientBasics::requestWithoutConnectionLeavesNothing()
{
    QFETCH(QString, strState);
    QFETCH(short, nNext);

    ZuClientFixture fx;
    if (strState == QLatin1String("refused")) {
        fx.connectClient(ZuTestTransport::unusedEndpoint());
        // A refused attempt emits nothing, so there is no event to wait for;
        // the quiet period lets it end before the request.
        QTest::qWait(kQuietMs);
    } else if (strState == QLatin1String("lost")) {
        const int nConnection = fx.connectAndWait();
        QVERIFY(nConnection >= 0);
        QCOMPARE(fx.client.request(QStringLiteral("a")), short(1));
        fx.answer("0001#raw:a", nConnection);
        ZU_TRY_COMPARE(fx.spyResponse.count(), 1, kWaitMs);
        fx.companion.close(nConnection);
        ZU_TRY_COMPARE(fx.spyDisconnected.count(), 1, kWaitMs);
    }
    QVERIFY(!fx.client.isConnected());
    const int nResponses = fx.spyResponse.count();

    QCOMPARE(fx.client.request(QStringLiteral("never")), short(-1));

    const int nConnection = fx.connectAndWait();
    QVERIFY(nConnection >= 0);

    // Lines arrive in order, so nothing of the refused request went before "next".
    QCOMPARE(fx.client.request(QStringLiteral("next")), nNext);
    const QByteArray baLine = QString::asprintf("%04x#next", nNext).toUtf8();
    ZU_TRY_VERIFY(fx.lines(nConnection).contains(baLine), kWaitMs);
    QCOMPARE(fx.requestLines(nConnection), QList<QByteArray>() << baLine);
    fx.answer(QString::asprintf("%04x#raw:n", nNext).toUtf8(), nConnection);
    ZU_TRY_COMPARE(fx.spyResponse.count(), nResponses + 1, kWaitMs);
    const QByteArray baSentinel = fx.sentinelRequest(nConnection);
    QVERIFY(!baSentinel.isEmpty());
    QCOMPARE(fx.requestLines(nConnection), QList<QByteArray>() << baLine << baSentinel);
    for (int i = 0; i < fx.companion.connectionCount(); ++i)
        QVERIFY(!fx.companion.received(i).contains("never"));
}

void TestClientBasics::reconnectionSendsOldHeadAfterHandshake()
{
    ZuClientFixture fx;
    const int nFirst = fx.connectAndWait();
    QVERIFY(nFirst >= 0);
    QCOMPARE(fx.client.request(QStringLiteral("a")), short(1));
    QCOMPARE(fx.client.request(QStringLiteral("b")), short(2));
    ZU_TRY_COMPARE(fx.requestLines(nFirst).size(), 1, kWaitMs);

    const int nSecond = fx.connectAndWait();
    QVERIFY(nSecond >= 0);
    QCOMPARE(fx.spyConnected.count(), 2);
    ZU_TRY_COMPARE(fx.companion.received(nSecond), QByteArray("SYN\nACK\n0001#a\n"), kWaitMs);

    fx.answer("0001#raw:a", nSecond);
    ZU_TRY_COMPARE(fx.requestLines(nSecond),
                   QList<QByteArray>() << "0001#a"
                                       << "0002#b",
                   kWaitMs);
    fx.answer("0002#raw:b", nSecond);
    ZU_TRY_COMPARE(fx.spyResponse.count(), 2, kWaitMs);
    const QByteArray baSentinel = fx.sentinelRequest(nSecond);
    QVERIFY(!baSentinel.isEmpty());
    // The replaced connection is closed; its end follows anything sent on it.
    ZU_TRY_VERIFY(!fx.companion.isOpen(nFirst), kWaitMs);
    QCOMPARE(fx.responseIds(), QList<short>() << 1 << 2);
    QCOMPARE(fx.requestLines(nFirst), QList<QByteArray>() << "0001#a");
    QCOMPARE(fx.requestLines(nSecond),
             QList<QByteArray>() << "0001#a"
                                 << "0002#b" << baSentinel);
}

void TestClientBasics::frameForUnsentRequestIsUnexpected()
{
    ZuClientFixture fx;
    const int nFirst = fx.connectAndWait();
    QVERIFY(nFirst >= 0);
    QCOMPARE(fx.client.request(QStringLiteral("a")), short(1));
    QCOMPARE(fx.client.request(QStringLiteral("b")), short(2));
    ZU_TRY_COMPARE(fx.requestLines(nFirst).size(), 1, kWaitMs);

    // After the replacement nothing is on the wire of the new connection, so
    // a frame for the old one's request answers nothing asked there: it is
    // reported, and the request goes out again after the handshake.
    QSignalSpy spyFailure(&fx.client, &ZuSocketClient::sgFailure);
    const int nSecond = fx.connectWithoutHandshake();
    QVERIFY(nSecond >= 0);
    fx.answer("0001#raw:late", nSecond);
    QVERIFY(spyFailure.wait(kWaitMs));
    QCOMPARE(spyFailure.at(0).at(0).value<ZuSocketClient::Failure>(),
             ZuSocketClient::UnexpectedAnswer);
    QCOMPARE(fx.spyResponse.count(), 0);

    fx.companion.send(ZuTestCompanion::handshakeFrame(), nSecond);
    ZU_TRY_COMPARE(fx.spyConnected.count(), 2, kWaitMs);
    ZU_TRY_COMPARE(fx.requestLines(nSecond), QList<QByteArray>() << "0001#a", kWaitMs);
    fx.answer("0001#raw:a", nSecond);
    ZU_TRY_COMPARE(fx.requestLines(nSecond).size(), 2, kWaitMs);
    fx.answer("0002#raw:b", nSecond);
    ZU_TRY_COMPARE(fx.spyResponse.count(), 2, kWaitMs);
    QCOMPARE(fx.responseIds(), QList<short>() << 1 << 2);
    QCOMPARE(spyFailure.count(), 1);
}

void TestClientBasics::logLines()
{
    ZuClientFixture fx;
    const int nConnection = fx.connectAndWait();
    QVERIFY(nConnection >= 0);
    ZuLogCapture::clear();

    short nFirst = 0;
    int nOtherThread = 0;
    std::thread thread([&] {
        nOtherThread = ZuThreadId::current();
        nFirst = fx.client.request(QStringLiteral("a"));
    });
    thread.join();
    QCOMPARE(nFirst, short(1));
    QCOMPARE(fx.client.request(QStringLiteral("b")), short(2));
    fx.client.cancel(1);

    fx.answer("0001#raw:a", nConnection);
    ZU_TRY_COMPARE(fx.requestLines(nConnection).size(), 2, kWaitMs);
    fx.answer("0002#raw:b", nConnection);
    ZU_TRY_COMPARE(fx.spyResponse.count(), 1, kWaitMs);
    fx.companion.close(nConnection);
    ZU_TRY_COMPARE(fx.spyDisconnected.count(), 1, kWaitMs);

    const int nOwnerThread = ZuThreadId::current();
    QVERIFY(nOtherThread != nOwnerThread);
    const QList<Entry> listExpected{
            {QtDebugMsg, QStringLiteral("%1 Ready to request  : 1").arg(nOtherThread)},
            {QtDebugMsg, QStringLiteral("Got a response: 1")},
            {QtDebugMsg, QStringLiteral("%1 Ready to request  : 2").arg(nOwnerThread)},
            {QtInfoMsg, QStringLiteral("Task canceled")},
            {QtDebugMsg, QStringLiteral("Got a response: 2")},
            {QtInfoMsg, QStringLiteral("Socket disconnected")}};
    QCOMPARE(ZuLogCapture::entries(), listExpected);
}

void TestClientBasics::concurrentRequests()
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 50;

    ZuClientFixture fx;
    fx.echoRequests();
    const int nConnection = fx.connectAndWait();
    QVERIFY(nConnection >= 0);

    QVector<QVector<short>> vecIds(kThreads, QVector<short>(kPerThread, -2));
    std::vector<std::thread> listThreads;
    for (int t = 0; t < kThreads; ++t) {
        listThreads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                vecIds[t][i] = fx.client.request(QStringLiteral("t%1-%2").arg(t).arg(i));
        });
    }
    // Answers are handled here, in the owner thread, while the others request.
    ZU_TRY_COMPARE(fx.spyResponse.count(), kThreads * kPerThread, 60000);
    for (std::thread &thread : listThreads)
        thread.join();
    const QByteArray baSentinel = fx.sentinelRequest(nConnection);
    QVERIFY(!baSentinel.isEmpty());
    QCOMPARE(fx.spyResponse.count(), kThreads * kPerThread);

    QHash<short, QString> hashTextById;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            const short nRequest = vecIds[t][i];
            QVERIFY2(nRequest >= 0 && nRequest < 512, qPrintable(QString::number(nRequest)));
            QVERIFY2(!hashTextById.contains(nRequest), "an id was handed out twice");
            hashTextById.insert(nRequest, QStringLiteral("t%1-%2").arg(t).arg(i));
        }
    }

    QList<QByteArray> listLines = fx.requestLines(nConnection);
    QCOMPARE(listLines.takeLast(), baSentinel);
    QCOMPARE(listLines.size(), kThreads * kPerThread);
    QSet<QByteArray> setLines;
    for (const QByteArray &baLine : listLines)
        setLines.insert(baLine);
    QCOMPARE(setLines.size(), kThreads * kPerThread);

    QSet<short> setAnswered;
    for (const QList<QVariant> &listArgs : qAsConst(fx.spyResponse)) {
        const short nRequest = listArgs.at(0).value<short>();
        QVERIFY2(!setAnswered.contains(nRequest), "an answer was signalled twice");
        setAnswered.insert(nRequest);
        QCOMPARE(listArgs.at(1).toString(), hashTextById.value(nRequest));
    }
}

void TestClientBasics::hostSlotOnResponseMayRequest()
{
    ZuClientFixture fx;
    fx.echoRequests();
    const int nConnection = fx.connectAndWait();
    QVERIFY(nConnection >= 0);

    QList<short> listChained;
    QObject::connect(
            &fx.client, &ZuSocketClient::sgResponse, &fx.client,
            [&](short nRequest) {
                if (listChained.size() < 3)
                    listChained.append(fx.client.request(QStringLiteral("after %1").arg(nRequest)));
                fx.client.cancel(511);
            },
            Qt::DirectConnection);

    QCOMPARE(fx.client.request(QStringLiteral("start")), short(1));
    ZU_TRY_COMPARE(fx.spyResponse.count(), 4, kWaitMs);
    QCOMPARE(listChained, QList<short>() << 2 << 3 << 4);
    QCOMPARE(fx.requestLines(nConnection),
             QList<QByteArray>() << "0001#start"
                                 << "0002#after 1"
                                 << "0003#after 2"
                                 << "0004#after 3");
}

void TestClientBasics::hostSlotOnDisconnectedMayRequestAndCancel()
{
    ZuClientFixture fx;
    const int nConnection = fx.connectAndWait();
    QVERIFY(nConnection >= 0);

    short nInSlot = 0;
    QObject::connect(
            &fx.client, &ZuSocketClient::sgDisconnected, &fx.client,
            [&] {
                fx.client.cancel(1);
                nInSlot = fx.client.request(QStringLiteral("in slot"));
            },
            Qt::DirectConnection);

    QCOMPARE(fx.client.request(QStringLiteral("a")), short(1));
    fx.companion.close(nConnection);
    ZU_TRY_COMPARE(fx.spyDisconnected.count(), 1, kWaitMs);
    QCOMPARE(nInSlot, short(-1));
}

// Runs the tests under a QCoreApplication, which supplies the event loop without needing a
// display. The moc file is included below because the Q_OBJECT class is defined in this source
// file.
QTEST_GUILESS_MAIN(TestClientBasics)
#include "tst_clientbasics.moc"
