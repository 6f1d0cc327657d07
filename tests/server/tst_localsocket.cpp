// SPDX-License-Identifier: MIT
#include "ZuBlockingLocalClient.h"
#include "ZuLogCapture.h"
#include "ZuSocketClient.h"
#include "ZuSocketServer.h"
#include "ZuTestCompanion.h"
#include "ZuTestTransport.h"
#include "ZuTestWait.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

#include <sys/stat.h>
#include <unistd.h>

// What is proper to the local socket: where a name lives, who may use the
// file, and when a file already there is replaced.
namespace {

// An upper limit for a wait, not a pause: a wait ends as soon as its condition holds.
constexpr int kWaitMs = 10000;

// Sets an environment variable for one case, and puts it back after.
class ZuScopedEnv
{
public:
    // The old state is read in the initialisers, before the body changes the variable. A null
    // value unsets the variable, while an empty but not null one sets it to empty. Only the
    // pointer to the name is kept, so the name must outlive the object; a string literal does.
    ZuScopedEnv(const char *pName, const QByteArray &baValue)
        : m_pName(pName)
        , m_bHad(qEnvironmentVariableIsSet(pName))
        , m_baSaved(qgetenv(pName))
    {
        if (baValue.isNull())
            qunsetenv(pName);
        else
            qputenv(pName, baValue);
    }
    // Also runs when a failed QVERIFY returns early, so the next case does not inherit the
    // variable.
    ~ZuScopedEnv()
    {
        if (m_bHad)
            qputenv(m_pName, m_baSaved);
        else
            qunsetenv(m_pName);
    }

private:
    const char *m_pName;
    // Tells a variable that was unset from one that was set but empty, so that each is put back as
    // it was.
    bool m_bHad;
    QByteArray m_baSaved;
};

// Both the level and the whole text must match, so a message with a different path or severity
// does not count.
bool logged(const QString &strText)
{
    return ZuLogCapture::entries().contains(ZuLogCapture::Entry{QtInfoMsg, strText});
}

} // namespace

class TestLocalSocket : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before the first case, so messages are captured from the start.
    void initTestCase() { ZuLogCapture::install(); }
    void nameGivesThePath_data();
    void nameGivesThePath();
    void socketIsForItsUserOnly();
    void pathOfAnotherUserIsRefused();
    void fileAlreadyThere_data();
    void fileAlreadyThere();
    void closingRemovesTheSocket();
};

void TestLocalSocket::nameGivesThePath_data()
{
    QTest::addColumn<QString>("strName");
    QTest::addColumn<bool>("bRuntimeDir");
    QTest::addColumn<QString>("strWhere"); // runtime, temp, cwd or absolute

    QTest::newRow("bare name in the runtime folder")
            << QStringLiteral("zu-a") << true << QStringLiteral("runtime");
    QTest::newRow("bare name without a runtime folder")
            << QStringLiteral("zu-b") << false << QStringLiteral("temp");
    // Not a path to listen on: nameGivesThePath() puts the work folder in front, and the result is
    // both the name and the expected path.
    QTest::newRow("absolute path used as given")
            << QStringLiteral("/absolute") << true << QStringLiteral("absolute");
    QTest::newRow("relative path from the current folder")
            << QStringLiteral("sub/zu-c") << true << QStringLiteral("cwd");
}

