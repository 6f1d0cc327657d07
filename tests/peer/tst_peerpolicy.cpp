// SPDX-License-Identifier: MIT
#include "ZuAdmissionRows.h"
#include "ZuBlockingClient.h"
#include "ZuLogCapture.h"
#include "ZuOtherUserPeer.h"
#include "ZuSocketClient.h"
#include "ZuSocketServer.h"
#include "ZuTestTimeouts.h"
#include "ZuTestWait.h"

#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

#include <unistd.h>

#include <memory>

// Every connection the library drives meets its peer's owner before "SYN":
// a peer of another user gets nothing under SameUser, and everything under
// AnyLocalUser, over real sockets with the other end run as another user.
// The same cases as the local socket's, from one table.
using namespace ZuAdmissionRows;

static_assert(ZuOtherUserPeer::kUid == kOtherUid, "the rows name the other peer's user");

namespace {

// Builds an entry from type and text and looks for an equal one, so callers pass the full message
// and its level. The search covers what was captured since init() last cleared the log.
bool logged(QtMsgType type, const QString &strMessage)
{
    return ZuLogCapture::entries().contains(ZuLogCapture::Entry{type, strMessage});
}

// The peer's uid for a row: another user's, or the test's own.
uint peerUid(Owner nOwner)
{
    return nOwner == Owner::Other ? ZuOtherUserPeer::kUid : uint(::geteuid());
}

} // namespace

class TestPeerPolicy : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { ZuLogCapture::install(); }
    void init();
    void cleanup() { showOwner(); }
    void defaults();
    void server_data() { addRows(); }
    void server();
    void requestClient_data() { addRows(); }
    void requestClient();
    void refusalKeepsQueue();
    void strangerAtFullServer();
    void blockingClient_data() { addRows(); }
    void blockingClient();
};

void TestPeerPolicy::init()
{
    ZuLogCapture::clear();
    const QString strWhyNot = ZuOtherUserPeer::unavailable();
    // Qt Test calls init() before every row, and the data tag is null in a test without rows, so
    // the tag is tested before it is read. Rows of the same user still run where no other user can
    // be had.
    if (!strWhyNot.isEmpty() && QTest::currentDataTag()
        && QByteArray(QTest::currentDataTag()).startsWith("other user"))
        QSKIP(qPrintable(strWhyNot));
}

// A mend of the unchecked peer: every class checks unless told otherwise.
void TestPeerPolicy::defaults()
{
    QCOMPARE(ZuSocketServer().peerPolicy(), ZuPeer::SameUser);
    QCOMPARE(ZuSocketClient().peerPolicy(), ZuPeer::SameUser);
    QCOMPARE(ZuBlockingClient().peerPolicy(), ZuPeer::SameUser);
    ZuSocketClient client;
    client.setPeerPolicy(ZuPeer::AnyLocalUser);
    QCOMPARE(client.peerPolicy(), ZuPeer::AnyLocalUser);
}

// The companion connects, answers at once and sends "hello" unasked: a
// refused one is never counted, given an index or delivered, and its end
// receives nothing, not even "SYN".
void TestPeerPolicy::server()
{
    QFETCH(Owner, nOwner);
    QFETCH(ZuPeer::Policy, nPolicy);
    QFETCH(bool, bAdmitted);
    QFETCH(QString, strLog);

    ZuSocketServer server;
    server.setPeerPolicy(nPolicy);
    QVERIFY(server.listen(0));
    // After listen, which refuses a policy it cannot hold: the peer's
    // connection is what meets the unknown owner.
    hideOwner(nOwner);
    QSignalSpy spyClients(&server, &ZuSocketServer::sgClientsChanged);
    QSignalSpy spyResponse(&server, &ZuSocketServer::sgResponse);
    QSignalSpy spyGone(&server, &ZuSocketServer::sgClientGone);

    ZuOtherUserPeer peer(peerUid(nOwner));
    QVERIFY2(peer.connectTo(server.serverPort(), {QStringLiteral("--answer")}),
             qPrintable(peer.errors()));
    const QString strRefusal = bAdmitted
            ? QStringLiteral("Connection from user %1 refused").arg(peerUid(nOwner))
            : strLog;
    if (bAdmitted) {
        ZU_TRY_COMPARE(spyResponse.count(), 1, ZuTestTimeouts::kWaitMs);
        QCOMPARE(spyResponse.at(0).at(0).toInt(), 0);
        QCOMPARE(spyResponse.at(0).at(1).toString(), QStringLiteral("hello"));
        QCOMPARE(spyClients.count(), 1);
        server.request(0, QStringLiteral("bye"));
        ZU_TRY_VERIFY(peer.isReceiving(QByteArrayLiteral("bye\n")), ZuTestTimeouts::kWaitMs);
        QVERIFY(peer.isReceiving(QByteArrayLiteral("SYN\n")));
    } else {
        ZU_TRY_VERIFY(loggedStarting(strRefusal), ZuTestTimeouts::kWaitMs);
        // The connection was closed at once, so the peer has seen its end.
        QCOMPARE(peer.received(), QString(QStringLiteral("")));
        QTest::qWait(ZuTestTimeouts::kQuietMs); // silence is the point: nothing follows
        QCOMPARE(spyClients.count(), 0);
        QCOMPARE(spyResponse.count(), 0);
        QCOMPARE(spyGone.count(), 0);
    }
    QCOMPARE(loggedStarting(strRefusal), !bAdmitted);
    if (bAdmitted)
        QVERIFY(!loggedStarting(QStringLiteral("Connection refused")));
}

