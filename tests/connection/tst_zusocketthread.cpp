// SPDX-License-Identifier: MIT
#include "ZuTestCompanion.h"
#include "ZuTestStrings.h"
#include "ZuTestTransport.h"
#include "ZuTestWait.h"
#include "ZuWorkerMessages.h"
#include "ZuWorkerPtr.h"
#include "connection/ZuSocketThread.h"
#include "server/ZuServerCore.h"

#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtTest/QtTest>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>

namespace {

const int kWaitMs = 10000;
const int kQuietMs = 300;

// Keeps accepted descriptors instead of wrapping them, so that a
// descriptor-mode worker can adopt them the way the server hands them over.
class ZuDescriptorServer : public QTcpServer
{
public:
    QList<qintptr> m_listDescriptors;

    // Has the companion open one connection here; returns its descriptor, or -1.
    qintptr acceptFrom(ZuTestCompanion &companion, int *pConnection)
    {
        if (!listen(QHostAddress(QHostAddress::LocalHost)))
            return -1;
        *pConnection = companion.connectTo(serverPort());
        if (*pConnection < 0
            || !ZuTestWait::until([this] { return !m_listDescriptors.isEmpty(); }, kWaitMs))
            return -1;
        return m_listDescriptors.first();
    }

protected:
    void incomingConnection(qintptr nDescriptor) override { m_listDescriptors.append(nDescriptor); }
};

// Bytes the kernel holds for a descriptor that nobody has read yet.
int bytesWaiting(qintptr nDescriptor)
{
    int nBytes = 0;
    return ::ioctl(int(nDescriptor), FIONREAD, &nBytes) == 0 ? nBytes : -1;
}

// Tells when a worker's event loop runs: an object living in the worker's
// thread handles a queued call only from inside that loop.
class ZuLoopProbe
{
public:
    explicit ZuLoopProbe(QThread *pThread)
    {
        m_pObject->moveToThread(pThread);
        QMetaObject::invokeMethod(
                m_pObject.get(), [this] { m_bRan = true; }, Qt::QueuedConnection);
    }
    bool ran() const { return m_bRan; }

private:
    std::unique_ptr<QObject> m_pObject = std::make_unique<QObject>();
    std::atomic<bool> m_bRan{false};
};

QList<QByteArray> handshakeLines()
{
    return {"SYN", "ACK"};
}

} // namespace

class TestZuSocketThread : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void clientHandshake();
    void deliveryOverLoopback_data();
    void deliveryOverLoopback();
    void pendingLinesFollowSyn();
    void writeDoesNotStallOnWaitingHandshake();
    void descriptorModeWritesSynAtOnce();
    void descriptorModeEndsWithConnection();
    void refusedPortEmitsNothing();
    void connectedStateFollowsSocket();
    void quitClosesSocket();
    void localPeerProcessIsKnown_data();
    void localPeerProcessIsKnown();
    void serverKeepsLocalPeerProcess();
};

void TestZuSocketThread::clientHandshake()
{
    ZuTestCompanion companion;
    companion.setAnswerSyn(true);
    const quint16 nPort = companion.listen();
    QVERIFY(nPort != 0);

    ZuWorkerPtr pWorker(new ZuSocketThread(nPort));
    QSignalSpy spyConnected(pWorker.get(), SIGNAL(sgConnected()));
    QSignalSpy spyDisconnected(pWorker.get(), SIGNAL(sgDisconnected()));
    ZuWorkerMessages messages(pWorker.get());
    QSignalSpy spyResponse(&messages, &ZuWorkerMessages::sgMessage);
    pWorker->start();

    ZU_TRY_COMPARE(companion.lines(), handshakeLines(), kWaitMs);
    ZU_TRY_COMPARE(spyConnected.count(), 1, kWaitMs);
    QVERIFY(pWorker->isSocketConnected());

    // The handshake answer is never delivered as a message, and nothing follows
    // "ACK": a frame sent after it is the first message, a line posted after it
    // the next line.
    companion.send(ZuTestCompanion::frame(QByteArray("sentinel")));
    ZU_TRY_COMPARE(spyResponse.count(), 1, kWaitMs);
    QCOMPARE(spyResponse.at(0).at(0).toString(), QStringLiteral("sentinel"));
    pWorker->postRequest(QStringLiteral("sentinel"));
    ZU_TRY_VERIFY(companion.lines().contains("sentinel"), kWaitMs);
    QCOMPARE(spyDisconnected.count(), 0);
    QCOMPARE(spyConnected.count(), 1);
    QCOMPARE(companion.lines(), handshakeLines() << "sentinel");
}

