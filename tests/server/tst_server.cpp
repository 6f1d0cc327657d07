// SPDX-License-Identifier: MIT
#include "ZuSocketServer.h"
#include "ZuTestCompanion.h"
#include "ZuTestWait.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QMutex>
#include <QtCore/QThread>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

// Generous, so that a loaded machine stays green.
constexpr int kWaitMs = 10000;
// These macros add the common time limit. Their arguments are pasted as text, so an expression
// such as spyClients.count() is evaluated where the inner macro uses it and not once beforehand.
#define TRY_COMPARE(actual, expected) ZU_TRY_COMPARE(actual, expected, kWaitMs)
#define TRY_VERIFY(expr) ZU_TRY_VERIFY(expr, kWaitMs)
#define TRY_VERIFY2(expr, message) ZU_TRY_VERIFY2(expr, message, kWaitMs)

namespace {

using Lines = QList<QByteArray>;

// Listens on the test's transport.
ZuTestEndpoint listenAnywhere(ZuSocketServer &server)
{
    // The caller has to check isValid() on the result before connecting to it.
    return ZuTestTransport::listenOn(server);
}

// On Linux this folder holds one subfolder for each thread of the process, so threads of Qt and of
// the test are counted too. Only a comparison with an earlier count means something. Where the
// folder does not exist, the result is 0.
int threadCount()
{
    return QDir(QStringLiteral("/proc/self/task"))
            .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
            .size();
}

// The first argument of each emission, in order. Comparing the whole list checks the values and
// also that no extra signal came.
QList<int> counts(const QSignalSpy &spy)
{
    QList<int> listCounts;
    for (const QList<QVariant> &listArgs : spy)
        listCounts.append(listArgs.at(0).toInt());
    return listCounts;
}

// Opens the companion's first connection to endpoint and waits for its handshake.
bool connectFirst(ZuTestCompanion &companion, const ZuTestEndpoint &endpoint)
{
    // Set before connecting, because "SYN" can arrive as soon as the connection stands. The
    // companion must be a new one: connectTo() has to return 0, its first connection. If it does
    // not, the && skips the wait and the result is false.
    companion.setAnswerSyn(true);
    return companion.connectTo(endpoint) == 0
            && ZuTestWait::until(
                    [&companion] {
                        // The server sends "SYN", the companion answers, and "ACK" confirms the
                        // answer. With both lines in, the handshake is over and cannot mix with
                        // the traffic of the case.
                        return companion.lines(0) == Lines{"SYN", "ACK"};
                    },
                    kWaitMs);
}

using Message = QPair<int, QString>;

// Index and text of each response in the order of the signals, across all clients.
QList<Message> messages(const QSignalSpy &spy)
{
    QList<Message> listMessages;
    for (const QList<QVariant> &listArgs : spy)
        listMessages.append(Message(listArgs.at(0).toInt(), listArgs.at(1).toString()));
    return listMessages;
}

// Collects every warning Qt prints while installed.
class WarningCatcher
{
public:
    // The handler holds for the whole process. The previous one is kept and put back by the
    // destructor, so catchers must end in the reverse order of their creation.
    WarningCatcher() { m_previous = qInstallMessageHandler(&WarningCatcher::handle); }
    ~WarningCatcher() { qInstallMessageHandler(m_previous); }

    // Returns a copy made under the lock, since other threads may print while the test reads. The
    // list is never cleared, so it spans all catchers of the run.
    static QStringList warnings()
    {
        QMutexLocker locker(&s_mutex);
        return s_listWarnings;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &, const QString &strMessage)
    {
        // Everything from a warning upwards is stored. It is not passed on to the previous
        // handler, so it shows up only in the comparison that fails.
        if (type == QtDebugMsg || type == QtInfoMsg)
            return;
        QMutexLocker locker(&s_mutex);
        s_listWarnings.append(strMessage);
    }

    QtMessageHandler m_previous;
    // Static because Qt takes a plain function as handler, which has no object to reach its data
    // through.
    static QMutex s_mutex;
    static QStringList s_listWarnings;
};

QMutex WarningCatcher::s_mutex;
QStringList WarningCatcher::s_listWarnings;

} // namespace

