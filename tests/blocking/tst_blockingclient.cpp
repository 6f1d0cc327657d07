// SPDX-License-Identifier: MIT
#include "ZuBlockingClient.h"
#include "ZuBlockingLocalClient.h"
#include "ZuTestCompanion.h"
#include "ZuTestWait.h"

#include <QtCore/QElapsedTimer>
#include <QtNetwork/QHostAddress>
#include <QtTest/QtTest>

// Generous, so that a loaded machine stays green.
constexpr int kWaitMs = 10000;
#define TRY_COMPARE(actual, expected) ZU_TRY_COMPARE(actual, expected, kWaitMs)
#define TRY_VERIFY(expr) ZU_TRY_VERIFY(expr, kWaitMs)

namespace {

// Each wait of the handshake gives up after this much silence.
constexpr int kSilenceMs = 30000;

// The size is passed in because the one-argument QByteArray constructor would stop at the first
// zero byte. It counts that zero too: "FCS13#SYN-ACK\0tail" is 13 + 1 + 4 = 18 bytes.
QByteArray bytes(const char *pData, int nSize)
{
    return QByteArray(pData, nSize);
}

// Answers "SYN" with the pieces, each in a read of its own; optionally greets
// the host once "ACK" has arrived.
void answerSynWith(ZuTestCompanion &companion, const QList<QByteArray> &listPieces,
                   const QByteArray &baAfterAck = QByteArray())
{
    // The lambda holds the companion by reference, so the companion has to outlive its responder.
    // The pieces and the greeting are copied in, because callers pass temporaries that are gone
    // when "SYN" arrives.
    companion.setResponder(
            [&companion, listPieces, baAfterAck](int nConnection, const QByteArray &baLine) {
                // The pieces go out through sendPieces, so the value returned for "SYN" is empty;
                // a returned value carries bytes only for "ACK".
                if (baLine == "SYN")
                    companion.sendPieces(listPieces, 100, nConnection);
                return baLine == "ACK" ? baAfterAck : QByteArray();
            });
}

// The blocking client of the test's transport, driven the same way on both.
class ZuBlockingEnd
{
public:
    // Has to come first: it sets m_bLocal, by which the other methods pick their client. Until
    // then they would ask the TCP client.
    void connectTo(const ZuTestEndpoint &endpoint)
    {
        m_bLocal = endpoint.isLocal();
        if (m_bLocal)
            m_local.connectToServer(endpoint.strPath);
        else
            m_tcp.connectToHost(QHostAddress(QHostAddress::LocalHost), endpoint.nPort);
    }
    // Called on the member's own type, because QLocalSocket's waitForConnected is not virtual:
    // through a QLocalSocket pointer the handshake would be left out.
    bool waitForConnected(int msecs)
    {
        return m_bLocal ? m_local.waitForConnected(msecs) : m_tcp.waitForConnected(msecs);
    }
    bool isConnected() const
    {
        return m_bLocal ? m_local.state() == QLocalSocket::ConnectedState
                        : m_tcp.state() == QAbstractSocket::ConnectedState;
    }
    bool isUnconnected() const
    {
        return m_bLocal ? m_local.state() == QLocalSocket::UnconnectedState
                        : m_tcp.state() == QAbstractSocket::UnconnectedState;
    }
    // The cast gives the conditional operator a common type. The two clients are unrelated
    // classes, so one pointer is turned into a QIODevice pointer and the other then converts by
    // itself.
    QIODevice *device() { return m_bLocal ? static_cast<QIODevice *>(&m_local) : &m_tcp; }

    // Both clients exist whatever the transport is, and the one not chosen stays unconnected. This
    // one is reached directly by a test that reads a TCP socket option.
    ZuBlockingClient m_tcp;
    ZuBlockingLocalClient m_local;

private:
    bool m_bLocal = false;
};

} // namespace

