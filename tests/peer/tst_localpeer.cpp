// SPDX-License-Identifier: MIT
#include "ZuAdmissionRows.h"
#include "ZuBlockingLocalClient.h"
#include "ZuLogCapture.h"
#include "ZuSocketClient.h"
#include "ZuSocketServer.h"
#include "ZuTestTimeouts.h"
#include "ZuTestWait.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

// The peer policy on the local socket, with the other end owned by another
// user: a forked child that becomes user 65534 and then makes nothing but
// plain socket calls. The same cases as TCP's, from one table.
using namespace ZuAdmissionRows;

namespace {

constexpr int kWaitMs = 10000;

class ZuForeignPeer
{
public:
    // A peer of the test's own user stays so; any other drops to kOtherUid.
    explicit ZuForeignPeer(Owner nOwner = Owner::Other)
        : m_bOwnUser(nOwner != Owner::Other)
    {
    }
    ~ZuForeignPeer()
    {
        if (m_nPid > 0) {
            ::kill(m_nPid, SIGKILL);
            ::waitpid(m_nPid, nullptr, 0);
        }
        if (m_nPipe >= 0)
            ::close(m_nPipe);
    }

    // Listens at baPath (bListen) or connects to it, as user 65534; answers
    // "SYN" with the handshake frame when bAnswer. True once it is ready.
    bool start(bool bListen, const QByteArray &baPath, bool bAnswer)
    {
        int nPipe[2];
        if (::pipe(nPipe) != 0)
            return false;
        m_nPid = ::fork();
        if (m_nPid == 0) {
            ::close(nPipe[0]);
            runChild(nPipe[1], m_bOwnUser, bListen, baPath, bAnswer);
        }
        ::close(nPipe[1]);
        m_nPipe = nPipe[0];
        return m_nPid > 0 && readSome(1) == "R";
    }

    // Every byte the peer received, once its connection has ended.
    QByteArray received()
    {
        for (;;) {
            const QByteArray baMore = readSome(4096);
            if (baMore.isEmpty())
                break;
            m_baReceived += baMore;
        }
        return m_baReceived;
    }