// A squatter on the companion's port, of another user, never sees "SYN".
void TestPeerPolicy::requestClient()
{
    QFETCH(Owner, nOwner);
    QFETCH(ZuPeer::Policy, nPolicy);
    QFETCH(bool, bAdmitted);
    QFETCH(QString, strRefusal);

    std::unique_ptr<ZuOtherUserPeer> pPeer(new ZuOtherUserPeer(peerUid(nOwner)));
    const quint16 nPort = pPeer->listen(QStringLiteral("127.0.0.1"), {QStringLiteral("--answer")});
    QVERIFY2(nPort != 0, qPrintable(pPeer->errors()));
    hideOwner(nOwner);

    ZuSocketClient client;
    client.setPeerPolicy(nPolicy);
    QSignalSpy spyConnected(&client, &ZuSocketClient::sgConnected);
    QSignalSpy spyFailure(&client, &ZuSocketClient::sgFailure);
    QSignalSpy spyDisconnected(&client, &ZuSocketClient::sgDisconnected);
    client.connectToHost(nPort);
    if (bAdmitted) {
        QVERIFY(spyConnected.wait(ZuTestTimeouts::kWaitMs));
        QVERIFY(client.request(QStringLiteral("ping")) >= 0);
        ZU_TRY_VERIFY(pPeer->isReceiving(QByteArrayLiteral("#ping\n")), ZuTestTimeouts::kWaitMs);
        QVERIFY(pPeer->isReceiving(QByteArrayLiteral("SYN\n")));
        QCOMPARE(spyFailure.count(), 0);
        return;
    }
    QVERIFY(spyFailure.wait(ZuTestTimeouts::kWaitMs));
    QCOMPARE(spyFailure.count(), 1);
    QCOMPARE(spyFailure.at(0).at(0).value<ZuSocketClient::Failure>(), ZuSocketClient::PeerRejected);
    const QString strText = spyFailure.at(0).at(1).toString();
    QVERIFY2(strText.startsWith(QStringLiteral("Connection to 127.0.0.1:%1 refused: %2")
                                        .arg(nPort)
                                        .arg(strRefusal)),
             qPrintable(strText));
    QCOMPARE(pPeer->received(), QString(QStringLiteral("")));
    QVERIFY(!client.isConnected());
    QCOMPARE(client.request(QStringLiteral("lost")), short(-1)); // no connection takes it
    QCOMPARE(spyConnected.count(), 0);
    QCOMPARE(spyDisconnected.count(), 0);

    // The same client connects again, to the host's own companion, once
    // its owner can be learned.
    showOwner();
    pPeer.reset(new ZuOtherUserPeer(uint(::geteuid())));
    const quint16 nOwnPort =
            pPeer->listen(QStringLiteral("127.0.0.1"), {QStringLiteral("--answer")});
    QVERIFY(nOwnPort != 0);
    client.connectToHost(nOwnPort);
    QVERIFY(spyConnected.wait(ZuTestTimeouts::kWaitMs));
}

// Requests carried over from a connection that ended reach neither the
// squatter nor the void: they go to the next admitted companion.
void TestPeerPolicy::refusalKeepsQueue()
{
    const QString strWhyNot = ZuOtherUserPeer::unavailable();
    if (!strWhyNot.isEmpty())
        QSKIP(qPrintable(strWhyNot));
    const uint nOwnUid = uint(::geteuid());
    ZuOtherUserPeer silent(nOwnUid); // answers the handshake, never a request
    ZuOtherUserPeer squatter;
    ZuOtherUserPeer companion(nOwnUid);
    const quint16 nSilentPort =
            silent.listen(QStringLiteral("127.0.0.1"), {QStringLiteral("--answer")});
    const quint16 nSquatterPort =
            squatter.listen(QStringLiteral("127.0.0.1"), {QStringLiteral("--answer")});
    const quint16 nCompanionPort =
            companion.listen(QStringLiteral("127.0.0.1"), {QStringLiteral("--answer")});
    QVERIFY(nSilentPort != 0 && nSquatterPort != 0 && nCompanionPort != 0);

    ZuSocketClient client;
    QSignalSpy spyConnected(&client, &ZuSocketClient::sgConnected);
    QSignalSpy spyFailure(&client, &ZuSocketClient::sgFailure);
    client.connectToHost(nSilentPort);
    QVERIFY(spyConnected.wait(ZuTestTimeouts::kWaitMs));
    const short nFirst = client.request(QStringLiteral("first"));
    const short nSecond = client.request(QStringLiteral("second"));
    QVERIFY(nFirst >= 0 && nSecond >= 0);
    ZU_TRY_VERIFY(silent.isReceiving(QByteArrayLiteral("#first\n")), ZuTestTimeouts::kWaitMs);

    client.connectToHost(nSquatterPort);
    ZU_TRY_COMPARE(spyFailure.count(), 1, ZuTestTimeouts::kWaitMs);
    QCOMPARE(spyFailure.at(0).at(0).value<ZuSocketClient::Failure>(), ZuSocketClient::PeerRejected);
    QCOMPARE(squatter.received(), QString(QStringLiteral("")));

    client.connectToHost(nCompanionPort);
    QVERIFY(spyConnected.wait(ZuTestTimeouts::kWaitMs));
    ZU_TRY_VERIFY(companion.isReceiving(QByteArrayLiteral("#first\n")), ZuTestTimeouts::kWaitMs);
}