void TestLocalSocket::nameGivesThePath()
{
    QFETCH(QString, strName);
    QFETCH(bool, bRuntimeDir);
    QFETCH(QString, strWhere);

    // Both folders sit directly under /tmp, which keeps the paths short. A local socket's path has
    // to fit into its address structure, 108 bytes on Linux.
    QTemporaryDir runtime(QStringLiteral("/tmp/zu-runtime-XXXXXX"));
    QTemporaryDir work(QStringLiteral("/tmp/zu-work-XXXXXX"));
    QVERIFY(runtime.isValid() && work.isValid());
    // Needed by the relative name "sub/zu-c", whose folder must exist before a socket can be made
    // in it.
    QVERIFY(QDir(work.path()).mkdir(QStringLiteral("sub")));
    const QString strSaved = QDir::currentPath();
    QVERIFY(QDir::setCurrent(work.path()));
    // The null array in the other branch unsets the variable, which is how the case without a
    // runtime folder comes about.
    ZuScopedEnv env("XDG_RUNTIME_DIR",
                    bRuntimeDir ? QFile::encodeName(runtime.path()) : QByteArray());

    QString strExpected;
    if (strWhere == QLatin1String("runtime"))
        strExpected = runtime.path() + QLatin1Char('/') + strName;
    else if (strWhere == QLatin1String("temp"))
        strExpected = QDir::cleanPath(QDir::tempPath()) + QLatin1Char('/') + strName;
    else if (strWhere == QLatin1String("cwd"))
        strExpected = work.path() + QLatin1Char('/') + strName;
    else
        strName = strExpected = work.path() + strName;

    // The server and both clients find the same file by the same name.
    ZuSocketServer server;
    // The result is kept and checked only after the folder is put back. A failed check returns at
    // once and would otherwise leave the whole process in a folder that is about to be deleted.
    const bool bListening = server.listen(strName);
    QDir::setCurrent(strSaved);
    QVERIFY2(bListening, qPrintable(server.errorString()));
    QCOMPARE(server.serverName(), strName);
    QCOMPARE(server.fullServerName(), strExpected);
    QVERIFY(QFileInfo::exists(strExpected));
    server.request(0, QStringLiteral("unused")); // no client yet: nothing happens
    // The server is still listening, but without its file the name is free for the companion to
    // listen on below.
    QFile::remove(strExpected);

    // A relative name depends on the current folder at the moment of the call, so the folder is
    // set again for both clients and put back right after their connectToServer().
    QVERIFY(QDir::setCurrent(work.path()));
    ZuTestCompanion companion;
    QVERIFY(companion.listenLocal(strExpected));
    companion.setAnswerSyn(true);
    ZuSocketClient client;
    QSignalSpy spyConnected(&client, SIGNAL(sgConnected()));
    client.connectToServer(strName);
    ZuBlockingLocalClient blocking;
    blocking.connectToServer(strName);
    QDir::setCurrent(strSaved);
    QVERIFY(spyConnected.wait(kWaitMs));
    QVERIFY(blocking.waitForConnected(kWaitMs));
    // One connection from each client: both found the companion under the name the server was
    // given.
    ZU_TRY_COMPARE(companion.connectionCount(), 2, kWaitMs);
}

void TestLocalSocket::socketIsForItsUserOnly()
{
    ZuSocketServer server;
    const QString strPath = ZuTestTransport::freshPath();
    QVERIFY2(server.listen(strPath), qPrintable(server.errorString()));
    struct stat info {
    };
    // lstat() looks at the entry itself and does not follow a symbolic link, so the checks below
    // are about the socket file.
    QCOMPARE(::lstat(QFile::encodeName(strPath).constData(), &info), 0);
    QVERIFY(S_ISSOCK(info.st_mode));
    QCOMPARE(info.st_uid, ::geteuid());
    // Neither the group nor others may connect.
    QCOMPARE(info.st_mode & mode_t(S_IRWXG | S_IRWXO), mode_t(0));
    // The user needs write permission to connect on Linux, so the mode must not be closed to
    // everyone.
    QVERIFY(info.st_mode & S_IRUSR && info.st_mode & S_IWUSR);
}

void TestLocalSocket::pathOfAnotherUserIsRefused()
{
    // QSKIP returns from the function, so nothing below runs without the right to change the
    // owner.
    if (::geteuid() != 0)
        QSKIP("giving a file to another user takes root");
    // A stale socket file, as another user's crashed host would leave it.
    const QString strForeign = ZuTestTransport::staleSocket();
    const QByteArray baForeign = QFile::encodeName(strForeign);
    QCOMPARE(::chown(baForeign.constData(), 65534, 65534), 0);

    ZuSocketServer server;
    // Root could remove the file, yet the server refuses because of its owner alone.
    QVERIFY(!server.listen(strForeign));
    QVERIFY2(server.errorString().contains(QStringLiteral("belongs to user 65534")),
             qPrintable(server.errorString()));
    // After a failed listen() the server names no path, so a caller cannot take it for listening.
    QCOMPARE(server.fullServerName(), QString());
    struct stat info {
    };
    QCOMPARE(::lstat(baForeign.constData(), &info), 0); // left where it was
    // A file that had been removed and made anew would belong to root, so the owner shows that
    // this is still the old one.
    QCOMPARE(info.st_uid, uid_t(65534));
}