// Each case sets up its own server and plays the companion side in the same process. What the
// server signals arrives while this thread handles events, which the waits let it do.
class TestServer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void clientsAreIndexedInOrderOfAcceptance();
    void handshakeAnswerIsNotAMessage_data();
    void handshakeAnswerIsNotAMessage();
    void clientThatLeftKeepsItsIndex();
    void requestOutOfRangeDoesNothing_data();
    void requestOutOfRangeDoesNothing();
    void lineSentWhenAnnouncedFollowsSyn();
    void threadsEndWithTheirConnections();
    void destructionClosesEveryConnection_data();
    void destructionClosesEveryConnection();
    void lastMessagesComeBeforeTheDeparture_data();
    void lastMessagesComeBeforeTheDeparture();
    void textOutlivesLaterMessages();
};

void TestServer::clientsAreIndexedInOrderOfAcceptance()
{
    ZuSocketServer server;
    const ZuTestEndpoint endpoint = listenAnywhere(server);
    QVERIFY(endpoint.isValid());
    QSignalSpy spyClients(&server, SIGNAL(sgClientsChanged(int)));
    QSignalSpy spyResponse(&server, SIGNAL(sgResponse(int, const QString &)));

    ZuTestCompanion answering;
    answering.setAnswerSyn(true);
    ZuTestCompanion silent; // never answers "SYN", yet is a client like any other

    // Waiting for each announcement before the next connection fixes the order: the answering one
    // is client 0, the silent one client 1.
    QCOMPARE(answering.connectTo(endpoint), 0);
    TRY_COMPARE(spyClients.count(), 1);
    QCOMPARE(silent.connectTo(endpoint), 0);
    TRY_COMPARE(spyClients.count(), 2);
    // The signal carries the number of clients accepted so far, so the newest index is that value
    // less one.
    QCOMPARE(counts(spyClients), (QList<int>{1, 2}));

    TRY_COMPARE(answering.lines(), (Lines{"SYN", "ACK"}));
    TRY_COMPARE(silent.lines(), (Lines{"SYN"}));

    // Client 1 speaks first, so the expected order 1, 0 shows that the index belongs to the
    // connection and not to the order of speaking. The message also arrives without a handshake
    // answer.
    silent.send(ZuTestCompanion::frame(QStringLiteral("from the silent one")));
    TRY_COMPARE(spyResponse.count(), 1);
    // The last two characters take two and three bytes in UTF-8, so byte and character counts
    // differ in this frame.
    answering.send(ZuTestCompanion::frame(QStringLiteral("from the first, \u00e9\u20ac")));
    TRY_COMPARE(spyResponse.count(), 2);
    QCOMPARE(messages(spyResponse),
             (QList<Message>{{1, QStringLiteral("from the silent one")},
                             {0, QStringLiteral("from the first, \u00e9\u20ac")}}));

    server.request(1, QStringLiteral("to the silent one"));
    server.request(0, QStringLiteral("to the first"));
    // Without its answer the silent client gets no "ACK", but requests reach it all the same.
    TRY_COMPARE(silent.lines(), (Lines{"SYN", "to the silent one"}));
    TRY_COMPARE(answering.lines(), (Lines{"SYN", "ACK", "to the first"}));
    QCOMPARE(counts(spyClients), (QList<int>{1, 2}));
}

// Both rows send the same bytes. They differ in whether the frames go out joined in one write or
// piece by piece.
void TestServer::handshakeAnswerIsNotAMessage_data()
{
    QTest::addColumn<bool>("bPieces");
    QTest::newRow("one write") << false;
    QTest::newRow("one read each") << true;
}

void TestServer::handshakeAnswerIsNotAMessage()
{
    QFETCH(bool, bPieces);
    ZuSocketServer server;
    const ZuTestEndpoint endpoint = listenAnywhere(server);
    QVERIFY(endpoint.isValid());
    QSignalSpy spyResponse(&server, SIGNAL(sgResponse(int, const QString &)));

    // Not set to answer "SYN", so the test can place the handshake frame itself, between ordinary
    // messages.
    ZuTestCompanion companion;
    QCOMPARE(companion.connectTo(endpoint), 0);
    TRY_COMPARE(companion.lines(), (Lines{"SYN"}));

    // The last frame is delivered after the others, so nothing more came once it is here.
    const Lines listFrames{
            ZuTestCompanion::frame(QByteArray("early")), ZuTestCompanion::handshakeFrame(),
            ZuTestCompanion::frame(QByteArray("late")), ZuTestCompanion::frame(QByteArray("last"))};
    if (bPieces)
        companion.sendPieces(listFrames);
    else
        companion.send(listFrames.join());

    // Four frames go in and three signals come out: the handshake frame is answered with "ACK"
    // instead. "early", sent before it, is delivered as well.
    TRY_COMPARE(spyResponse.count(), 3);
    TRY_COMPARE(companion.lines(), (Lines{"SYN", "ACK"}));
    QCOMPARE(messages(spyResponse),
             (QList<Message>{{0, QStringLiteral("early")},
                             {0, QStringLiteral("late")},
                             {0, QStringLiteral("last")}}));
}