// A full server meets a peer of another user as a stranger: it is refused
// by the limited refusal log, never by the full server's line per attempt.
void TestPeerPolicy::strangerAtFullServer()
{
    const QString strWhyNot = ZuOtherUserPeer::unavailable();
    if (!strWhyNot.isEmpty())
        QSKIP(qPrintable(strWhyNot));
    ZuSocketServer server;
    server.setMaxClients(1);
    QVERIFY(server.listen(0));
    QSignalSpy spyClients(&server, &ZuSocketServer::sgClientsChanged);
    const uint nOwnUid = uint(::geteuid());
    ZuOtherUserPeer own(nOwnUid);
    QVERIFY2(own.connectTo(server.serverPort(), {QStringLiteral("--answer")}),
             qPrintable(own.errors()));
    ZU_TRY_COMPARE(spyClients.count(), 1, ZuTestTimeouts::kWaitMs);

    const QString strRefusal =
            QStringLiteral("Connection from user %1 refused: not the host's user")
                    .arg(ZuOtherUserPeer::kUid);
    const QString strFull =
            QStringLiteral("Connection closed: 1 clients connected, the most allowed");
    // Each attempt is turned away, one way or the other, before the next.
    const auto turnedAway = [&] {
        int nLines = 0;
        for (const ZuLogCapture::Entry &entry : ZuLogCapture::entries())
            nLines += entry.strMessage == strRefusal || entry.strMessage == strFull ? 1 : 0;
        return nLines;
    };
    for (int nAttempt = 1; nAttempt <= 3; ++nAttempt) {
        ZuOtherUserPeer stranger;
        QVERIFY2(stranger.connectTo(server.serverPort(), {QStringLiteral("--answer")}),
                 qPrintable(stranger.errors()));
        ZU_TRY_COMPARE(turnedAway(), nAttempt, ZuTestTimeouts::kWaitMs);
        QCOMPARE(stranger.received(), QString(QStringLiteral("")));
    }
    QVERIFY(logged(QtWarningMsg, strRefusal));
    QVERIFY(!logged(QtWarningMsg, strFull));
    QCOMPARE(spyClients.count(), 1);
}

void TestPeerPolicy::blockingClient()
{
    QFETCH(Owner, nOwner);
    QFETCH(ZuPeer::Policy, nPolicy);
    QFETCH(bool, bAdmitted);
    QFETCH(QString, strRefusal);

    ZuOtherUserPeer peer(peerUid(nOwner));
    const quint16 nPort = peer.listen(QStringLiteral("127.0.0.1"), {QStringLiteral("--answer")});
    QVERIFY2(nPort != 0, qPrintable(peer.errors()));
    hideOwner(nOwner);

    ZuBlockingClient client;
    client.setPeerPolicy(nPolicy);
    client.connectToHost(QHostAddress(QHostAddress::LocalHost), nPort);
    QCOMPARE(client.waitForConnected(ZuTestTimeouts::kWaitMs), bAdmitted);
    if (bAdmitted) {
        client.write("after\n");
        QVERIFY(client.waitForBytesWritten(ZuTestTimeouts::kWaitMs));
        ZU_TRY_VERIFY(peer.isReceiving(QByteArrayLiteral("SYN\nACK\nafter\n")),
                      ZuTestTimeouts::kWaitMs);
        return;
    }
    const QString strError = client.errorString();
    QVERIFY2(strError.startsWith(QStringLiteral("Connection to 127.0.0.1:%1 refused: %2")
                                         .arg(nPort)
                                         .arg(strRefusal)),
             qPrintable(strError));
    QCOMPARE(client.error(), QAbstractSocket::SocketAccessError);
    QCOMPARE(client.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(peer.received(), QString(QStringLiteral("")));
}

// Sets up a QCoreApplication, which gives the spies and timed waits their event loop without
// needing a display.
QTEST_GUILESS_MAIN(TestPeerPolicy)
#include "tst_peerpolicy.moc"