// The tests that start a companion compare everything it received, from the first byte of the
// connection. A line too many, such as an "ACK" after a failed handshake, therefore fails them
// just as a missing line does.
class TestBlockingClient : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void handshake_data();
    void handshake();
    void hostReadsWhatFollowsTheHandshake();
    void everyWaitForTheConnectionShakesHands();
    void localConnectionThroughTheBaseIsNotAdmitted();
    void answerThatCameBeforeTheWaitCounts();
    void connectsToAHostName();
    void noConnectionFailsAtOnce();
};

void TestBlockingClient::handshake_data()
{
    QTest::addColumn<QList<QByteArray>>("listPieces");
    QTest::addColumn<bool>("bConnected");

    QByteArray baMultiByte;
    for (int i = 0; i < 6000; ++i)
        baMultiByte.append("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"); // 54000 bytes of é€😀
    // One flood of 40000 bytes stays under 64 KiB (65536 bytes) and two of them, 80000 bytes, pass
    // it, so a client reaches the limit in the second piece.
    const QByteArray baFlood(40000, 'x');

    QTest::newRow("frame in one piece") << QList<QByteArray>{"FCS13#SYN-ACK"} << true;
    QTest::newRow("frame in two pieces") << QList<QByteArray>{"FCS13#", "SYN-ACK"} << true;
    QTest::newRow("bare answer") << QList<QByteArray>{"SYN-ACK"} << true;
    QTest::newRow("split inside the answer") << QList<QByteArray>{"FCS13#SYN-", "ACK"} << true;
    // After the first piece the text ends in "xy", which is no answer; the second piece makes it
    // end in "SYN-ACK" again. The bytes before that do not matter to the blocking client.
    QTest::newRow("trailing bytes, then another answer")
            << QList<QByteArray>{"FCS13#SYN-ACKxy", "FCS13#SYN-ACK"} << true;
    // The text ends at the zero byte, so it still ends in the answer although "tail" came in the
    // same read.
    QTest::newRow("zero byte right after the answer")
            << QList<QByteArray>{bytes("FCS13#SYN-ACK\0tail", 18)} << true;
    // The text repeats every 9 bytes. 20001 is 2222 * 9 + 3 and 37003 is 4111 * 9 + 4, so both
    // cuts fall inside the three-byte character. With the answer the stream has 54007 bytes, still
    // under the 64 KiB at which the client gives up.
    QTest::newRow("long multi-byte text cut inside characters, then the answer")
            << QList<QByteArray>{baMultiByte.left(20001), baMultiByte.mid(20001, 17002),
                                 baMultiByte.mid(37003) + "SYN-ACK"}
            << true;
    // More than 64 KiB without the answer gives up without waiting out a silence.
    QTest::newRow("flood without the answer") << QList<QByteArray>{baFlood, baFlood} << false;
    // The zero byte ends the text at "FCS13#SYN" for good, so the answer in the second piece is
    // not seen. The last piece brings 80000 bytes, which ends the handshake by its size and spares
    // the row a silence of 30 seconds.
    QTest::newRow("answer after a zero byte never counts")
            << QList<QByteArray>{bytes("FCS13#SYN\0", 10), "SYN-ACK", baFlood + baFlood} << false;
}

void TestBlockingClient::handshake()
{
    QFETCH(QList<QByteArray>, listPieces);
    QFETCH(bool, bConnected);
    ZuTestCompanion companion;
    const ZuTestEndpoint endpoint = companion.listenEndpoint();
    QVERIFY(endpoint.isValid());
    answerSynWith(companion, listPieces);

    ZuBlockingEnd client;
    client.connectTo(endpoint);
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(client.waitForConnected(kWaitMs), bConnected);
    QVERIFY2(timer.elapsed() < kSilenceMs - 5000, "the handshake sat out a silence");
    // Holds for the failing rows too: a handshake that fails leaves the connection open, and
    // closing it is up to the host.
    QVERIFY(client.isConnected());

    const QByteArray baExpected = bConnected ? "SYN\nACK\n" : "SYN\n";
    TRY_COMPARE(companion.received(), baExpected);
    // The comparison above returns as soon as the bytes match. In a failing row that is right
    // after "SYN\n", so a wrong "ACK" could still be on its way; the pause gives it time to show.
    QTest::qWait(300);
    QCOMPARE(companion.received(), baExpected);
}