void TestServer::clientThatLeftKeepsItsIndex()
{
    ZuSocketServer server;
    const ZuTestEndpoint endpoint = listenAnywhere(server);
    QVERIFY(endpoint.isValid());
    QSignalSpy spyClients(&server, SIGNAL(sgClientsChanged(int)));
    QSignalSpy spyResponse(&server, SIGNAL(sgResponse(int, const QString &)));

    ZuTestCompanion companion;
    companion.setAnswerSyn(true);
    // One companion object holds several connections. The number returned is its own count from 0,
    // which agrees with the server's index because the connections are opened in order.
    QCOMPARE(companion.connectTo(endpoint), 0);
    QCOMPARE(companion.connectTo(endpoint), 1);
    TRY_COMPARE(spyClients.count(), 2);
    TRY_COMPARE(companion.lines(0), (Lines{"SYN", "ACK"}));
    TRY_COMPARE(companion.lines(1), (Lines{"SYN", "ACK"}));

    companion.close(0);
    TRY_VERIFY(!companion.isOpen(0));

    QCOMPARE(companion.connectTo(endpoint), 2);
    // Three, not two: the count includes the client that left, so its index 0 is not given to the
    // newcomer.
    TRY_COMPARE(spyClients.count(), 3);
    QCOMPARE(counts(spyClients), (QList<int>{1, 2, 3}));
    TRY_COMPARE(companion.lines(2), (Lines{"SYN", "ACK"}));

    server.request(0, QStringLiteral("to the one who left"));
    server.request(2, QStringLiteral("to the newcomer"));
    server.request(1, QStringLiteral("to the one who stayed"));
    // Each connection's lines go out in order, so a request that went astray
    // would be there before these last ones.
    server.request(2, QStringLiteral("last"));
    server.request(1, QStringLiteral("last"));
    TRY_COMPARE(companion.lines(2), (Lines{"SYN", "ACK", "to the newcomer", "last"}));
    TRY_COMPARE(companion.lines(1), (Lines{"SYN", "ACK", "to the one who stayed", "last"}));
    // Only the request to client 0 contains the word "left". The loop covers the closed connection
    // too, so the text must have reached none of the three.
    for (int nConnection = 0; nConnection < 3; ++nConnection)
        QVERIFY2(!companion.received(nConnection).contains("left"),
                 qPrintable(QString::number(nConnection)));

    // The direction from client to server must use the same index: what connection 2 sends is
    // reported as client 2.
    companion.send(ZuTestCompanion::frame(QByteArray("newcomer speaking")), 2);
    TRY_COMPARE(spyResponse.count(), 1);
    QCOMPARE(messages(spyResponse), (QList<Message>{{2, QStringLiteral("newcomer speaking")}}));
}

void TestServer::requestOutOfRangeDoesNothing_data()
{
    // The case has two clients, 0 and 1, so 2 is the first index out of range.
    QTest::addColumn<int>("nClient");
    QTest::newRow("negative") << -1;
    QTest::newRow("equal to the count") << 2;
    // The largest int, for which a check that first added one to the index would overflow.
    QTest::newRow("far beyond") << std::numeric_limits<int>::max();
}

void TestServer::requestOutOfRangeDoesNothing()
{
    QFETCH(int, nClient);
    ZuSocketServer server;
    const ZuTestEndpoint endpoint = listenAnywhere(server);
    QVERIFY(endpoint.isValid());
    QSignalSpy spyClients(&server, SIGNAL(sgClientsChanged(int)));

    ZuTestCompanion companion;
    QCOMPARE(companion.connectTo(endpoint), 0);
    QCOMPARE(companion.connectTo(endpoint), 1);
    TRY_COMPARE(spyClients.count(), 2);
    TRY_COMPARE(companion.lines(0), (Lines{"SYN"}));
    TRY_COMPARE(companion.lines(1), (Lines{"SYN"}));

    // Each connection's lines go out in order, so a stray request that went
    // out would be there before the aimed ones.
    server.request(nClient, QStringLiteral("stray"));
    // Sent in the reverse order of the connections; each client must still get its own line.
    server.request(1, QStringLiteral("aimed"));
    server.request(0, QStringLiteral("aimed at 0"));
    TRY_COMPARE(companion.lines(1), (Lines{"SYN", "aimed"}));
    TRY_COMPARE(companion.lines(0), (Lines{"SYN", "aimed at 0"}));
    // The raw bytes show more than the list of lines: exactly one "\n" after each line and no part
    // of the stray text.
    QCOMPARE(companion.received(1), QByteArray("SYN\naimed\n"));
    QCOMPARE(companion.received(0), QByteArray("SYN\naimed at 0\n"));
}