void TestZuSocketThread::deliveryOverLoopback_data()
{
    QTest::addColumn<QByteArrayList>("listPieces");
    QTest::addColumn<QStringList>("listMessages");
    QTest::addColumn<int>("nHandshakes");
    QTest::addColumn<bool>("bBlocks"); // delivery stops for good

    const QByteArray baHandshake = ZuTestCompanion::handshakeFrame();
    const QByteArray baOne = ZuTestCompanion::frame(QByteArray("one"));
    const QByteArray baTwo = ZuTestCompanion::frame(QByteArray("two"));

    QTest::newRow("frame split across reads")
            << QByteArrayList{"FCS1", "1#hel", "lo"} << zuStrings({"hello"}) << 0 << false;
    QTest::newRow("three frames in one read, handshake among them")
            << QByteArrayList{baOne + baHandshake + baTwo} << zuStrings({"one", "two"}) << 1
            << false;
    QTest::newRow("every handshake answer is answered again")
            << QByteArrayList{baHandshake, baHandshake + baHandshake} << QStringList() << 3
            << false;
    QTest::newRow("lower-case handshake is a message")
            << QByteArrayList{"FCS13#syn-ack"} << zuStrings({"syn-ack"}) << 0 << false;
    QTest::newRow("F and FC wait for the rest")
            << QByteArrayList{"F", "C", "S13#SYN-ACK"} << QStringList() << 1 << false;
    QTest::newRow("UTF-8 payload")
            << QByteArrayList{ZuTestCompanion::frame(QStringLiteral("gr\u00fc\u00dfe \u20ac"))}
            << QStringList{QStringLiteral("gr\u00fc\u00dfe \u20ac")} << 0 << false;
    QTest::newRow("zero byte ends the message, next frame still read")
            << QByteArrayList{QByteArray("FCS10#ab\0d", 10) + baOne} << zuStrings({"ab", "one"})
            << 0 << false;
    QTest::newRow("stray byte blocks the connection")
            << QByteArrayList{"x" + baHandshake, baOne} << QStringList() << 0 << true;
    QTest::newRow("length one short truncates, then blocks")
            << QByteArrayList{"FCS12#SYN-ACK", baHandshake} << zuStrings({"SYN-AC"}) << 0 << true;
    QTest::newRow("length below its header blocks")
            << QByteArrayList{"FCS1#", baHandshake} << QStringList() << 0 << true;
    QTest::newRow("length above 2147483647 blocks")
            << QByteArrayList{"FCS2147483648#x", baHandshake} << QStringList() << 0 << true;
}

void TestZuSocketThread::deliveryOverLoopback()
{
    QFETCH(QByteArrayList, listPieces);
    QFETCH(QStringList, listMessages);
    QFETCH(int, nHandshakes);
    QFETCH(bool, bBlocks);

    ZuTestCompanion companion;
    const quint16 nPort = companion.listen();
    QVERIFY(nPort != 0);
    ZuWorkerPtr pWorker(new ZuSocketThread(nPort));
    QSignalSpy spyConnected(pWorker.get(), SIGNAL(sgConnected()));
    ZuWorkerMessages messages(pWorker.get());
    QSignalSpy spyResponse(&messages, &ZuWorkerMessages::sgMessage);
    pWorker->start();
    ZU_TRY_COMPARE(companion.lines(), QList<QByteArray>{"SYN"}, kWaitMs);

    qint64 nTotal = 0;
    for (const QByteArray &baPiece : qAsConst(listPieces))
        nTotal += baPiece.size();
    companion.sendPieces(listPieces, 50);

    QList<QByteArray> listExpectedLines{"SYN"};
    for (int i = 0; i < nHandshakes; ++i)
        listExpectedLines.append("ACK");
    ZU_TRY_COMPARE(spyResponse.count(), listMessages.size(), kWaitMs);
    ZU_TRY_COMPARE(spyConnected.count(), nHandshakes, kWaitMs);
    ZU_TRY_COMPARE(companion.lines(), listExpectedLines, kWaitMs);

    // Once every piece is out, nothing more may come of them: frames are
    // delivered in order and lines arrive in order, so sentinels show it.
    ZU_TRY_COMPARE(companion.written(), nTotal, kWaitMs);
    if (bBlocks) {
        // No later frame comes through a stopped delivery to order against.
        QTest::qWait(kQuietMs);
    } else {
        companion.send(ZuTestCompanion::frame(QByteArray("sentinel")));
        ZU_TRY_COMPARE(spyResponse.count(), listMessages.size() + 1, kWaitMs);
        listMessages.append(QStringLiteral("sentinel"));
    }
    pWorker->postRequest(QStringLiteral("sentinel"));
    ZU_TRY_VERIFY(companion.lines().contains("sentinel"), kWaitMs);
    listExpectedLines.append("sentinel");
    QStringList listGot;
    for (const QList<QVariant> &listArgs : qAsConst(spyResponse))
        listGot.append(listArgs.at(0).toString());
    QCOMPARE(listGot, listMessages);
    QCOMPARE(spyConnected.count(), nHandshakes);
    QCOMPARE(companion.lines(), listExpectedLines);
}

