// SPDX-License-Identifier: MIT
#include "ZuLogCapture.h"
#include "ZuOtherUserPeer.h"
#include "ZuTestTimeouts.h"
#include "ZuTestWait.h"
#include "connection/ZuAdmission.h"
#include "platform/ZuPeerCredentials.h"
#include "server/ZuServerCore.h"

#include <QtCore/QTemporaryDir>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>

// Who the kernel says owns the other end of real loopback connections, over
// the netlink query and over the /proc/net tables alike.
namespace {

// Forces the /proc tables for one test function and restores the fast path.
struct ProcTableOnly {
    // The switch belongs to no object, so it governs the look-ups made while this guard lives.
    // Declare the guard before the first look-up of a test.
    explicit ProcTableOnly(bool bOnly) { ZuPeerCredentialsForTests::setProcTableOnly(bOnly); }
    // Sets false instead of the earlier value, so guards do not nest: an inner one that ends would
    // bring the fast path back for the outer. As a destructor it also runs when a failed check or
    // a skip returns early.
    ~ProcTableOnly() { ZuPeerCredentialsForTests::setProcTableOnly(false); }
};

// The inode number fstat() gives for a socket is the one the kernel lists for its connection,
// which makes it a name for one particular end. A failed fstat() gives 0, the same value a look-up
// reports for no inode, so callers pass descriptors that are still open.
quint64 inodeOf(qintptr nDescriptor)
{
    struct stat status {
    };
    return ::fstat(int(nDescriptor), &status) == 0 ? quint64(status.st_ino) : 0;
}

// A blocking connect the kernel completes while the listener's owner has
// not accepted it yet; -1 on failure.
int connectRaw(const QHostAddress &address, quint16 nPort)
{
    const bool bIpv6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    // Close-on-exec keeps the descriptor out of programs the test starts; a copy held there would
    // keep the connection open after close() here.
    const int nSocket = ::socket(bIpv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Large enough and aligned for either address family. The zeroes also fill the fields not set
    // below, such as the IPv6 scope and flow label.
    sockaddr_storage storage{};
    socklen_t nSize = 0;
    if (bIpv6) {
        auto &target = reinterpret_cast<sockaddr_in6 &>(storage);
        target.sin6_family = AF_INET6;
        target.sin6_port = htons(nPort);
        // The sixteen bytes are already in network order and are copied as they stand, unlike the
        // port and the IPv4 address, which Qt gives in host order.
        const Q_IPV6ADDR raw = address.toIPv6Address();
        std::memcpy(target.sin6_addr.s6_addr, raw.c, 16);
        nSize = sizeof(target);
    } else {
        auto &target = reinterpret_cast<sockaddr_in &>(storage);
        target.sin_family = AF_INET;
        target.sin_port = htons(nPort);
        target.sin_addr.s_addr = htonl(address.toIPv4Address());
        nSize = sizeof(target);
    }
    // When socket() itself failed, connect() is skipped and the -1 falls through to the last
    // return, so both failures look alike to the caller.
    if (nSocket >= 0 && ::connect(nSocket, reinterpret_cast<sockaddr *>(&storage), nSize) != 0) {
        ::close(nSocket);
        return -1;
    }
    return nSocket;
}

// Kept apart from the rows so that a table with columns of its own can add this one last. A row's
// values are streamed in the order of its columns, so bProcOnly ends each row.
void addPathColumns()
{
    QTest::addColumn<bool>("bProcOnly");
}

// One row per way of asking the kernel.
void addPathRows()
{
    addPathColumns();
    QTest::newRow("netlink") << false;
    QTest::newRow("proc tables") << true;
}

} // namespace

// Each test builds a connection whose other end has a known owner, asks for that owner through
// this process's descriptor, and compares user, inode and process id with what it knows. The TCP
// look-ups run once per path through ProcTableOnly. The last two tests go one level up, to the
// admission decision and to the server core that applies it. Tests with a peer of another user
// skip when such a peer cannot be started.
class TestZuPeerCredentials : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void ownUser_data();
    void ownUser();
    void notYetAccepted_data() { addPathRows(); }
    void notYetAccepted();
    void otherUser_data();
    void otherUser();
    void unconnectedSocket();
    void closedPeer_data() { addPathRows(); }
    void closedPeer();
    void localPair();
    void localOtherUser();
    void admission_data();
    void admission();
    void serverAdmission_data();
    void serverAdmission();
};

