// SPDX-License-Identifier: MIT
// zusocket companion's listener, as a ZuSocketServer's: it takes a local
// socket's path only where that is safe, refuses another user's connection
// unless told otherwise, and closes a connection that never says anything.
#include "ZuChildProcess.h"
#include "ZuTestTimeouts.h"
#include "ZuTestWait.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int kExitUnreachable = 3;
constexpr uint kOtherUid = 65534;

enum class Occupant { Nothing, RegularFile, Symlink, OtherUsersSocket, LiveSocket, StaleSocket };

// A socket file at strPath that nothing listens on, as a process that ended leaves it.
bool leaveStaleSocket(const QString &strPath)
{
    const QByteArray baPath = QFile::encodeName(strPath);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    qstrncpy(address.sun_path, baPath.constData(), sizeof address.sun_path);
    const int nSocket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool bBound = nSocket >= 0
            && ::bind(nSocket, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    if (nSocket >= 0)
        ::close(nSocket);
    return bBound;
}

struct FileState {
    bool bExists = false;
    mode_t nType = 0;
    uid_t nUid = 0;
    ino_t nInode = 0;
};

FileState stateOf(const QString &strPath)
{
    struct stat info {
    };
    FileState state;
    if (::lstat(QFile::encodeName(strPath).constData(), &info) != 0)
        return state;
    state.bExists = true;
    state.nType = info.st_mode & S_IFMT;
    state.nUid = info.st_uid;
    state.nInode = info.st_ino;
    return state;
}

// A child of another user that connects to 127.0.0.1:PORT, sends "SYN" and
// prints what came back before the companion closed (or after 20 s). The
// codec is imported while still root, as the other user may not read it.
const char kOtherUserSyn[] = R"(
import encodings.idna, os, socket, sys
os.setgid(int(sys.argv[1])); os.setuid(int(sys.argv[1]))
s = socket.create_connection(("127.0.0.1", int(sys.argv[2])), timeout=20)
s.sendall(b"SYN\n")
data = b""
try:
    while b"SYN-ACK" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
except OSError:
    pass
print(data.decode("latin-1"), flush=True)
)";

} // namespace

Q_DECLARE_METATYPE(Occupant)

class TestToolCompanion : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void socketPath_data();
    void socketPath();
    void otherUser_data();
    void otherUser();
    void idleConnection();
};

void TestToolCompanion::socketPath_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<Occupant>("occupant");
    QTest::addColumn<bool>("listens");
    QTest::newRow("free path") << "companion" << Occupant::Nothing << true;
    QTest::newRow("regular file kept intact") << "companion" << Occupant::RegularFile << false;
    QTest::newRow("symlink untouched") << "companion" << Occupant::Symlink << false;
    QTest::newRow("other user's socket untouched")
            << "companion" << Occupant::OtherUsersSocket << false;
    QTest::newRow("live socket refused") << "companion" << Occupant::LiveSocket << false;
    QTest::newRow("stale socket of the user replaced")
            << "companion" << Occupant::StaleSocket << true;
    QTest::newRow("proxy: regular file kept intact") << "proxy" << Occupant::RegularFile << false;
    QTest::newRow("proxy: stale socket replaced") << "proxy" << Occupant::StaleSocket << true;
}

// What is at the path is left as it was unless it is a stale socket of this user.
void TestToolCompanion::socketPath()
{
    QFETCH(QString, command);
    QFETCH(Occupant, occupant);
    QFETCH(bool, listens);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString strPath = dir.filePath(QStringLiteral("companion.sock"));
    const QString strTarget = dir.filePath(QStringLiteral("target"));
    const QByteArray baData = "data that must survive\n";
    QLocalServer live;
    switch (occupant) {
    case Occupant::Nothing:
        break;
    case Occupant::RegularFile: {
        QFile file(strPath);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(baData) == baData.size());
        break;
    }
    case Occupant::Symlink: {
        QFile file(strTarget);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(baData) == baData.size());
        file.close();
        QVERIFY(QFile::link(strTarget, strPath));
        break;
    }
    case Occupant::OtherUsersSocket:
        if (::geteuid() != 0)
            QSKIP("a file of another user needs root to make it (CI runs as root)");
        QVERIFY(leaveStaleSocket(strPath));
        QVERIFY(::lchown(QFile::encodeName(strPath).constData(), kOtherUid, kOtherUid) == 0);
        break;
    case Occupant::LiveSocket:
        QVERIFY(live.listen(strPath));
        break;
    case Occupant::StaleSocket:
        QVERIFY(leaveStaleSocket(strPath));
        break;
    }
    const FileState before = stateOf(strPath);

    ZuChildProcess child;
    const QStringList listArguments = command == QLatin1String("companion")
            ? QStringList{command, QStringLiteral("--socket"), strPath}
            : QStringList{command, QStringLiteral("--listen-socket"), strPath,
                          QStringLiteral("--to"), QStringLiteral("1")};
    QVERIFY(child.start(ZuChildProcess::toolPath(), listArguments));
    if (listens) {
        QCOMPARE(child.waitForListeningPath(), strPath);
        QLocalSocket socket;
        socket.connectToServer(strPath);
        QVERIFY(socket.waitForConnected(ZuTestTimeouts::kWaitMs));
        return;
    }
    QVERIFY(child.waitForExit());
    QCOMPARE(child.process().exitCode(), kExitUnreachable);
    QVERIFY2(child.errors().contains(QFile::encodeName(strPath)), child.errors().constData());
    const FileState after = stateOf(strPath);
    QVERIFY(after.bExists);
    QCOMPARE(after.nType, before.nType);
    QCOMPARE(after.nUid, before.nUid);
    QCOMPARE(after.nInode, before.nInode);
    if (occupant == Occupant::RegularFile || occupant == Occupant::Symlink) {
        QFile file(strPath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), baData);
    }
    if (occupant == Occupant::LiveSocket) {
        QLocalSocket socket;
        socket.connectToServer(strPath);
        QVERIFY(socket.waitForConnected(ZuTestTimeouts::kWaitMs));
        QVERIFY(live.waitForNewConnection(ZuTestTimeouts::kWaitMs));
    }
}