void TestZuSocketThread::pendingLinesFollowSyn()
{
    ZuTestCompanion companion;
    const quint16 nPort = companion.listen();
    QVERIFY(nPort != 0);
    ZuWorkerPtr pWorker(new ZuSocketThread(nPort));
    pWorker->postRequest(QStringLiteral("early one"));
    pWorker->postRequest(QStringLiteral("early \u20ac"));
    pWorker->start();

    const QList<QByteArray> listEarly{"SYN", "early one", "early \xe2\x82\xac"};
    ZU_TRY_COMPARE(companion.lines(), listEarly, kWaitMs);

    pWorker->postRequest(QStringLiteral("late"));
    ZU_TRY_COMPARE(companion.lines(), listEarly + QList<QByteArray>{"late"}, kWaitMs);
    QVERIFY(companion.received().endsWith("late\n"));
}

void TestZuSocketThread::writeDoesNotStallOnWaitingHandshake()
{
    ZuDescriptorServer server;
    ZuTestCompanion companion;
    int nConnection = -1;
    const qintptr nDescriptor = server.acceptFrom(companion, &nConnection);
    QVERIFY(nDescriptor != -1);

    // The handshake answer is already readable when the first lines are written.
    companion.send(ZuTestCompanion::handshakeFrame(), nConnection);
    ZU_TRY_VERIFY(bytesWaiting(nDescriptor) >= 13, kWaitMs);

    ZuWorkerPtr pWorker(new ZuSocketThread(nDescriptor));
    QSignalSpy spyConnected(pWorker.get(), SIGNAL(sgConnected()));
    pWorker->postRequest(QStringLiteral("first"));
    pWorker->start();

    // A write that held its thread until its bound ran out would miss this by far.
    ZU_TRY_COMPARE(companion.lines(nConnection).size(), 3, kWaitMs);
    QList<QByteArray> listLines = companion.lines(nConnection);
    QCOMPARE(listLines.takeFirst(), QByteArray("SYN"));
    QVERIFY2(listLines.contains("first") && listLines.contains("ACK"),
             companion.received(nConnection).constData());
    ZU_TRY_COMPARE(spyConnected.count(), 1, kWaitMs);

    pWorker->postRequest(QStringLiteral("second"));
    ZU_TRY_COMPARE(companion.lines(nConnection).size(), 4, kWaitMs);
    QCOMPARE(companion.lines(nConnection).last(), QByteArray("second"));
}

void TestZuSocketThread::descriptorModeWritesSynAtOnce()
{
    ZuDescriptorServer server;
    ZuTestCompanion companion;
    int nConnection = -1;
    const qintptr nDescriptor = server.acceptFrom(companion, &nConnection);
    QVERIFY(nDescriptor != -1);

    ZuWorkerPtr pWorker(new ZuSocketThread(nDescriptor));
    QSignalSpy spyConnected(pWorker.get(), SIGNAL(sgConnected()));
    ZuWorkerMessages messages(pWorker.get());
    QSignalSpy spyResponse(&messages, &ZuWorkerMessages::sgMessage);
    pWorker->start();

    // The companion has sent nothing: "SYN" comes without waiting for it.
    ZU_TRY_COMPARE(companion.lines(nConnection), QList<QByteArray>{"SYN"}, kWaitMs);
    ZU_TRY_VERIFY(pWorker->isSocketConnected(), kWaitMs);

    companion.send(ZuTestCompanion::frame(QByteArray("hello")) + ZuTestCompanion::handshakeFrame(),
                   nConnection);
    ZU_TRY_COMPARE(companion.lines(nConnection), handshakeLines(), kWaitMs);
    ZU_TRY_COMPARE(spyConnected.count(), 1, kWaitMs);
    ZU_TRY_COMPARE(spyResponse.count(), 1, kWaitMs);
    QCOMPARE(spyResponse.at(0).at(0).toString(), QStringLiteral("hello"));
}