void TestServer::lineSentWhenAnnouncedFollowsSyn()
{
    ZuSocketServer server;
    const ZuTestEndpoint endpoint = listenAnywhere(server);
    QVERIFY(endpoint.isValid());
    QSignalSpy spyClients(&server, SIGNAL(sgClientsChanged(int)));
    // The natural thing for a host to do: greet a client the moment it is announced.
    connect(&server, &ZuSocketServer::sgClientsChanged, &server, [&server](int nClients) {
        // The index is the count less one: when 1 is announced, client 0 is greeted. The requests
        // are made inside the signal, possibly before "SYN" has gone out, and must still be sent
        // behind it and in the order of the calls.
        server.request(nClients - 1, QStringLiteral("welcome %1").arg(nClients - 1));
        server.request(nClients - 1, QStringLiteral("second"));
    });

    ZuTestCompanion companion;
    // The connections are opened without waiting in between, so announcements and handshakes of
    // several clients overlap.
    const int nClients = 20;
    for (int i = 0; i < nClients; ++i)
        QCOMPARE(companion.connectTo(endpoint), i);
    TRY_COMPARE(spyClients.count(), nClients);
    for (int i = 0; i < nClients; ++i) {
        // No "ACK" is expected, since this companion does not answer "SYN".
        const Lines listExpected{"SYN", "welcome " + QByteArray::number(i), "second"};
        TRY_COMPARE(companion.lines(i), listExpected);
    }
}

void TestServer::threadsEndWithTheirConnections()
{
#ifndef Q_OS_LINUX
    QSKIP("threads are counted through /proc");
#endif
    ZuSocketServer server;
    const ZuTestEndpoint endpoint = listenAnywhere(server);
    QVERIFY(endpoint.isValid());
    QSignalSpy spyClients(&server, SIGNAL(sgClientsChanged(int)));
    ZuTestCompanion companion;
    companion.setAnswerSyn(true);
    // Taken once the server listens and the companion exists, so threads they have already started
    // are part of the base and only growth through connections counts.
    const int nBefore = threadCount();

    // 20 rounds of 10 make 200 connections. The index is round times 10 plus i, so round 3 with i
    // = 4 is connection 34.
    const int nRounds = 20;
    const int nPerRound = 10;
    for (int nRound = 0; nRound < nRounds; ++nRound) {
        for (int i = 0; i < nPerRound; ++i)
            QCOMPARE(companion.connectTo(endpoint), nRound * nPerRound + i);
        // All ten must be announced before any is closed, so that each round takes the clients
        // through acceptance and departure in turn.
        TRY_COMPARE(spyClients.count(), (nRound + 1) * nPerRound);
        for (int i = 0; i < nPerRound; ++i)
            companion.close(nRound * nPerRound + i);
    }
    // Still 200 after all were closed: a departure does not lower the count.
    QCOMPARE(spyClients.last().at(0).toInt(), nRounds * nPerRound);

    // Qt may keep a helper thread or two of its own; 200 workers would not fit.
    ZU_TRY_VERIFY(threadCount() <= nBefore + 3, 2 * kWaitMs);

    // Every index stays reserved, and sending to a client that left is harmless.
    for (int nClient = 0; nClient < nRounds * nPerRound; ++nClient)
        server.request(nClient, QStringLiteral("anyone there?"));
    // The next client gets index 200, the first one never used, and is announced as 201.
    QCOMPARE(companion.connectTo(endpoint), nRounds * nPerRound);
    TRY_COMPARE(spyClients.count(), nRounds * nPerRound + 1);
    QCOMPARE(spyClients.last().at(0).toInt(), nRounds * nPerRound + 1);
    TRY_COMPARE(companion.lines(nRounds * nPerRound), (Lines{"SYN", "ACK"}));
    // Lines go out in order, so one meant for a client that left would be
    // there before this last one.
    server.request(nRounds * nPerRound, QStringLiteral("last"));
    TRY_COMPARE(companion.lines(nRounds * nPerRound), (Lines{"SYN", "ACK", "last"}));
}