void TestZuPeerCredentials::ownUser_data()
{
    QTest::addColumn<QString>("strListen");
    QTest::addColumn<QString>("strConnect");
    addPathColumns();
    const QString strIpv4 = QStringLiteral("127.0.0.1");
    const QString strIpv6 = QStringLiteral("::1");
    const QString strAny = QStringLiteral("any");
    // Three address pairs times two paths make six rows.
    for (bool bProcOnly : {false, true}) {
        const char *pPath = bProcOnly ? "proc tables" : "netlink";
        QTest::addRow("IPv4, %s", pPath) << strIpv4 << strIpv4 << bProcOnly;
        QTest::addRow("IPv6, %s", pPath) << strIpv6 << strIpv6 << bProcOnly;
        // A dual-stack listener sees the IPv4 peer as an IPv4-mapped address.
        QTest::addRow("mapped IPv4, %s", pPath) << strAny << strIpv4 << bProcOnly;
    }
}

// Both ends of a pair this process made: each one's peer is this user, and
// the inode reported for the peer is that of the other end's own socket.
void TestZuPeerCredentials::ownUser()
{
    QFETCH(QString, strListen);
    QFETCH(QString, strConnect);
    QFETCH(bool, bProcOnly);
    const ProcTableOnly path(bProcOnly);

    QTcpServer server;
    // "any" is a word of this table and no address, so it is translated here; QHostAddress would
    // not parse it.
    const QHostAddress listenAddress = strListen == QLatin1String("any")
            ? QHostAddress(QHostAddress::Any)
            : QHostAddress(strListen);
    // Port 0 lets the system pick a free one, so parallel runs do not collide. A failure on ::1
    // skips, since a machine may lack IPv6; a failure on another address is a real one.
    if (!server.listen(listenAddress, 0)) {
        if (listenAddress.protocol() == QAbstractSocket::IPv6Protocol)
            QSKIP("no IPv6 loopback on this machine");
        QFAIL(qPrintable(server.errorString()));
    }
    QTcpSocket client;
    client.connectToHost(QHostAddress(strConnect), server.serverPort());
    QVERIFY(client.waitForConnected(ZuTestTimeouts::kWaitMs));
    QVERIFY(server.waitForNewConnection(ZuTestTimeouts::kWaitMs));
    // The accepted socket is also a child of the server. It is declared after the server and so
    // deleted first, which removes it from its parent in time.
    std::unique_ptr<QTcpSocket> pAccepted(server.nextPendingConnection());
    QVERIFY(pAccepted);

    // Asked through the client's descriptor, the answer describes the server's end; below it is
    // the other way round.
    const ZuPeerCredentials ofServerEnd = zuTcpPeerCredentials(client.socketDescriptor());
    QVERIFY2(ofServerEnd.bKnown, qPrintable(ofServerEnd.strError));
    QCOMPARE(ofServerEnd.nUid, uint(::geteuid()));
    // Both ends belong to one user, so the uid alone could not show a look-up that mixed them up.
    // The inode tells them apart.
    QCOMPARE(ofServerEnd.nInode, inodeOf(pAccepted->socketDescriptor()));
    // The TCP look-up names no process and leaves -1, while the local one gives the pid, as
    // localPair() checks.
    QCOMPARE(ofServerEnd.nPid, qint64(-1));

    const ZuPeerCredentials ofClientEnd = zuTcpPeerCredentials(pAccepted->socketDescriptor());
    QVERIFY2(ofClientEnd.bKnown, qPrintable(ofClientEnd.strError));
    QCOMPARE(ofClientEnd.nUid, uint(::geteuid()));
    QCOMPARE(ofClientEnd.nInode, inodeOf(client.socketDescriptor()));
}