void TestZuSocketThread::descriptorModeEndsWithConnection()
{
    ZuDescriptorServer server;
    ZuTestCompanion companion;
    int nConnection = -1;
    const qintptr nDescriptor = server.acceptFrom(companion, &nConnection);
    QVERIFY(nDescriptor != -1);

    ZuWorkerPtr pWorker(new ZuSocketThread(nDescriptor));
    QSignalSpy spyDisconnected(pWorker.get(), SIGNAL(sgDisconnected()));
    pWorker->start();
    ZU_TRY_COMPARE(companion.lines(nConnection), QList<QByteArray>{"SYN"}, kWaitMs);

    companion.close(nConnection);
    ZU_TRY_VERIFY(pWorker->isFinished(), kWaitMs);
    ZU_TRY_COMPARE(spyDisconnected.count(), 1, kWaitMs);
    QVERIFY(!pWorker->isSocketConnected());
    // A line posted after the end goes nowhere and harms nothing. The worker's
    // thread has ended, so only this thread could still act on it, and a call
    // queued here after it runs after anything it queued.
    pWorker->postRequest(QStringLiteral("too late"));
    bool bSentinelRan = false;
    QMetaObject::invokeMethod(
            this, [&bSentinelRan] { bSentinelRan = true; }, Qt::QueuedConnection);
    ZU_TRY_VERIFY(bSentinelRan, kWaitMs);
    QCOMPARE(spyDisconnected.count(), 1);
}

void TestZuSocketThread::refusedPortEmitsNothing()
{
    quint16 nPort = 0;
    {
        QTcpServer probe; // a port that was free a moment ago and has no listener now
        QVERIFY(probe.listen(QHostAddress(QHostAddress::LocalHost)));
        nPort = probe.serverPort();
    }

    ZuWorkerPtr pWorker(new ZuSocketThread(nPort));
    QSignalSpy spyConnected(pWorker.get(), SIGNAL(sgConnected()));
    QSignalSpy spyDisconnected(pWorker.get(), SIGNAL(sgDisconnected()));
    ZuWorkerMessages messages(pWorker.get());
    QSignalSpy spyResponse(&messages, &ZuWorkerMessages::sgMessage);
    QSignalSpy spyFinished(pWorker.get(), SIGNAL(finished()));
    ZuLoopProbe loop(pWorker.get());
    pWorker->postRequest(QStringLiteral("lost"));
    pWorker->start();

    // The loop runs only after the connection attempt has ended.
    ZU_TRY_VERIFY(loop.ran(), 35000);
    // What must not come is a late retry or report of a timer, which no
    // sentinel can order against: only a quiet period shows it stays away.
    QTest::qWait(kQuietMs);
    QCOMPARE(spyConnected.count(), 0);
    QCOMPARE(spyDisconnected.count(), 0);
    QCOMPARE(spyResponse.count(), 0);
    QCOMPARE(spyFinished.count(), 0);
    QVERIFY(pWorker->isRunning());
    QVERIFY(!pWorker->isSocketConnected());

    pWorker->quit();
    QVERIFY(pWorker->wait(kWaitMs));
    QCOMPARE(spyConnected.count(), 0);
    QCOMPARE(spyDisconnected.count(), 0);
}

void TestZuSocketThread::connectedStateFollowsSocket()
{
    ZuTestCompanion companion;
    const quint16 nPort = companion.listen();
    QVERIFY(nPort != 0);
    ZuWorkerPtr pWorker(new ZuSocketThread(nPort));
    QSignalSpy spyDisconnected(pWorker.get(), SIGNAL(sgDisconnected()));
    QVERIFY(!pWorker->isSocketConnected());
    pWorker->start();

    // Connected is the TCP state: no handshake answer is ever sent here.
    ZU_TRY_VERIFY(pWorker->isSocketConnected(), kWaitMs);
    ZU_TRY_COMPARE(companion.lines(), QList<QByteArray>{"SYN"}, kWaitMs);

    companion.close();
    ZU_TRY_COMPARE(spyDisconnected.count(), 1, kWaitMs);
    QVERIFY(!pWorker->isSocketConnected());

    // A client-mode worker keeps its loop after the loss, until it is quit: a
    // call queued to its thread after the loss still runs there.
    ZuLoopProbe loop(pWorker.get());
    ZU_TRY_VERIFY(loop.ran(), kWaitMs);
    QVERIFY(pWorker->isRunning());
    QCOMPARE(spyDisconnected.count(), 1);
    pWorker->quit();
    QVERIFY(pWorker->wait(kWaitMs));
    QVERIFY(!pWorker->isSocketConnected());
}

