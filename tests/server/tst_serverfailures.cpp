#include "ZuLogCapture.h"
#include "ZuSocketOptions.h"
#include "ZuSocketServer.h"
#include "ZuTestCompanion.h"

#include <QtNetwork/QTcpServer>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

// What a server host learns about its port, its clients' comings and goings
// and the lines and frames it refuses.
namespace {

constexpr int kWaitMs = 10000;
constexpr int kQuietMs = 300;

using Lines = QList<QByteArray>;

bool logged(QtMsgType type, const QString &strMessage)
{
    return ZuLogCapture::entries().contains(ZuLogCapture::Entry{type, strMessage});
}

} // namespace

class TestServerFailures : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { ZuLogCapture::install(); }
    void init() { ZuLogCapture::clear(); }

    void listenOnZeroGivesThePort();
    void listenFailureSaysWhy();
    void departureIsSignalledAndLogged();
    void lineBreakIsRefused();
    void acceptedSocketHasLowDelay();
    void frameOverTheLimitStopsDelivery();
};

void TestServerFailures::listenOnZeroGivesThePort()
{
    ZuSocketServer server;
    QCOMPARE(server.serverPort(), quint16(0));
    QVERIFY(server.listen(0));
    const quint16 nPort = server.serverPort();
    QVERIFY(nPort != 0);
    QSignalSpy spyClients(&server, SIGNAL(sgClientsChanged(int)));
    ZuTestCompanion companion;
    QCOMPARE(companion.connectTo(nPort), 0);
    QVERIFY(spyClients.wait(kWaitMs));
}

void TestServerFailures::listenFailureSaysWhy()
{
    QTcpServer occupant;
    QVERIFY(occupant.listen(QHostAddress(QHostAddress::LocalHost), 0));
    ZuSocketServer server;
    QVERIFY(!server.listen(occupant.serverPort()));
    QVERIFY2(server.errorString().contains(QStringLiteral("in use"), Qt::CaseInsensitive),
             qPrintable(server.errorString()));
}

void TestServerFailures::departureIsSignalledAndLogged()
{
    ZuSocketServer server;
    QVERIFY(server.listen(0));
    QSignalSpy spyGone(&server, SIGNAL(sgClientGone(int)));
    QSignalSpy spyClients(&server, SIGNAL(sgClientsChanged(int)));
    ZuTestCompanion first;
    ZuTestCompanion second;
    QCOMPARE(first.connectTo(server.serverPort()), 0);
    QTRY_COMPARE_WITH_TIMEOUT(spyClients.count(), 1, kWaitMs);
    QCOMPARE(second.connectTo(server.serverPort()), 0);
    QTRY_COMPARE_WITH_TIMEOUT(spyClients.count(), 2, kWaitMs);
    QVERIFY(logged(QtInfoMsg, QStringLiteral("Client 0 connected")));
    QVERIFY(logged(QtInfoMsg, QStringLiteral("Client 1 connected")));

    second.close();
    QVERIFY(spyGone.wait(kWaitMs));
    QCOMPARE(spyGone.at(0).at(0).toInt(), 1);
    QVERIFY(logged(QtInfoMsg, QStringLiteral("Client 1 disconnected")));
    QTest::qWait(kQuietMs);
    QCOMPARE(spyGone.count(), 1);
    QCOMPARE(spyClients.count(), 2); // the index stays reserved, the count only grows
}

void TestServerFailures::lineBreakIsRefused()
{
    ZuSocketServer server;
    QVERIFY(server.listen(0));
    QSignalSpy spyClients(&server, SIGNAL(sgClientsChanged(int)));
    ZuTestCompanion companion;
    companion.setAnswerSyn(true);
    QCOMPARE(companion.connectTo(server.serverPort()), 0);
    QTRY_COMPARE_WITH_TIMEOUT(companion.lines(), (Lines{"SYN", "ACK"}), kWaitMs);

    server.request(0, QStringLiteral("one\ntwo"));
    QVERIFY(logged(QtInfoMsg,
                   QStringLiteral("Message to client 0 refused: its text holds a line break")));
    server.request(0, QStringLiteral("fine"));
    QTRY_COMPARE_WITH_TIMEOUT(companion.lines(), (Lines{"SYN", "ACK", "fine"}), kWaitMs);
    QTest::qWait(kQuietMs);
    QCOMPARE(companion.received(), QByteArray("SYN\nACK\nfine\n"));
}

void TestServerFailures::acceptedSocketHasLowDelay()
{
    ZuSocketServer server;
    QVERIFY(server.listen(0));
    ZuTestCompanion companion;
    companion.setAnswerSyn(true);
    QCOMPARE(companion.connectTo(server.serverPort()), 0);
    QTRY_COMPARE_WITH_TIMEOUT(companion.lines(), (Lines{"SYN", "ACK"}), kWaitMs);
    const QList<ZuSocketOptions::TcpSocket> listSockets =
            ZuSocketOptions::socketsAcceptedOn(server.serverPort());
    QCOMPARE(listSockets.size(), 1);
    QVERIFY(listSockets.first().bNoDelay);
}

void TestServerFailures::frameOverTheLimitStopsDelivery()
{
    ZuSocketServer server;
    server.setMaxFrameSize(64);
    QCOMPARE(server.maxFrameSize(), 64);
    QVERIFY(server.listen(0));
    QSignalSpy spyResponse(&server, SIGNAL(sgResponse(int, const QString &)));
    ZuTestCompanion companion;
    QCOMPARE(companion.connectTo(server.serverPort()), 0);
    companion.send(ZuTestCompanion::frame(QByteArray(58, 'a'))); // 64 bytes
    QVERIFY(spyResponse.wait(kWaitMs));
    companion.send(ZuTestCompanion::frame(QByteArray(59, 'b')) + ZuTestCompanion::frame(QByteArray("after")));
    QTRY_VERIFY_WITH_TIMEOUT(
            logged(QtInfoMsg, QStringLiteral("Client 0: Delivery stopped: frame of 65 bytes "
                                             "exceeds the limit of 64")),
            kWaitMs);
    QTest::qWait(kQuietMs);
    QCOMPARE(spyResponse.count(), 1);
    QVERIFY(companion.isOpen());
}

QTEST_GUILESS_MAIN(TestServerFailures)
#include "tst_serverfailures.moc"
