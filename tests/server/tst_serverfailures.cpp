// SPDX-License-Identifier: MIT
#include "ZuLogCapture.h"
#include "ZuSocketOptions.h"
#include "ZuSocketServer.h"
#include "ZuTestCompanion.h"
#include "ZuTestWait.h"

#include <QtNetwork/QTcpServer>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// What a server host learns about its port, its clients' comings and goings
// and the lines and frames it refuses.
namespace {

// Longest time to wait for something that must happen. A passing case goes on as soon as it has
// happened.
constexpr int kWaitMs = 10000;
// Pause for showing that something does not happen. Unlike the other limit it is spent in full
// each time.
constexpr int kQuietMs = 300;

using Lines = QList<QByteArray>;

// Level and text must both match exactly. The capture is cleared before each test, so only lines
// of the running one count.
bool logged(QtMsgType type, const QString &strMessage)
{
    return ZuLogCapture::entries().contains(ZuLogCapture::Entry{type, strMessage});
}

// The lines the log held back under strLabel, as its notes count them.
qint64 heldBack(const QStringList &listMessages, const QString &strLabel)
{
    const QRegularExpression reNote(QLatin1Char('^') + QRegularExpression::escape(strLabel)
                                    + QStringLiteral(" \\.\\.\\. ([0-9,]+) more$"));
    qint64 nHeldBack = 0;
    for (const QString &strMessage : listMessages) {
        const QRegularExpressionMatch match = reNote.match(strMessage);
        if (match.hasMatch())
            nHeldBack += match.captured(1).remove(QLatin1Char(',')).toLongLong();
    }
    return nHeldBack;
}

// Starts a connect to 127.0.0.1:nPort that the kernel completes on its own
// once the connection is in the listener's accept queue; -1 on failure.
int startConnect(quint16 nPort)
{
    // Non-blocking, so connect returns at once and many attempts can be under way in one thread.
    // On success the descriptor belongs to the caller, who has to close it.
    const int nSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (nSocket < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port and address go into the structure in network byte order. INADDR_LOOPBACK is defined in
    // host order and needs the conversion too.
    address.sin_port = htons(nPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EINPROGRESS is the usual result on a non-blocking socket and means that the attempt is
    // running. Any other error ends it, and the descriptor is closed before returning.
    if (::connect(nSocket, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0
        && errno != EINPROGRESS) {
        ::close(nSocket);
        return -1;
    }
    return nSocket;
}

// How many of the sockets have completed their connect within nMs.
int countConnected(const QVector<int> &vecSockets, int nMs)
{
    QVector<pollfd> vecPoll;
    for (int nSocket : vecSockets)
        vecPoll.append(pollfd{nSocket, POLLOUT, 0});
    QElapsedTimer timer;
    timer.start();
    int nReady = 0;
    // poll returns the number of sockets with an event, so the loop ends early once all have one.
    // While none has, each call sleeps up to 50 ms. Once some have, it returns at once and the
    // loop repeats until the rest follow or nMs is over.
    while (timer.elapsed() < nMs) {
        nReady = ::poll(vecPoll.data(), nfds_t(vecPoll.size()), 50);
        if (nReady == vecPoll.size())
            break;
    }
    int nConnected = 0;
    for (const pollfd &entry : qAsConst(vecPoll)) {
        int nError = -1;
        socklen_t nSize = sizeof nError;
        // A failed connect makes the socket writable too, so POLLOUT alone proves nothing.
        // SO_ERROR is 0 only if the attempt succeeded.
        if ((entry.revents & POLLOUT)
            && ::getsockopt(entry.fd, SOL_SOCKET, SO_ERROR, &nError, &nSize) == 0 && nError == 0)
            ++nConnected;
    }
    return nConnected;
}

} // namespace

class TestServerFailures : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { ZuLogCapture::install(); }
    // Runs before each test and each data row. Without it a line such as "Client 0 connected" from
    // an earlier case would satisfy a later check.
    void init() { ZuLogCapture::clear(); }

    void listenOnZeroGivesThePort();
    void listenFailureSaysWhy();
    void departureIsSignalledAndLogged();
    void textThatCannotBeALineIsRefused_data();
    void textThatCannotBeALineIsRefused();
    void refusalsAreLimitedInTheLog();
    void acceptedSocketHasLowDelay();
    void frameOverTheLimitStopsDelivery();
    void burstWaitsInTheAcceptQueue();
    void connectionBeyondMaxClientsIsClosed();
    void refusalsBeyondMaxClientsAreLimitedInTheLog();
    void partialFramesShareOneBound();
    void handshakeTimeout_data();
    void handshakeTimeout();
};

void TestServerFailures::listenOnZeroGivesThePort()
{
    if (ZuTestTransport::isLocal())
        QSKIP("port 0 is a TCP matter");
    ZuSocketServer server;
    // The port reads 0 until the server listens. After listening on 0 it must be the port the
    // system picked, or nobody could be told where to connect.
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
    if (ZuTestTransport::isLocal())
        QSKIP("an occupied port is a TCP matter; the local socket has its own tests");
    // Holds its port until the end of the function. Asking for port 0 avoids a fixed number that
    // might be taken on this machine.
    QTcpServer occupant;
    QVERIFY(occupant.listen(QHostAddress(QHostAddress::LocalHost), 0));
    ZuSocketServer server;
    QVERIFY(!server.listen(occupant.serverPort()));
    // Only part of the text is compared, and without regard to case, because the wording comes
    // from the system or Qt.
    QVERIFY2(server.errorString().contains(QStringLiteral("in use"), Qt::CaseInsensitive),
             qPrintable(server.errorString()));
}

void TestServerFailures::departureIsSignalledAndLogged()
{
    ZuSocketServer server;
    const ZuTestEndpoint endpoint = ZuTestTransport::listenOn(server);
    QVERIFY(endpoint.isValid());
    QSignalSpy spyGone(&server, SIGNAL(sgClientGone(int)));
    QSignalSpy spyClients(&server, SIGNAL(sgClientsChanged(int)));
    ZuTestCompanion first;
    ZuTestCompanion second;
    QCOMPARE(first.connectTo(endpoint), 0);
    ZU_TRY_COMPARE(spyClients.count(), 1, kWaitMs);
    QCOMPARE(second.connectTo(endpoint), 0);
    ZU_TRY_COMPARE(spyClients.count(), 2, kWaitMs);
    QVERIFY(logged(QtInfoMsg, QStringLiteral("Client 0 connected")));
    QVERIFY(logged(QtInfoMsg, QStringLiteral("Client 1 connected")));

    second.close();
    QVERIFY(spyGone.wait(kWaitMs));
    QCOMPARE(spyGone.at(0).at(0).toInt(), 1);
    QVERIFY(logged(QtInfoMsg, QStringLiteral("Client 1 disconnected")));
    // The closed connection carries nothing more, and its worker reports from a
    // thread of its own, so no sentinel is ordered after a second report.
    QTest::qWait(kQuietMs);
    QCOMPARE(spyGone.count(), 1);
    QCOMPARE(spyClients.count(), 2); // the index stays reserved, the count only grows
}

void TestServerFailures::textThatCannotBeALineIsRefused_data()
{
    QTest::addColumn<QString>("strText");
    QTest::addColumn<QString>("strRefusal"); // empty: the text goes out as a line

    QTest::newRow("line break") << QStringLiteral("one\ntwo")
                                << QStringLiteral("its text holds a line break");
    QTest::newRow("SYN") << QStringLiteral("SYN")
                         << QStringLiteral("\"SYN\" is reserved for the handshake");
    QTest::newRow("ACK") << QStringLiteral("ACK")
                         << QStringLiteral("\"ACK\" is reserved for the handshake");
    // Companions compare the whole line, byte for byte, so these are text.
    QTest::newRow("SYN and a carriage return") << QStringLiteral("SYN\r") << QString();
    QTest::newRow("lower case syn") << QStringLiteral("syn") << QString();
    QTest::newRow("ACK after a space") << QStringLiteral(" ACK") << QString();
    QTest::newRow("SYN-ACK") << QStringLiteral("SYN-ACK") << QString();
    QTest::newRow("SYNC") << QStringLiteral("SYNC") << QString();
}

// A refused text leaves no byte on the wire and one line in the log; the
// rest go out as they are.
void TestServerFailures::textThatCannotBeALineIsRefused()
{
    QFETCH(QString, strText);
    QFETCH(QString, strRefusal);
    ZuSocketServer server;
    const ZuTestEndpoint endpoint = ZuTestTransport::listenOn(server);
    QVERIFY(endpoint.isValid());
    ZuTestCompanion companion;
    companion.setAnswerSyn(true);
    QCOMPARE(companion.connectTo(endpoint), 0);
    ZU_TRY_COMPARE(companion.lines(), (Lines{"SYN", "ACK"}), kWaitMs);

    server.request(0, strText);
    server.request(0, QStringLiteral("fine"));
    // Lines arrive in order, so anything of a refused text would have come
    // before "fine".
    const QByteArray baText = strText.toUtf8();
    const QByteArray baExpected = strRefusal.isEmpty()
            ? QByteArray("SYN\nACK\n" + baText + "\nfine\n")
            : QByteArray("SYN\nACK\nfine\n");
    ZU_TRY_COMPARE(companion.received(), baExpected, kWaitMs);
    const QString strLine = QStringLiteral("Message to client 0 refused: ") + strRefusal;
    QCOMPARE(logged(QtInfoMsg, strLine), !strRefusal.isEmpty());
}

// A host that keeps sending a reserved text writes a few lines a second, and
// the count of the others once the client is gone.
void TestServerFailures::refusalsAreLimitedInTheLog()
{
    const QString strLine =
            QStringLiteral("Message to client 0 refused: \"SYN\" is reserved for the handshake");
    const int nRefused = 100;
    ZuSocketServer server;
    const ZuTestEndpoint endpoint = ZuTestTransport::listenOn(server);
    QVERIFY(endpoint.isValid());
    QSignalSpy spyGone(&server, SIGNAL(sgClientGone(int)));
    ZuTestCompanion companion;
    companion.setAnswerSyn(true);
    QCOMPARE(companion.connectTo(endpoint), 0);
    ZU_TRY_COMPARE(companion.lines(), (Lines{"SYN", "ACK"}), kWaitMs);
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < nRefused; ++i)
        server.request(0, QStringLiteral("SYN"));
    const qint64 nSeconds = timer.elapsed() / 1000 + 1;
    companion.close();
    QVERIFY(spyGone.wait(kWaitMs));

    const QStringList listMessages = ZuLogCapture::messages();
    const int nLines = int(listMessages.count(strLine));
    const qint64 nHeldBack = heldBack(
            listMessages, QStringLiteral("Client 0: messages refused, reserved for the handshake"));
    QVERIFY2(nLines > 0 && nLines <= 5 * nSeconds, QByteArray::number(nLines));
    QCOMPARE(nLines + nHeldBack, qint64(nRefused));
    QCOMPARE(companion.lines(), (Lines{"SYN", "ACK"}));
}

void TestServerFailures::acceptedSocketHasLowDelay()
{
    if (ZuTestTransport::isLocal())
        QSKIP("a local socket has no delayed acknowledgements to switch off");
    ZuSocketServer server;
    QVERIFY(server.listen(0));
    ZuTestCompanion companion;
    companion.setAnswerSyn(true);
    QCOMPARE(companion.connectTo(server.serverPort()), 0);
    ZU_TRY_COMPARE(companion.lines(), (Lines{"SYN", "ACK"}), kWaitMs);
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
    const ZuTestEndpoint endpoint = ZuTestTransport::listenOn(server);
    QVERIFY(endpoint.isValid());
    QSignalSpy spyResponse(&server, SIGNAL(sgResponse(int, const QString &)));
    ZuTestCompanion companion;
    QCOMPARE(companion.connectTo(endpoint), 0);
    companion.send(ZuTestCompanion::frame(QByteArray(58, 'a'))); // 64 bytes
    QVERIFY(spyResponse.wait(kWaitMs));
    companion.send(ZuTestCompanion::frame(QByteArray(59, 'b'))
                   + ZuTestCompanion::frame(QByteArray("after")));
    ZU_TRY_VERIFY(logged(QtInfoMsg,
                         QStringLiteral("Client 0: Delivery stopped: frame of 65 bytes "
                                        "exceeds the limit of 64")),
                  kWaitMs);
    // Delivery has stopped, so no later frame can come through to order against.
    QTest::qWait(kQuietMs);
    QCOMPARE(spyResponse.count(), 1);
    QVERIFY(companion.isOpen());
}

// While the owner thread is busy, a burst of companions waits in the kernel's
// accept queue, far more of them than Qt's default of 50, and each is then served.
void TestServerFailures::burstWaitsInTheAcceptQueue()
{
    if (ZuTestTransport::isLocal())
        QSKIP("the burst is made of raw TCP connects");
    ZuSocketServer server;
    QVERIFY(server.listen(0));
    QSignalSpy spyClients(&server, SIGNAL(sgClientsChanged(int)));
    const int nBurst = 300;
    QVector<int> vecSockets;
    for (int i = 0; i < nBurst; ++i) {
        const int nSocket = startConnect(server.serverPort());
        QVERIFY(nSocket >= 0);
        vecSockets.append(nSocket);
    }
    // No event is processed meanwhile, so nothing is accepted yet; a dropped
    // SYN would be sent again only after a second.
    const int nConnected = countConnected(vecSockets, 800);
    ZU_TRY_COMPARE(spyClients.count(), nConnected, kWaitMs);
    for (int nSocket : qAsConst(vecSockets))
        ::close(nSocket);
    QCOMPARE(nConnected, nBurst);
}

void TestServerFailures::connectionBeyondMaxClientsIsClosed()
{
    ZuSocketServer server;
    QCOMPARE(server.maxClients(), 0);
    server.setMaxClients(2);
    QCOMPARE(server.maxClients(), 2);
    const ZuTestEndpoint endpoint = ZuTestTransport::listenOn(server);
    QVERIFY(endpoint.isValid());
    QSignalSpy spyClients(&server, SIGNAL(sgClientsChanged(int)));
    QSignalSpy spyGone(&server, SIGNAL(sgClientGone(int)));
    // Handshaken clients, which a newcomer never displaces.
    ZuTestCompanion companion;
    companion.setAnswerSyn(true);
    QCOMPARE(companion.connectTo(endpoint), 0);
    QCOMPARE(companion.connectTo(endpoint), 1);
    QSignalSpy spyResponse(&server, SIGNAL(sgResponse(int, const QString &)));
    ZU_TRY_COMPARE(companion.lines(0), (Lines{"SYN", "ACK"}), kWaitMs);
    ZU_TRY_COMPARE(companion.lines(1), (Lines{"SYN", "ACK"}), kWaitMs);
    // Delivered after the handshake, so the server has seen both answer.
    companion.send(ZuTestCompanion::frame(QByteArray("here")), 0);
    companion.send(ZuTestCompanion::frame(QByteArray("here")), 1);
    ZU_TRY_COMPARE(spyResponse.count(), 2, kWaitMs);

    QCOMPARE(companion.connectTo(endpoint), 2);
    ZU_TRY_VERIFY(!companion.isOpen(2), kWaitMs);
    QVERIFY(logged(QtWarningMsg,
                   QStringLiteral("Connection closed: 2 clients connected, the most allowed")));
    QCOMPARE(companion.received(2), QByteArray());
    QCOMPARE(spyClients.count(), 2);
    QCOMPARE(spyGone.count(), 0);

    // Once one has gone there is room again, and the newcomer gets the next index.
    companion.close(0);
    QVERIFY(spyGone.wait(kWaitMs));
    QCOMPARE(companion.connectTo(endpoint), 3);
    ZU_TRY_COMPARE(spyClients.count(), 3, kWaitMs);
    QCOMPARE(spyClients.last().at(0).toInt(), 3);
    ZU_TRY_COMPARE(companion.lines(3), (Lines{"SYN", "ACK"}), kWaitMs);
    QVERIFY(companion.isOpen(1));
}

// A flood of connections beyond the limit writes a few lines a second, and a
// count of the others once the server ends.
void TestServerFailures::refusalsBeyondMaxClientsAreLimitedInTheLog()
{
    const QString strLine =
            QStringLiteral("Connection closed: 1 clients connected, the most allowed");
    const int nRefused = 200;
    QElapsedTimer timer;
    {
        ZuSocketServer server;
        server.setMaxClients(1);
        const ZuTestEndpoint endpoint = ZuTestTransport::listenOn(server);
        QVERIFY(endpoint.isValid());
        QSignalSpy spyClients(&server, SIGNAL(sgClientsChanged(int)));
        ZuTestCompanion companion;
        companion.setAnswerSyn(true);
        QCOMPARE(companion.connectTo(endpoint), 0);
        ZU_TRY_COMPARE(companion.lines(), (Lines{"SYN", "ACK"}), kWaitMs);
        // Delivered after the handshake, so the server has seen it answer.
        QSignalSpy spyResponse(&server, SIGNAL(sgResponse(int, const QString &)));
        companion.send(ZuTestCompanion::frame(QByteArray("here")));
        QVERIFY(spyResponse.wait(kWaitMs));
        timer.start();
        for (int i = 1; i <= nRefused; ++i)
            QCOMPARE(companion.connectTo(endpoint), i);
        for (int i = 1; i <= nRefused; ++i)
            ZU_TRY_VERIFY(!companion.isOpen(i), kWaitMs);
        QCOMPARE(spyClients.count(), 1);
    }
    const qint64 nSeconds = timer.elapsed() / 1000 + 1;
    const QStringList listMessages = ZuLogCapture::messages();
    const int nLines = int(listMessages.count(strLine));
    const qint64 nHeldBack =
            heldBack(listMessages,
                     QStringLiteral("Connection closed: the most clients allowed are connected"));
    QVERIFY2(nLines > 0 && nLines <= 5 * nSeconds, QByteArray::number(nLines));
    QCOMPARE(nLines + nHeldBack, qint64(nRefused));
}

// Partial frames of every client count against one bound, each at its
// declared length: the connection whose frame would pass it is closed, and
// what a delivered frame or a closed connection held is free again.
void TestServerFailures::partialFramesShareOneBound()
{
    const qint64 nBound = 1024 * 1024;
    const int nConnections = 10;
    const int nFitting = 5;
    const QByteArray baPayload(200 * 1024 - 16, 'p');
    const QByteArray baFrame = ZuTestCompanion::frame(baPayload); // five fit the bound
    const int nPart = 100 * 1024;

    ZuSocketServer server;
    QCOMPARE(server.maxPendingReadBytes(), qint64(256) * 1024 * 1024);
    server.setMaxPendingReadBytes(nBound);
    QCOMPARE(server.maxPendingReadBytes(), nBound);
    const ZuTestEndpoint endpoint = ZuTestTransport::listenOn(server);
    QVERIFY(endpoint.isValid());
    QSignalSpy spyClients(&server, SIGNAL(sgClientsChanged(int)));
    QSignalSpy spyGone(&server, SIGNAL(sgClientGone(int)));
    QSignalSpy spyResponse(&server, SIGNAL(sgResponse(int, const QString &)));
    ZuTestCompanion companion;
    for (int i = 0; i < nConnections; ++i)
        QCOMPARE(companion.connectTo(endpoint), i);
    ZU_TRY_COMPARE(spyClients.count(), nConnections, kWaitMs);
    for (int i = 0; i < nConnections; ++i)
        companion.send(baFrame.left(nPart), i);

    ZU_TRY_COMPARE(spyGone.count(), nConnections - nFitting, kWaitMs);
    QList<int> listOpen;
    for (int i = 0; i < nConnections; ++i) {
        if (!spyGone.contains(QVariantList{i}))
            listOpen.append(i);
    }
    for (const QList<QVariant> &listArgs : qAsConst(spyGone))
        ZU_TRY_VERIFY(!companion.isOpen(listArgs.at(0).toInt()), kWaitMs);
    const QRegularExpression reClosed(
            QStringLiteral("^Client \\d+: Disconnected: a frame of %1 bytes, partly received, "
                           "would take the bytes held for all clients past the limit of %2$")
                    .arg(baFrame.size())
                    .arg(nBound));
    const QStringList listMessages = ZuLogCapture::messages();
    QVERIFY2(!listMessages.filter(reClosed).isEmpty(),
             qPrintable(listMessages.join(QLatin1Char('\n'))));

    // Those that fit finish; the last two go with their frames unfinished.
    for (int i = 0; i < listOpen.size(); ++i) {
        if (i < 3)
            companion.send(baFrame.mid(nPart), listOpen.at(i));
        else
            companion.close(listOpen.at(i));
    }
    ZU_TRY_COMPARE(spyResponse.count(), 3, kWaitMs);
    for (const QList<QVariant> &listArgs : qAsConst(spyResponse))
        QCOMPARE(listArgs.at(1).toString(), QString::fromLatin1(baPayload));
    ZU_TRY_COMPARE(spyGone.count(), nConnections - 3, kWaitMs);

    // Nearly the whole bound fits only once nothing else is counted.
    const QByteArray baLarge = ZuTestCompanion::frame(QByteArray(int(nBound) - 16, 'q'));
    const int nLast = companion.connectTo(endpoint);
    companion.sendPieces({baLarge.left(baLarge.size() / 2), baLarge.mid(baLarge.size() / 2)}, 300,
                         nLast);
    ZU_TRY_COMPARE(spyResponse.count(), 4, kWaitMs);
    QCOMPARE(spyResponse.last().at(0).toInt(), nLast);
    QVERIFY(companion.isOpen(nLast));
}

void TestServerFailures::handshakeTimeout_data()
{
    QTest::addColumn<int>("nTimeoutMs");
    QTest::addColumn<bool>("bAnswers");
    QTest::addColumn<bool>("bClosed");

    // A timeout of 0 switches the deadline off. The other two rows share one deadline and differ
    // only in whether the companion answers.
    QTest::newRow("no timeout: a silent client stays") << 0 << false << false;
    QTest::newRow("a silent client is closed") << 300 << false << true;
    QTest::newRow("an answering client stays") << 300 << true << false;
}

void TestServerFailures::handshakeTimeout()
{
    QFETCH(int, nTimeoutMs);
    QFETCH(bool, bAnswers);
    QFETCH(bool, bClosed);

    ZuSocketServer server;
    QCOMPARE(server.handshakeTimeout(), 0);
    server.setHandshakeTimeout(nTimeoutMs);
    QCOMPARE(server.handshakeTimeout(), nTimeoutMs);
    const ZuTestEndpoint endpoint = ZuTestTransport::listenOn(server);
    QVERIFY(endpoint.isValid());
    QSignalSpy spyGone(&server, SIGNAL(sgClientGone(int)));
    QSignalSpy spyResponse(&server, SIGNAL(sgResponse(int, const QString &)));
    ZuTestCompanion companion;
    companion.setAnswerSyn(bAnswers);
    QCOMPARE(companion.connectTo(endpoint), 0);
    ZU_TRY_VERIFY(!companion.lines().isEmpty(), kWaitMs);
    companion.send(ZuTestCompanion::frame(QByteArray("before the deadline")));
    ZU_TRY_COMPARE(spyResponse.count(), 1, kWaitMs);

    if (bClosed) {
        QVERIFY(spyGone.wait(kWaitMs));
        ZU_TRY_VERIFY(!companion.isOpen(), kWaitMs);
        QVERIFY(logged(QtInfoMsg,
                       QStringLiteral("Client 0: No handshake answer within %1 ms: "
                                      "connection closed")
                               .arg(nTimeoutMs)));
    } else {
        // The handshake timer must not fire: only a period past its deadline shows it.
        QTest::qWait(nTimeoutMs + 2 * kQuietMs);
        QVERIFY(companion.isOpen());
        QCOMPARE(spyGone.count(), 0);
        companion.send(ZuTestCompanion::frame(QByteArray("after it")));
        ZU_TRY_COMPARE(spyResponse.count(), 2, kWaitMs);
    }
}

QTEST_GUILESS_MAIN(TestServerFailures)
#include "tst_serverfailures.moc"