void TestServer::destructionClosesEveryConnection_data()
{
    QTest::addColumn<bool>("bSettled");
    QTest::newRow("handshakes done, traffic in flight") << true;
    QTest::newRow("right after acceptance") << false;
}

void TestServer::destructionClosesEveryConnection()
{
    QFETCH(bool, bSettled);
    // Installed before the server exists and still there after its deletion, so that warnings
    // about ending threads or sockets are caught.
    WarningCatcher catcher;
    ZuTestCompanion companion;
    companion.setAnswerSyn(true);
    // Counted with the companion in place but before the server, so every thread the server brings
    // has to be gone at the end; no margin is allowed as in the case above.
    const int nBefore = threadCount();

    // On the heap, so that the test picks the moment of destruction while the companion lives on
    // to see its connections close.
    auto *pServer = new ZuSocketServer;
    const ZuTestEndpoint endpoint = listenAnywhere(*pServer);
    QVERIFY(endpoint.isValid());
    QSignalSpy spyClients(pServer, SIGNAL(sgClientsChanged(int)));
    const int nClients = 3;
    for (int i = 0; i < nClients; ++i)
        QCOMPARE(companion.connectTo(endpoint), i);
    TRY_COMPARE(spyClients.count(), nClients);
    // The other row skips this and deletes the server right after the announcements, when a
    // handshake may be at any stage.
    if (bSettled) {
        for (int i = 0; i < nClients; ++i)
            TRY_COMPARE(companion.lines(i), (Lines{"SYN", "ACK"}));
        for (int i = 0; i < nClients; ++i) {
            // Traffic in both directions that nobody waits for. Whether it arrives is not checked,
            // only that the end is orderly despite it.
            pServer->request(i, QStringLiteral("last words"));
            companion.send(ZuTestCompanion::frame(QByteArray("still talking")), i);
        }
    }

    delete pServer;

    // Seen from the companion's side: each connection must be closed by the server, since the
    // companion does not close any itself.
    for (int i = 0; i < nClients; ++i)
        TRY_VERIFY2(!companion.isOpen(i), qPrintable(QString::number(i)));
    TRY_VERIFY(threadCount() <= nBefore);
    // Compared last, after the threads have gone, so that warnings from their end are included.
    QCOMPARE(WarningCatcher::warnings(), QStringList());
}

void TestServer::lastMessagesComeBeforeTheDeparture_data()
{
    QTest::addColumn<QList<QByteArray>>("listPayloads");
    QTest::addColumn<int>("nPieceBytes");
    QList<QByteArray> listSmall;
    for (int i = 0; i < 300; ++i)
        listSmall.append("m" + QByteArray::number(i));
    // The payloads alone are 1090 bytes, so pieces of 61 make at least 18 writes, and one piece
    // can hold several frames and the start of another.
    QTest::newRow("small frames cut across reads") << listSmall << 61;
    // With pieces of 3 bytes the characters of two and three bytes can be split between reads, so
    // decoding must wait for the whole payload. The size 3 is given for "a\0b" because the array
    // would otherwise end at the zero byte.
    QTest::newRow("text beyond ASCII, empty, a zero byte")
            << QList<QByteArray>{QByteArray("gr\xc3\xbc\xc3\x9f e"), QByteArray(),
                                 QByteArray("\xe6\x97\xa5\xe6\x9c\xac"), QByteArray("a\0b", 3),
                                 QByteArray("plain")}
            << 3;
    // 100000 bytes in pieces of 40000 take at least three, so a frame has to be gathered over
    // several reads, with a short one between two long ones.
    QTest::newRow("frames larger than a read")
            << QList<QByteArray>{QByteArray(100000, 'x'), QByteArray("between"),
                                 QByteArray(150000, 'y')}
            << 40000;
}