void TestBlockingClient::hostReadsWhatFollowsTheHandshake()
{
    ZuTestCompanion companion;
    const ZuTestEndpoint endpoint = companion.listenEndpoint();
    QVERIFY(endpoint.isValid());
    const QByteArray baGreeting = ZuTestCompanion::frame(QByteArray("hello"));
    answerSynWith(companion, {ZuTestCompanion::handshakeFrame()}, baGreeting);

    ZuBlockingEnd client;
    client.connectTo(endpoint);
    QVERIFY(client.waitForConnected(kWaitMs));

    QIODevice *pDevice = client.device();
    QByteArray baRead;
    // The greeting may arrive in parts, so reads are joined until its full size is there. A wait
    // that fails ends the loop, and the comparison below then shows what was missing.
    while (baRead.size() < baGreeting.size() && pDevice->waitForReadyRead(kWaitMs))
        baRead.append(pDevice->readAll());
    QCOMPARE(baRead, baGreeting);

    // The host's own small writes go out at once, not after a delayed acknowledgement.
    if (!endpoint.isLocal())
        QCOMPARE(client.m_tcp.socketOption(QAbstractSocket::LowDelayOption).toInt(), 1);
    pDevice->write("ping\n");
    QVERIFY(pDevice->waitForBytesWritten(kWaitMs));
    TRY_COMPARE(companion.received(), QByteArray("SYN\nACK\nping\n"));
}

void TestBlockingClient::everyWaitForTheConnectionShakesHands()
{
    if (ZuTestTransport::isLocal())
        QSKIP("the wait reached through the QAbstractSocket base is a TCP matter");
    ZuTestCompanion companion;
    const quint16 nPort = companion.listen();
    QVERIFY(nPort != 0);
    companion.setAnswerSyn(true);

    ZuBlockingClient client;
    // The wait is called through the base on purpose. It is virtual in QAbstractSocket, so code
    // that knows just the base class still gets the handshake.
    QAbstractSocket *pSocket = &client;
    pSocket->connectToHost(QHostAddress(QHostAddress::LocalHost), nPort);
    QVERIFY(pSocket->waitForConnected(kWaitMs));
    TRY_COMPARE(companion.received(), QByteArray("SYN\nACK\n"));

    // On a socket that is connected already, the handshake runs again.
    QVERIFY(client.waitForConnected(kWaitMs));
    // The companion keeps answering "SYN", and received() holds the whole connection, so the
    // second handshake shows up behind the first.
    TRY_COMPARE(companion.received(), QByteArray("SYN\nACK\nSYN\nACK\n"));
}