    // What the peer has received so far; never waits, so that a test can poll it.
    QByteArray receivedSoFar()
    {
        pollfd wait{m_nPipe, POLLIN, 0};
        while (::poll(&wait, 1, 0) > 0) {
            char szBuffer[4096];
            const ssize_t nRead = ::read(m_nPipe, szBuffer, sizeof szBuffer);
            if (nRead <= 0)
                break;
            m_baReceived.append(szBuffer, int(nRead));
        }
        return m_baReceived;
    }

private:
    [[noreturn]] static void runChild(int nPipe, bool bOwnUser, bool bListen,
                                      const QByteArray &baPath, bool bAnswer)
    {
        if (!bOwnUser
            && (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUid) != 0
                || ::setuid(kOtherUid) != 0))
            ::_exit(77);
        ::alarm(30); // never outlives the test
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, baPath.constData(), size_t(baPath.size()));
        const int nSocket = ::socket(AF_UNIX, SOCK_STREAM, 0);
        int nConnection = nSocket;
        if (bListen) {
            if (::bind(nSocket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
                || ::listen(nSocket, 1) != 0)
                ::_exit(1);
            if (::write(nPipe, "R", 1) != 1)
                ::_exit(1);
            nConnection = ::accept(nSocket, nullptr, nullptr);
        } else {
            if (::connect(nSocket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
                ::_exit(1);
            if (::write(nPipe, "R", 1) != 1)
                ::_exit(1);
        }
        char szBuffer[4096];
        bool bAnswered = false;
        for (;;) {
            const ssize_t nRead = ::read(nConnection, szBuffer, sizeof szBuffer);
            if (nRead <= 0)
                break;
            if (::write(nPipe, szBuffer, size_t(nRead)) != nRead)
                break;
            if (bAnswer && !bAnswered) {
                bAnswered = true;
                static const char kAnswer[] = "FCS13#SYN-ACK";
                if (::write(nConnection, kAnswer, sizeof kAnswer - 1) < 0)
                    break;
            }
        }
        ::_exit(0);
    }

    // Up to nMax bytes (at most 4096) from the child; empty at its end or
    // after the bound.
    // The test thread's events go on meanwhile, since a server under test
    // accepts in it.
    QByteArray readSome(int nMax)
    {
        QDeadlineTimer deadline(ZuTestTimeouts::kProcessMs);
        pollfd wait{m_nPipe, POLLIN, 0};
        while (::poll(&wait, 1, 10) == 0) {
            if (deadline.hasExpired())
                return QByteArray();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        char szBuffer[4096];
        const ssize_t nRead =
                ::read(m_nPipe, szBuffer, qMin(sizeof szBuffer, size_t(qMax(nMax, 0))));
        return nRead > 0 ? QByteArray(szBuffer, int(nRead)) : QByteArray();
    }

    bool m_bOwnUser = false;
    pid_t m_nPid = -1;
    int m_nPipe = -1;
    QByteArray m_baReceived;
};

} // namespace

class TestLocalPeer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup() { showOwner(); }
    void server_data() { addRows(); }
    void server();
    void requestClient_data() { addRows(); }
    void requestClient();
    void blockingClient_data() { addRows(); }
    void blockingClient();

private:
    // A path in a folder the other user may create sockets in.
    QByteArray sharedPath();
    // Starts squatter listening at a new shared path, which it returns
    // (empty on failure), with the row's owner hidden from then on.
    QByteArray squat(ZuForeignPeer &squatter, Owner nOwner);

    QTemporaryDir m_dir{QStringLiteral("/tmp/zu-peer-XXXXXX")};
    int m_nNext = 0;
};

void TestLocalPeer::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("a peer of another user needs root to start it (CI runs as root)");
    QVERIFY(m_dir.isValid());
    QCOMPARE(::chmod(QFile::encodeName(m_dir.path()).constData(), 0777), 0);
    ZuLogCapture::install();
}

QByteArray TestLocalPeer::sharedPath()
{
    return QFile::encodeName(m_dir.path()) + "/s" + QByteArray::number(m_nNext++);
}

QByteArray TestLocalPeer::squat(ZuForeignPeer &squatter, Owner nOwner)
{
    const QByteArray baPath = sharedPath();
    if (!squatter.start(true, baPath, true))
        return QByteArray();
    hideOwner(nOwner);
    return baPath;
}

// The file's mode already keeps other users out; it is opened up here so
// that the kernel's word on the peer is what decides.
void TestLocalPeer::server()
{
    QFETCH(Owner, nOwner);
    QFETCH(ZuPeer::Policy, nPolicy);
    QFETCH(bool, bAdmitted);
    QFETCH(QString, strLog);
    ZuLogCapture::clear();
    ZuSocketServer server;
    server.setPeerPolicy(nPolicy);
    QSignalSpy spyClients(&server, &ZuSocketServer::sgClientsChanged);
    QSignalSpy spyResponse(&server, &ZuSocketServer::sgResponse);
    const QByteArray baPath = sharedPath();
    QVERIFY(server.listen(QFile::decodeName(baPath)));
    QCOMPARE(::chmod(baPath.constData(), 0777), 0);
    // After listen, which refuses a policy it cannot hold: the peer's
    // connection is what meets the unknown owner.
    hideOwner(nOwner);

    ZuForeignPeer peer(nOwner);
    QVERIFY(peer.start(false, baPath, true));
    if (bAdmitted) {
        QVERIFY(spyClients.wait(kWaitMs));
        QCOMPARE(spyClients.count(), 1);
        server.request(0, QStringLiteral("bye"));
        // The server's lines do not wait for the handshake, so "bye" and
        // "ACK" may come in either order.
        ZU_TRY_VERIFY(peer.receivedSoFar().contains("bye\n")
                              && peer.receivedSoFar().contains("ACK\n"),
                      kWaitMs);
        QVERIFY(peer.receivedSoFar().startsWith("SYN\n"));
        QVERIFY(!loggedStarting(QStringLiteral("Connection refused")));
        QVERIFY(!loggedStarting(QStringLiteral("Connection from user")));
        return;
    }
    // Closed before "SYN", with nothing read: the peer sees only the end.
    QCOMPARE(peer.received(), QByteArray());
    ZU_TRY_VERIFY(loggedStarting(strLog), kWaitMs);
    QCOMPARE(spyClients.count(), 0);
    QCOMPARE(spyResponse.count(), 0);
}