// The owner is kept busy while the companion writes and leaves, so that what
// it sent waits in several batches with its departure behind them.
void TestServer::lastMessagesComeBeforeTheDeparture()
{
    QFETCH(QList<QByteArray>, listPayloads);
    QFETCH(int, nPieceBytes);
    ZuSocketServer server;
    const ZuTestEndpoint endpoint = listenAnywhere(server);
    QVERIFY(endpoint.isValid());
    // Messages and the departure go into one list, which makes their order relative to each other
    // visible.
    QStringList listSeen;
    // A QString copy shares its data with the original. If the server wrote later messages into
    // the same storage, the strings kept here could change, which the last comparison would show.
    QStringList listKept; // the very strings the signal carried
    connect(&server, &ZuSocketServer::sgResponse, this,
            [&listSeen, &listKept](int nClient, const QString &strData) {
                listSeen.append(QString::number(nClient) + QLatin1Char(':') + strData);
                listKept.append(strData);
            });
    connect(&server, &ZuSocketServer::sgClientGone, this,
            [&listSeen](int nClient) { listSeen.append(QStringLiteral("gone %1").arg(nClient)); });

    ZuTestCompanion companion;
    QVERIFY(connectFirst(companion, endpoint));

    QByteArray baStream;
    QStringList listExpected;
    for (const QByteArray &baPayload : qAsConst(listPayloads)) {
        baStream += ZuTestCompanion::frame(baPayload);
        // The text is expected to end at the first zero byte: "a\0b" arrives as "a". Without a
        // zero byte indexOf() gives -1 and the whole payload counts.
        const int nZero = baPayload.indexOf('\0');
        listExpected.append(QStringLiteral("0:")
                            + QString::fromUtf8(nZero < 0 ? baPayload : baPayload.left(nZero)));
    }
    listExpected.append(QStringLiteral("gone 0"));
    // The handshake answer has been written already, so progress is measured from here and not
    // from 0.
    const qint64 nBefore = companion.written();
    QList<QByteArray> listPieces;
    for (int i = 0; i < baStream.size(); i += nPieceBytes)
        listPieces.append(baStream.mid(i, nPieceBytes));
    companion.sendPieces(listPieces, 2);
    QElapsedTimer timer;
    timer.start();
    // Sleeps on purpose instead of using TRY_COMPARE, which would let events run and deliver the
    // messages one by one. The companion has to get on with its writing without this thread.
    while (companion.written() < nBefore + baStream.size() && timer.elapsed() < kWaitMs)
        QThread::msleep(10);
    QCOMPARE(companion.written(), nBefore + baStream.size());
    companion.close();
    // Still busy, so that the departure is seen behind the messages.
    QThread::msleep(300);

    // Here events are handled again for the first time since the sending began, so the waiting
    // messages and the departure come in now. The wait is on the size alone; the next line checks
    // the order.
    TRY_COMPARE(listSeen.size(), listExpected.size());
    QCOMPARE(listSeen, listExpected);
    QStringList listKeptExpected;
    // Drops the "0:" in front of each message. "gone 0" does not start that way and is left out,
    // as it was never a kept string.
    for (const QString &strSeen : qAsConst(listExpected))
        if (strSeen.startsWith(QLatin1String("0:")))
            listKeptExpected.append(strSeen.mid(2));
    QCOMPARE(listKept, listKeptExpected);
}

// A receiver that runs an event loop from its slot gets later messages
// meanwhile; the text it was called with must stay as it came.
void TestServer::textOutlivesLaterMessages()
{
    ZuSocketServer server;
    const ZuTestEndpoint endpoint = listenAnywhere(server);
    QVERIFY(endpoint.isValid());
    ZuTestCompanion companion;
    QVERIFY(connectFirst(companion, endpoint));

    QStringList listSeen;
    QString strAfterLoop;
    connect(&server, &ZuSocketServer::sgResponse, this, [&](int, const QString &strData) {
        listSeen.append(strData);
        // Only the first call goes on to run the loop. The second comes nested inside it and
        // returns at once, which lets the loop below see two entries and end.
        if (listSeen.size() != 1)
            return;
        // Sent from inside the slot, so the second message has to be delivered while the first
        // call is still running. It is longer than the first, so an overwritten text would be
        // noticed.
        companion.send(ZuTestCompanion::frame(QByteArray("second, longer")));
        QElapsedTimer timer;
        timer.start();
        // The time limit ends the loop if the second message never comes; the size check after the
        // slot then fails instead of the test hanging.
        while (listSeen.size() < 2 && timer.elapsed() < kWaitMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        // Reads the parameter again after the nested delivery. It is a reference, so if the server
        // reused the string behind it, this would be "second, longer" and not "first".
        strAfterLoop = strData;
    });
    companion.send(ZuTestCompanion::frame(QByteArray("first")));
    TRY_COMPARE(listSeen.size(), 2);
    QCOMPARE(listSeen, (QStringList{QStringLiteral("first"), QStringLiteral("second, longer")}));
    QCOMPARE(strAfterLoop, QStringLiteral("first"));
}

QTEST_GUILESS_MAIN(TestServer)
#include "tst_server.moc"