void TestBlockingClient::localConnectionThroughTheBaseIsNotAdmitted()
{
    if (!ZuTestTransport::isLocal())
        QSKIP("QAbstractSocket's wait is virtual, so the TCP client has no such path");
    ZuTestCompanion companion;
    const ZuTestEndpoint endpoint = companion.listenEndpoint();
    QVERIFY(endpoint.isValid());
    const QByteArray baGreeting = ZuTestCompanion::frame(QByteArray("hello"));
    answerSynWith(companion, {ZuTestCompanion::handshakeFrame()}, baGreeting);

    // QLocalSocket's own functions: no peer check, no handshake.
    ZuBlockingLocalClient client;
    // QLocalSocket's connect and wait functions are not virtual, so the pointer's type decides
    // which ones run: the base's through pSocket, this class's through client.
    QLocalSocket *pSocket = &client;
    pSocket->connectToServer(endpoint.strPath);
    QVERIFY(pSocket->waitForConnected(kWaitMs));
    // QIODevice's write and read end in virtual functions, so the client can refuse them even when
    // they are called through the base pointer.
    QCOMPARE(pSocket->write("ping\n"), qint64(-1));
    QVERIFY(pSocket->errorString().contains(QLatin1String("not admitted")));
    char c = 0;
    QCOMPARE(pSocket->read(&c, 1), qint64(-1));
    QCOMPARE(companion.received(), QByteArray());

    // This class's wait admits the same connection, and its bytes are the host's.
    QVERIFY(client.waitForConnected(kWaitMs));
    QByteArray baRead;
    while (baRead.size() < baGreeting.size() && pSocket->waitForReadyRead(kWaitMs))
        baRead.append(pSocket->readAll());
    QCOMPARE(baRead, baGreeting);
    QCOMPARE(pSocket->write("ping\n"), qint64(5));
    QVERIFY(pSocket->waitForBytesWritten(kWaitMs));
    TRY_COMPARE(companion.received(), QByteArray("SYN\nACK\nping\n"));

    // A new connection made through the base is refused again.
    pSocket->abort();
    // Admission belongs to the connection, not to the object: the same client was admitted before
    // the abort, and the new connection starts without it.
    pSocket->connectToServer(endpoint.strPath);
    QVERIFY(pSocket->waitForConnected(kWaitMs));
    QCOMPARE(pSocket->write("ping\n"), qint64(-1));
}

void TestBlockingClient::answerThatCameBeforeTheWaitCounts()
{
    ZuTestCompanion companion;
    const ZuTestEndpoint endpoint = companion.listenEndpoint();
    QVERIFY(endpoint.isValid());

    ZuBlockingEnd client;
    client.connectTo(endpoint);
    // The answer can be sent only once the companion has taken the connection.
    TRY_COMPARE(companion.connectionCount(), 1);
    // No responder is set, so the client's "SYN" brings no answer of its own. The handshake can
    // succeed only through these bytes, which were buffered before it began.
    companion.send(ZuTestCompanion::handshakeFrame());
    // The event loop reads the answer into the socket before the host waits.
    TRY_VERIFY(client.device()->bytesAvailable() > 0);

    QElapsedTimer timer;
    timer.start();
    QVERIFY(client.waitForConnected(kWaitMs));
    QVERIFY2(timer.elapsed() < kSilenceMs - 5000, "the handshake sat out a silence");
    TRY_COMPARE(companion.received(), QByteArray("SYN\nACK\n"));
}

void TestBlockingClient::connectsToAHostName()
{
    if (ZuTestTransport::isLocal())
        QSKIP("a host name is a TCP matter");
    ZuTestCompanion companion;
    const quint16 nPort = companion.listen();
    QVERIFY(nPort != 0);
    companion.setAnswerSyn(true);

    ZuBlockingClient client;
    client.connectToHost(QStringLiteral("localhost"), nPort);
    QVERIFY(client.waitForConnected(kWaitMs));
    // The name may stand for an IPv6 address as well; the connection has to end up at 127.0.0.1.
    QCOMPARE(client.peerAddress(), QHostAddress(QHostAddress::LocalHost));
    TRY_COMPARE(companion.received(), QByteArray("SYN\nACK\n"));
}

void TestBlockingClient::noConnectionFailsAtOnce()
{
    ZuBlockingEnd client;
    client.connectTo(ZuTestTransport::unusedEndpoint()); // nothing listens there
    QVERIFY(!client.waitForConnected(kWaitMs));
    // Unlike a failed handshake, which leaves the socket connected, a refused connection leaves it
    // unconnected.
    QVERIFY(client.isUnconnected());
}

QTEST_GUILESS_MAIN(TestBlockingClient)
#include "tst_blockingclient.moc"