void TestLocalSocket::fileAlreadyThere_data()
{
    QTest::addColumn<QString>("strFile");
    QTest::addColumn<bool>("bListens");
    // "%1" is filled with the path of the run, which is not known yet when the rows are built.
    QTest::addColumn<QString>("strText"); // the log line or the error

    QTest::newRow("stale socket of this user is replaced")
            << QStringLiteral("stale") << true << QStringLiteral("Stale local socket %1 removed");
    QTest::newRow("socket another server listens on is kept")
            << QStringLiteral("live") << false
            << QStringLiteral("Cannot listen on %1: another server listens there");
    QTest::newRow("file that is not a socket is kept")
            << QStringLiteral("plain") << false
            << QStringLiteral("Cannot listen on %1: a file that is not a socket is there");
}

void TestLocalSocket::fileAlreadyThere()
{
    QFETCH(QString, strFile);
    QFETCH(bool, bListens);
    QFETCH(QString, strText);

    QString strPath = ZuTestTransport::freshPath();
    // Declared outside the branch so that it still listens when the server tries the path and when
    // the probe connects at the end.
    QLocalServer live;
    if (strFile == QLatin1String("stale")) {
        strPath = ZuTestTransport::staleSocket();
    } else if (strFile == QLatin1String("live")) {
        QVERIFY(live.listen(strPath));
    } else {
        // The file is closed at the end of the branch, which writes "data" out before the server
        // looks at the path.
        QFile file(strPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("data");
    }
    QVERIFY(QFileInfo::exists(strPath));

    ZuSocketServer server;
    QCOMPARE(server.listen(strPath), bListens);
    if (!bListens) {
        QCOMPARE(server.errorString(), strText.arg(strPath));
        QCOMPARE(server.fullServerName(), QString());
    } else {
        // Replacing a file is not silent: the log must name the path that was removed.
        QVERIFY(logged(strText.arg(strPath)));
        QCOMPARE(server.fullServerName(), strPath);
    }

    if (strFile == QLatin1String("live")) {
        // The other server still has its socket and its companions.
        QLocalSocket probe;
        // Reaches the first server's socket only if the refused listen() left the file in place.
        probe.connectToServer(strPath);
        QVERIFY(probe.waitForConnected(kWaitMs));
    } else if (strFile == QLatin1String("plain")) {
        QFile file(strPath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Unchanged content shows that the file was neither removed nor emptied.
        QCOMPARE(file.readAll(), QByteArray("data"));
    } else {
        // The new socket answers: a companion gets the handshake line.
        QSignalSpy spyClients(&server, SIGNAL(sgClientsChanged(int)));
        ZuTestCompanion companion;
        QCOMPARE(companion.connectToLocal(strPath), 0);
        // This companion was not told to answer "SYN", so the list stays at that one line and no
        // "ACK" follows.
        ZU_TRY_COMPARE(companion.lines(), QList<QByteArray>{"SYN"}, kWaitMs);
    }
}

void TestLocalSocket::closingRemovesTheSocket()
{
    const QString strPath = ZuTestTransport::freshPath();
    {
        // The inner scope ends the server's life; no close is called, so removing the file is up
        // to its destructor.
        ZuSocketServer server;
        QVERIFY(server.listen(strPath));
        QVERIFY(QFileInfo::exists(strPath));
        // Listening twice on the same server is refused, and says so.
        QVERIFY(!server.listen(strPath));
        QVERIFY2(server.errorString().contains(QStringLiteral("Already listening")),
                 qPrintable(server.errorString()));
    }
    // The second, refused listen() must not make the server forget the file it owns from the
    // first.
    QVERIFY(!QFileInfo::exists(strPath));
}

QTEST_GUILESS_MAIN(TestLocalSocket)
#include "tst_localsocket.moc"