// Until its listener accepts it, a connection belongs to no file: its owner
// is the listener's user, and no inode is known.
void TestZuPeerCredentials::notYetAccepted()
{
    QFETCH(bool, bProcOnly);
    const ProcTableOnly path(bProcOnly);

    QTcpServer server; // never asked to accept: no event loop runs below
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    // The kernel finishes the handshake from the listen backlog, so the connect returns although
    // nothing calls accept().
    const int nSocket = connectRaw(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(nSocket >= 0);
    // Looked up while the socket is open and closed before the checks, since a failed check
    // returns from the function and would leave it open.
    const ZuPeerCredentials credentials = zuTcpPeerCredentials(nSocket);
    ::close(nSocket);
    QVERIFY2(credentials.bKnown, qPrintable(credentials.strError));
    QCOMPARE(credentials.nUid, uint(::geteuid()));
    QCOMPARE(credentials.nInode, quint64(0));
}

// The rows cover the three states of the other end: accepted, waiting in the listener's queue, and
// connecting to us.
void TestZuPeerCredentials::otherUser_data()
{
    QTest::addColumn<QString>("strRole");
    addPathColumns();
    for (bool bProcOnly : {false, true}) {
        const char *pPath = bProcOnly ? "proc tables" : "netlink";
        QTest::addRow("listener that accepted, %s", pPath)
                << QStringLiteral("accepted") << bProcOnly;
        QTest::addRow("listener that holds the connection, %s", pPath)
                << QStringLiteral("held") << bProcOnly;
        QTest::addRow("connecting peer, %s", pPath) << QStringLiteral("connecting") << bProcOnly;
    }
}

// The look-up must name the other user in each state the other end can be
// in, most of all a squatter's listener that has not accepted yet.
void TestZuPeerCredentials::otherUser()
{
    const QString strWhyNot = ZuOtherUserPeer::unavailable();
    if (!strWhyNot.isEmpty())
        QSKIP(qPrintable(strWhyNot));
    QFETCH(QString, strRole);
    QFETCH(bool, bProcOnly);
    const ProcTableOnly path(bProcOnly);

    ZuOtherUserPeer peer;
    QTcpServer server;
    QTcpSocket client;
    // Declared after the server, so that it is deleted before its parent.
    std::unique_ptr<QTcpSocket> pAccepted;
    // This process's own end in either direction; its peer is the other user's process.
    qintptr nOwnEnd = -1;
    if (strRole == QLatin1String("connecting")) {
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        QVERIFY2(peer.connectTo(server.serverPort()), qPrintable(peer.errors()));
        QVERIFY(server.waitForNewConnection(ZuTestTimeouts::kWaitMs));
        pAccepted.reset(server.nextPendingConnection());
        nOwnEnd = pAccepted->socketDescriptor();
    } else {
        // The held row leaves the connection unaccepted, so the owner has to come from the
        // listener.
        const bool bHeld = strRole == QLatin1String("held");
        const quint16 nPort =
                peer.listen(QStringLiteral("127.0.0.1"),
                            {bHeld ? QStringLiteral("--hold") : QStringLiteral("--answer")});
        QVERIFY2(nPort != 0, qPrintable(peer.errors()));
        client.connectToHost(QHostAddress::LocalHost, nPort);
        QVERIFY(client.waitForConnected(ZuTestTimeouts::kWaitMs));
        // No such wait in the held row: a peer that has not accepted sends no answer, and the wait
        // would run out.
        if (!bHeld) {
            // An answer proves the peer has accepted.
            client.write("SYN\n");
            QVERIFY(client.waitForReadyRead(ZuTestTimeouts::kWaitMs));
        }
        nOwnEnd = client.socketDescriptor();
    }
    const ZuPeerCredentials credentials = zuTcpPeerCredentials(nOwnEnd);
    QVERIFY2(credentials.bKnown, qPrintable(credentials.strError));
    QCOMPARE(credentials.nUid, ZuOtherUserPeer::kUid);
    // Compares two truths: the inode is known for the accepted and the connecting peer, and is 0
    // in the held row.
    QCOMPARE(credentials.nInode != 0, strRole != QLatin1String("held"));
}

void TestZuPeerCredentials::unconnectedSocket()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    // A listener has no other end.
    const ZuPeerCredentials credentials = zuTcpPeerCredentials(server.socketDescriptor());
    // An unknown owner comes with a reason, which the admission puts into its refusal text.
    QVERIFY(!credentials.bKnown);
    QVERIFY(!credentials.strError.isEmpty());
    QVERIFY(!zuLocalPeerCredentials(server.socketDescriptor()).bKnown);

    // SO_PEERCRED answers on TCP too, with the overflow user: never taken.
    QTcpSocket client;
    // This socket does have another end, so the refusal below is due to the kind of socket and not
    // to a missing connection.
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(client.waitForConnected(ZuTestTimeouts::kWaitMs));
    QVERIFY(!zuLocalPeerCredentials(client.socketDescriptor()).bKnown);
}