void TestToolCompanion::otherUser_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("answered");
    QTest::newRow("same user by default") << QStringList() << false;
    QTest::newRow("any local user") << QStringList{QStringLiteral("--any-local-user")} << true;
}

// A connection from user 65534 gets no handshake answer unless any local user is admitted.
void TestToolCompanion::otherUser()
{
    QFETCH(QStringList, options);
    QFETCH(bool, answered);
    if (::geteuid() != 0)
        QSKIP("a peer of another user needs root to start it (CI runs as root)");
    ZuChildProcess companion;
    QVERIFY(companion.start(
            ZuChildProcess::toolPath(),
            QStringList{QStringLiteral("companion"), QStringLiteral("--port"), QStringLiteral("0")}
                    + options));
    const quint16 nPort = companion.waitForListening();
    QVERIFY(nPort != 0);

    ZuChildProcess peer;
    QVERIFY(peer.start(QStringLiteral("python3"),
                       {QStringLiteral("-c"), QString::fromLatin1(kOtherUserSyn),
                        QString::number(kOtherUid), QString::number(nPort)}));
    QVERIFY(peer.waitForExit());
    QVERIFY2(peer.process().exitCode() == 0, peer.errors().constData());
    QCOMPARE(peer.output().contains("SYN-ACK"), answered);

    // The refusal is the companion's only reaction: it still serves its own user.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), nPort);
    QVERIFY(socket.waitForConnected(ZuTestTimeouts::kWaitMs));
    socket.write("SYN\n");
    QByteArray baReceived;
    ZU_TRY_VERIFY((baReceived += socket.readAll()).contains("SYN-ACK"), ZuTestTimeouts::kWaitMs);
}

// A connection that sends no line is closed after the default bound (10 s);
// one that sent its handshake stays open however long it is then quiet.
void TestToolCompanion::idleConnection()
{
    ZuChildProcess companion;
    QVERIFY(companion.start(
            ZuChildProcess::toolPath(),
            {QStringLiteral("companion"), QStringLiteral("--port"), QStringLiteral("0")}));
    const quint16 nPort = companion.waitForListening();
    QVERIFY(nPort != 0);

    QTcpSocket silent;
    QTcpSocket dripping;
    QTcpSocket host;
    for (QTcpSocket *pSocket : {&silent, &dripping, &host}) {
        pSocket->connectToHost(QHostAddress(QHostAddress::LocalHost), nPort);
        QVERIFY(pSocket->waitForConnected(ZuTestTimeouts::kWaitMs));
    }
    // Bytes that never make a line do not keep a connection open.
    dripping.write("S");
    host.write("SYN\n");
    QByteArray baReceived;
    ZU_TRY_VERIFY((baReceived += host.readAll()).contains("SYN-ACK"), ZuTestTimeouts::kWaitMs);
    ZU_TRY_COMPARE(silent.state(), QAbstractSocket::UnconnectedState, ZuTestTimeouts::kProcessMs);
    ZU_TRY_COMPARE(dripping.state(), QAbstractSocket::UnconnectedState, ZuTestTimeouts::kProcessMs);
    // The host, quiet since its handshake for as long as the others lasted, is still served.
    QCOMPARE(host.state(), QAbstractSocket::ConnectedState);
    host.write("0001#still here\n");
    ZU_TRY_VERIFY((baReceived += host.readAll()).contains("still here"), ZuTestTimeouts::kWaitMs);
    QByteArray baErrors;
    ZU_TRY_VERIFY2((baErrors += companion.errors()).contains("no line within 10000 ms"),
                   baErrors.constData(), ZuTestTimeouts::kWaitMs);
}

QTEST_GUILESS_MAIN(TestToolCompanion)
#include "tst_toolcompanion.moc"