void TestLocalPeer::requestClient()
{
    QFETCH(Owner, nOwner);
    QFETCH(ZuPeer::Policy, nPolicy);
    QFETCH(bool, bAdmitted);
    QFETCH(QString, strRefusal);
    ZuForeignPeer squatter(nOwner);
    const QByteArray baPath = squat(squatter, nOwner);
    QVERIFY(!baPath.isEmpty());

    ZuSocketClient client;
    client.setPeerPolicy(nPolicy);
    QSignalSpy spyConnected(&client, &ZuSocketClient::sgConnected);
    QSignalSpy spyFailure(&client, &ZuSocketClient::sgFailure);
    client.connectToServer(QFile::decodeName(baPath));
    if (bAdmitted) {
        QVERIFY(spyConnected.wait(kWaitMs));
        QCOMPARE(client.request(QStringLiteral("secret")), short(1));
        ZU_TRY_VERIFY(squatter.receivedSoFar().endsWith("0001#secret\n"), kWaitMs);
        client.connectToServer(QFile::decodeName(sharedPath())); // ends the squatter's connection
        QCOMPARE(squatter.received(), QByteArray("SYN\nACK\n0001#secret\n"));
        return;
    }
    QVERIFY(spyFailure.wait(kWaitMs));
    QCOMPARE(spyFailure.at(0).at(0).value<ZuSocketClient::Failure>(), ZuSocketClient::PeerRejected);
    const QString strText = spyFailure.at(0).at(1).toString();
    QVERIFY2(strText.startsWith(QStringLiteral("Connection to %1 refused: %2")
                                        .arg(QFile::decodeName(baPath), strRefusal)),
             qPrintable(strText));
    QCOMPARE(squatter.received(), QByteArray()); // not even "SYN"
    QCOMPARE(spyConnected.count(), 0);
}

void TestLocalPeer::blockingClient()
{
    QFETCH(Owner, nOwner);
    QFETCH(ZuPeer::Policy, nPolicy);
    QFETCH(bool, bAdmitted);
    QFETCH(QString, strRefusal);
    ZuForeignPeer squatter(nOwner);
    const QByteArray baPath = squat(squatter, nOwner);
    QVERIFY(!baPath.isEmpty());

    ZuBlockingLocalClient client;
    QCOMPARE(client.peerPolicy(), ZuPeer::SameUser);
    client.setPeerPolicy(nPolicy);
    client.connectToServer(QFile::decodeName(baPath));
    QCOMPARE(client.waitForConnected(kWaitMs), bAdmitted);
    if (bAdmitted) {
        client.disconnectFromServer();
        QCOMPARE(squatter.received(), QByteArray("SYN\nACK\n"));
        return;
    }
    // QLocalSocket lets no subclass set error(), so the refusal shows in the
    // wait's result and errorString() alone.
    QVERIFY2(client.errorString().startsWith(QStringLiteral("Connection to %1 refused: %2")
                                                     .arg(QFile::decodeName(baPath), strRefusal)),
             qPrintable(client.errorString()));
    QCOMPARE(client.state(), QLocalSocket::UnconnectedState);
    QCOMPARE(squatter.received(), QByteArray());
}

QTEST_GUILESS_MAIN(TestLocalPeer)
#include "tst_localpeer.moc"