// A peer that closed its socket has no owner left to name: it must not pass
// for the listener's user, nor for root.
void TestZuPeerCredentials::closedPeer()
{
    QFETCH(bool, bProcOnly);
    const ProcTableOnly path(bProcOnly);

    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    // A raw socket, so that close() below ends this end at once, with no Qt object or event loop
    // in between.
    const int nSocket = connectRaw(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(nSocket >= 0);
    // Accepted before the peer closes, so that the look-up has a descriptor of this process to
    // start from.
    QVERIFY(server.waitForNewConnection(ZuTestTimeouts::kWaitMs));
    std::unique_ptr<QTcpSocket> pAccepted(server.nextPendingConnection());
    ::close(nSocket);
    const ZuPeerCredentials credentials = zuTcpPeerCredentials(pAccepted->socketDescriptor());
    // An unaccepted connection has no inode either, yet notYetAccepted() expects it to be known.
    // Inode 0 alone therefore does not settle which of the two cases it is.
    QVERIFY(!credentials.bKnown);
    QVERIFY2(credentials.strError.contains(QStringLiteral("closed")),
             qPrintable(credentials.strError));
}

void TestZuPeerCredentials::localPair()
{
    int aPair[2] = {-1, -1};
    // The kernel records the creator of a socket pair as the peer of both ends, so this process
    // has to find its own user and pid.
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aPair), 0);
    const ZuPeerCredentials credentials = zuLocalPeerCredentials(aPair[0]);
    ::close(aPair[0]);
    ::close(aPair[1]);
    QVERIFY2(credentials.bKnown, qPrintable(credentials.strError));
    QCOMPARE(credentials.nUid, uint(::geteuid()));
    QCOMPARE(credentials.nPid, qint64(::getpid()));
}