void TestZuSocketThread::quitClosesSocket()
{
    ZuTestCompanion companion;
    companion.setAnswerSyn(true);
    const quint16 nPort = companion.listen();
    QVERIFY(nPort != 0);
    ZuWorkerPtr pWorker(new ZuSocketThread(nPort));
    QSignalSpy spyConnected(pWorker.get(), SIGNAL(sgConnected()));
    pWorker->start();
    ZU_TRY_COMPARE(spyConnected.count(), 1, kWaitMs);
    QVERIFY(companion.isOpen());

    pWorker->quit();
    QVERIFY(pWorker->wait(kWaitMs));
    QVERIFY(!pWorker->isSocketConnected());
    ZU_TRY_VERIFY(!companion.isOpen(), kWaitMs);
}

void TestZuSocketThread::localPeerProcessIsKnown_data()
{
    QTest::addColumn<QString>("strMode");
    QTest::newRow("local client") << QStringLiteral("local client");
    QTest::newRow("adopted local connection") << QStringLiteral("local descriptor");
    QTest::newRow("TCP client has none") << QStringLiteral("tcp client");
}

// The kernel's word on the process at the other end, here this very one, is
// known before "SYN" goes out.
void TestZuSocketThread::localPeerProcessIsKnown()
{
    QFETCH(QString, strMode);
    ZuTestCompanion companion;
    std::unique_ptr<ZuSocketThread> pRaw;
    int nPair[2] = {-1, -1};
    if (strMode == QLatin1String("local client")) {
        const QString strPath = ZuTestTransport::freshPath();
        QVERIFY(companion.listenLocal(strPath));
        pRaw.reset(new ZuSocketThread(strPath));
    } else if (strMode == QLatin1String("local descriptor")) {
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, nPair), 0);
        pRaw.reset(new ZuSocketThread(qintptr(nPair[0]), ZuTransport::Kind::Local));
    } else {
        const quint16 nPort = companion.listen();
        QVERIFY(nPort != 0);
        pRaw.reset(new ZuSocketThread(nPort));
    }
    ZuWorkerPtr pWorker(pRaw.release());
    QCOMPARE(pWorker->peerPid(), qint64(-1));
    pWorker->start();
    ZU_TRY_VERIFY(pWorker->isSocketConnected(), kWaitMs);
    if (nPair[1] >= 0) {
        char szSyn[4] = {};
        QCOMPARE(::read(nPair[1], szSyn, 4), ssize_t(4)); // "SYN" followed the look-up
        QCOMPARE(QByteArray(szSyn, 4), QByteArray("SYN\n"));
    } else {
        ZU_TRY_VERIFY(companion.lines().contains("SYN"), kWaitMs);
    }
    QCOMPARE(pWorker->peerPid(),
             strMode.startsWith(QLatin1String("local")) ? qint64(::getpid()) : qint64(-1));
    if (nPair[1] >= 0)
        ::close(nPair[1]);
}

// The server's record of a local client names the companion's process, for
// the supervisor; a TCP client's names none.
void TestZuSocketThread::serverKeepsLocalPeerProcess()
{
    ZuServerCore server(nullptr);
    const QString strPath = ZuTestTransport::freshPath();
    QVERIFY(server.listenOnLocal(strPath));
    QVERIFY(server.listenOnLoopback(0));
    QSignalSpy spyClients(&server, &ZuServerCore::sgClientsChanged);
    ZuTestCompanion companion;
    QCOMPARE(companion.connectToLocal(strPath), 0);
    QVERIFY(spyClients.wait(kWaitMs));
    QCOMPARE(companion.connectTo(server.serverPort()), 1);
    ZU_TRY_COMPARE(spyClients.count(), 2, kWaitMs);
    QCOMPARE(server.peerPid(0), qint64(::getpid()));
    QCOMPARE(server.peerPid(1), qint64(-1));
    QCOMPARE(server.peerPid(7), qint64(-1)); // no such client
}

QTEST_GUILESS_MAIN(TestZuSocketThread)

#include "tst_zusocketthread.moc"