// A child that becomes another user connects to a socket file of ours.
void TestZuPeerCredentials::localOtherUser()
{
    if (::geteuid() != 0)
        QSKIP("a peer of another user needs root to start it (CI runs as root)");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // QTemporaryDir makes a directory its owner alone may enter; the other user needs search
    // permission to reach the socket file inside.
    QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
    const QByteArray baPath = QFile::encodeName(dir.filePath(QStringLiteral("peer")));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, so that one of the zeroes set above remains behind the path as its
    // terminator.
    QVERIFY(size_t(baPath.size()) < sizeof(address.sun_path));
    std::memcpy(address.sun_path, baPath.constData(), size_t(baPath.size()));
    const int nListener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(nListener >= 0);
    QCOMPARE(::bind(nListener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    // On Linux, connecting to a socket file needs write permission on it.
    QCOMPARE(::chmod(baPath.constData(), 0777), 0);
    // Listening before the fork, so that the child's connect cannot come too early.
    QCOMPARE(::listen(nListener, 1), 0);

    const pid_t nChild = ::fork();
    if (nChild == 0) {
        // Only system calls from here on: the child of a threaded process.
        int nStatus = 1;
        // The group goes first: once the user is no longer root, the process may not change its
        // group.
        if (::setgid(ZuOtherUserPeer::kUid) == 0 && ::setuid(ZuOtherUserPeer::kUid) == 0) {
            const int nSocket = ::socket(AF_UNIX, SOCK_STREAM, 0);
            char cByte = 0;
            // The read blocks until the parent closes the accepted socket, which keeps the child
            // alive during the look-up. It then returns 0 at the end of the stream, and the child
            // exits with 0.
            if (::connect(nSocket, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0
                && ::read(nSocket, &cByte, 1) >= 0)
                nStatus = 0;
        }
        ::_exit(nStatus);
    }
    QVERIFY(nChild > 0);
    // Reached by the parent alone, as the child has left through _exit().
    const int nAccepted = ::accept4(nListener, nullptr, nullptr, SOCK_CLOEXEC);
    const ZuPeerCredentials credentials = zuLocalPeerCredentials(nAccepted);
    ::close(nAccepted);
    ::close(nListener);
    int nStatus = -1;
    // The accepted socket has to be closed before this wait: the child sits in read() until then,
    // and both would wait for each other.
    QCOMPARE(::waitpid(nChild, &nStatus, 0), nChild);
    QVERIFY(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
    QVERIFY2(credentials.bKnown, qPrintable(credentials.strError));
    QCOMPARE(credentials.nUid, ZuOtherUserPeer::kUid);
    QCOMPARE(credentials.nPid, qint64(nChild));
}

// Runs the test slots under a QCoreApplication, which gives the sockets an event loop without
// needing a display. The functions defined below are reached through the class's slots, so their
// place after this line does not matter.
QTEST_GUILESS_MAIN(TestZuPeerCredentials)
// The one admission every end calls: the policy first, the vetter only for
// a peer the policy admitted, and one code and text for every refusal.
void TestZuPeerCredentials::admission_data()
{
    // Plain literals may be streamed into this column, because QtTest turns them into QString.
    QTest::addColumn<QString>("strPeer"); // "same", "other" or "listener" (no other end)
    QTest::addColumn<bool>("bVetoes");
    QTest::addColumn<bool>("bAllowed");
    QTest::addColumn<bool>("bVetterAsked");
    QTest::addColumn<QString>("strReason");
    QTest::newRow("same user") << "same" << false << true << true << QString();
    QTest::newRow("other user") << "other" << false << false << false
                                << QStringLiteral("the peer is user %1, not the host's user %2")
                                           .arg(ZuOtherUserPeer::kUid)
                                           .arg(::geteuid());
    // A prefix: the cause follows the colon, and admission() compares with startsWith().
    QTest::newRow("unknown owner") << "listener" << false << false << false
                                   << QStringLiteral("the peer's user cannot be learned: ");
    QTest::newRow("vetter says no")
            << "same" << true << false << true << QStringLiteral("not the companion's peer");
}

void TestZuPeerCredentials::admission()
{
    QFETCH(QString, strPeer);
    QFETCH(bool, bVetoes);
    QFETCH(bool, bAllowed);
    QFETCH(bool, bVetterAsked);
    QFETCH(QString, strReason);
    const bool bOther = strPeer == QLatin1String("other");
    if (bOther && !ZuOtherUserPeer::unavailable().isEmpty())
        QSKIP(qPrintable(ZuOtherUserPeer::unavailable()));

    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    std::unique_ptr<ZuOtherUserPeer> pPeer;
    std::unique_ptr<QTcpSocket> pAccepted;
    // The listener's own descriptor stands in unless a peer connects below. It has no other end,
    // which gives the row with an unknown owner.
    qintptr nDescriptor = server.socketDescriptor();
    if (strPeer != QLatin1String("listener")) {
        pPeer.reset(new ZuOtherUserPeer(bOther ? ZuOtherUserPeer::kUid : uint(::geteuid())));
        QVERIFY2(pPeer->connectTo(server.serverPort()), qPrintable(pPeer->errors()));
        QVERIFY(server.waitForNewConnection(ZuTestTimeouts::kWaitMs));
        pAccepted.reset(server.nextPendingConnection());
        nDescriptor = pAccepted->socketDescriptor();
    }
    // Set by the vetter alone, so it shows whether the decision got as far as asking it.
    bool bAsked = false;
    const ZuAdmission::Vetter vetter = [&](qintptr nVetted, ZuTransport::Kind kind,
                                           QString *pReason) {
        bAsked = true;
        // A wrong descriptor or kind is turned down without a reason, which makes the "same user"
        // row fail if decide() passes on something other than what it was given.
        if (nVetted != nDescriptor || kind != ZuTransport::Kind::Tcp)
            return false;
        if (bVetoes)
            *pReason = QStringLiteral("not the companion's peer");
        return !bVetoes;
    };
    const ZuPeerCheck::Verdict verdict =
            ZuAdmission::decide(nDescriptor, ZuTransport::Kind::Tcp, ZuPeer::SameUser, vetter);
    QCOMPARE(verdict.bAllowed, bAllowed);
    QCOMPARE(bAsked, bVetterAsked);
    // An empty expected reason is a prefix of any text, so an admitted row is really checked by
    // the next line, which wants the reason empty exactly when the peer is allowed.
    QVERIFY2(verdict.strReason.startsWith(strReason), qPrintable(verdict.strReason));
    QCOMPARE(verdict.strReason.isEmpty(), bAllowed);
    // A veto is logged with its reason, not as a stranger's user.
    QCOMPARE(verdict.bUidKnown, bAllowed || bOther);
    // The refusal text is a fixed opening with the endpoint, followed by the verdict's reason
    // unchanged.
    if (!bAllowed)
        QCOMPARE(ZuPeerCheck::refusalText(QStringLiteral("127.0.0.1:1"), verdict),
                 QStringLiteral("Connection to 127.0.0.1:1 refused: ") + verdict.strReason);
    QCOMPARE(ZuAdmission::kRefusalCode, int(ZuFailure::PeerRejected));
}

// The server's accept path with its vetter: a refused peer is closed
// without a byte, with one rate-limited line that gives the reason.
void TestZuPeerCredentials::serverAdmission_data()
{
    QTest::addColumn<bool>("bOther");
    QTest::addColumn<bool>("bVetoes");
    QTest::addColumn<bool>("bVetterAsked");
    QTest::addColumn<QString>("strLogged"); // empty: admitted
    QTest::newRow("same user") << false << false << true << QString();
    QTest::newRow("other user") << true << false << false
                                << QStringLiteral(
                                           "Connection from user %1 refused: not the host's user")
                                           .arg(ZuOtherUserPeer::kUid);
    QTest::newRow("vetter says no")
            << false << true << true
            << QStringLiteral("Connection refused: not the companion's peer");
}

void TestZuPeerCredentials::serverAdmission()
{
    QFETCH(bool, bOther);
    QFETCH(bool, bVetoes);
    QFETCH(bool, bVetterAsked);
    QFETCH(QString, strLogged);
    if (bOther && !ZuOtherUserPeer::unavailable().isEmpty())
        QSKIP(qPrintable(ZuOtherUserPeer::unavailable()));
    // A static's initializer runs once, so the capture is installed a single time although this
    // function runs for each row.
    static const bool bCapturing = (ZuLogCapture::install(), true);
    Q_UNUSED(bCapturing);
    // Lines of the row before must not satisfy the search below.
    ZuLogCapture::clear();

    ZuServerCore core(nullptr);
    bool bAsked = false;
    // Set before listening, so that no connection can arrive while there is no vetter.
    core.setPeerVetter([&](qintptr, ZuTransport::Kind kind, QString *pReason) {
        bAsked = true;
        if (bVetoes)
            *pReason = QStringLiteral("not the companion's peer");
        return !bVetoes && kind == ZuTransport::Kind::Tcp;
    });
    QVERIFY(core.listenOnLoopback(0));
    ZuOtherUserPeer peer(bOther ? ZuOtherUserPeer::kUid : uint(::geteuid()));
    QVERIFY2(peer.connectTo(core.serverPort(), {QStringLiteral("--answer")}),
             qPrintable(peer.errors()));
    if (strLogged.isEmpty()) {
        // Receiving "SYN" is the proof of admission, as the server sends it to no refused peer.
        ZU_TRY_VERIFY(peer.isReceiving(QByteArrayLiteral("SYN\n")), ZuTestTimeouts::kWaitMs);
    } else {
        ZU_TRY_VERIFY(ZuLogCapture::messages().contains(strLogged), ZuTestTimeouts::kWaitMs);
        // Closed at once, so the peer has seen its end, and nothing before it.
        QCOMPARE(peer.received(), QString(QStringLiteral("")));
    }
    // Read after the waits above, when the connection has been decided one way or the other.
    QCOMPARE(bAsked, bVetterAsked);
}

#include "tst_zupeercredentials.moc"
