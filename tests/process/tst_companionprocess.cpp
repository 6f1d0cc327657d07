// SPDX-License-Identifier: MIT
#include "ZuTestShard.h"
#include "ZuTestTimeouts.h"
#include "ZuTestWait.h"

#include <ZuCompanionProcess.h>
#include <ZuReply.h>
#include <ZuSocketClient.h>
#include <ZuSocketServer.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

#include <functional>
#include <memory>

#if defined(Q_OS_LINUX)
#  include <csignal>
#  include <sys/prctl.h>
#  include <sys/wait.h>
#endif

using namespace ZuTestTimeouts;

// With these declarations the enums fit into a QVariant, which the data columns and the arguments
// recorded by a signal spy both need.
Q_DECLARE_METATYPE(ZuCompanionProcess::Meeting)
Q_DECLARE_METATYPE(ZuCompanionProcess::Failure)
Q_DECLARE_METATYPE(ZuCompanionProcess::Transport)

namespace {

// The interpreter's path comes from the build, so the tests do not depend on the search path.
const QString kPython = QStringLiteral(ZU_PYTHON_PATH);

// Calls start() itself, so meeting, transport, environment and time limits have to be set on the
// companion before this.
void startChild(ZuCompanionProcess &companion, const QString &strMode)
{
    companion.setProgram(kPython);
    // The script takes its mode first and the directory of the Python companion library's files
    // second; the mode decides how the child behaves.
    companion.setArguments(
            {QStringLiteral(ZU_TEST_CHILD), strMode, QStringLiteral(ZU_COMPANION_DIR)});
    companion.start();
}

// Sends strText over the companion's channel and returns the answer's text
// (the JSON as it came); empty when none came in time.
QString ask(ZuCompanionProcess &companion, const QString &strText)
{
    // The meeting decides which end this process holds. A client gets a handle for its request,
    // while a server addresses the companion by its client index. Both branches run the event loop
    // while they wait and take the first answer, so ask one thing at a time.
    if (companion.meeting() == ZuCompanionProcess::CompanionListens) {
        ZuSocketClient *pClient = companion.client();
        // The spy stands before the request goes out, so an early answer is recorded too.
        QSignalSpy spyResponse(pClient, &ZuSocketClient::sgResponse);
        const short nRequest = pClient->request(strText);
        // A negative handle is a refused request; waiting for its answer would use up the whole
        // time.
        if (nRequest < 0 || !spyResponse.wait(kWaitMs))
            return QString();
        // The signal's second argument carries the answer; the first one tells which request or
        // client it belongs to.
        const QVariant value = spyResponse.constFirst().at(1);
        // The client hands over parsed JSON, so it is written out again in compact form. That lets
        // tests compare whole texts such as {"echo":"late"}.
        return QString::fromUtf8(QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact));
    }
    ZuSocketServer *pServer = companion.server();
    QSignalSpy spyResponse(pServer, &ZuSocketServer::sgResponse);
    pServer->request(companion.clientIndex(), strText);
    if (!spyResponse.wait(kWaitMs))
        return QString();
    return spyResponse.constFirst().at(1).toString();
}

#if defined(Q_OS_LINUX)
// Whether process nPid has ended: gone, or a zombie its parent has not reaped.
bool hasEnded(qint64 nPid)
{
    // A missing file means the process is gone and its parent has reaped it.
    QFile file(QStringLiteral("/proc/%1/stat").arg(nPid));
    if (!file.open(QIODevice::ReadOnly))
        return true;
    const QByteArray baStat = file.readAll();
    // The program's name stands in parentheses and may hold spaces or a parenthesis itself, so the
    // last one is sought. In "42 (python3) Z 1" it is at index 11, and the state letter at 13.
    const int nClose = baStat.lastIndexOf(')');
    // Text without a closing parenthesis gives -1 and counts as still running.
    return nClose > 0 && baStat.mid(nClose + 2, 1) == "Z";
}
#endif

// Stops a ready companion and says what was wrong with the stop: no
// sgStopped, a failure, a child or socket file left behind; empty when none.
QString stopProblem(ZuCompanionProcess &companion)
{
    // Read first, because the companion reports 0 once it has stopped.
    const qint64 nPid = companion.processId();
    QSignalSpy spyStopped(&companion, &ZuCompanionProcess::sgStopped);
    QSignalSpy spyFailure(&companion, &ZuCompanionProcess::sgFailure);
    companion.stop();
    // wait() counts signals that arrive while it runs, so the stop has to finish from the event
    // loop and not inside stop().
    if (!spyStopped.wait(kProcessMs))
        return QStringLiteral("no sgStopped");
    // A stop that was asked for is no failure, so the text of the first one reported is returned
    // as the problem.
    if (!spyFailure.isEmpty())
        return spyFailure.constFirst().at(1).toString();
    if (companion.processId() != 0)
        return QStringLiteral("a process id after the stop");
    // The path is empty over TCP, where there is no file to look for.
    if (!companion.socketPath().isEmpty() && QFile::exists(companion.socketPath()))
        return QStringLiteral("the socket file is left behind");
#if defined(Q_OS_LINUX)
    // Outside Linux there is no /proc to ask, so the child's end is not checked there.
    if (!hasEnded(nPid))
        return QStringLiteral("the child runs on");
#else
    Q_UNUSED(nPid);
#endif
    return QString();
}

// One row per transport, for a body that is the same on both.
void addTransportRows()
{
    // Tests that use this need exactly this one column, under the name they fetch.
    QTest::addColumn<ZuCompanionProcess::Transport>("nTransport");
    QTest::newRow("local socket") << ZuCompanionProcess::LocalSocket;
    QTest::newRow("TCP") << ZuCompanionProcess::Tcp;
}

// The lines logged under the supervisor's tag, from any thread.
class CompanionLog
{
public:
    // One instance at a time: the earlier handler is kept in a static, and a second instance would
    // store handle() itself there and then call it without end.
    CompanionLog() { s_previous = qInstallMessageHandler(&CompanionLog::handle); }
    ~CompanionLog() { qInstallMessageHandler(s_previous); }
    QStringList lines() const
    {
        // Returns a copy made under the lock, so the caller can walk through it while other
        // threads go on logging.
        QMutexLocker locker(&s_mutex);
        return s_listLines;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &strText)
    {
        // The category may be null for a message logged without one. Lines under the tag end here
        // and are not printed, while the rest go on to the earlier handler, so QtTest still sees
        // them.
        if (context.category && qstrcmp(context.category, "ZUSOCKET.COMPANION") == 0) {
            QMutexLocker locker(&s_mutex);
            s_listLines.append(strText);
            return;
        }
        if (s_previous)
            s_previous(type, context, strText);
    }

    // Static because Qt takes a plain function as its message handler, which has no object to keep
    // its state in.
    static QtMessageHandler s_previous;
    static QMutex s_mutex;
    static QStringList s_listLines;
};

QtMessageHandler CompanionLog::s_previous = nullptr;
QMutex CompanionLog::s_mutex;
QStringList CompanionLog::s_listLines;

} // namespace

// Nearly every test follows one path: set the companion up, place spies, start it, wait for
// sgReady or sgStopped, talk through ask(), and stop. The child is a real program, or a script
// whose mode makes it misbehave in one way. Settings come before start(), and the spies too, since
// signals sent before a spy exists are lost. Tests that look at processes through /proc, or rely
// on knowing the peer's process, run on Linux and skip elsewhere.
class TestCompanionProcess : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Every function and row runs in one of the program's shards (SHARDS in
    // CMakeLists.txt), so that ctest runs them side by side.
    void init() { ZU_TEST_SHARD(); }
    void initTestCase();
    void meets_data();
    void meets();
    void defaultMeeting_data();
    void defaultMeeting();
    void channelsBeforeStart_data();
    void channelsBeforeStart();
    void admittedBeforeAccept_data();
    void admittedBeforeAccept();
    void didNotStart();
    void exitsAtOnce();
    void startTimeout_data();
    void startTimeout();
    void crashAfterAnswer();
    void strangerRefused_data();
    void strangerRefused();
    void strangerRefusedAfterStop();
    void hostKilled();
    void errorFlood();
    void errorLogEscapedAndBounded();
    void stopEndsStubbornChild();
    void stopWhenChildLeaves_data();
    void stopWhenChildLeaves();
    void foreignEndpointRefused_data();
    void foreignEndpointRefused();
    void foreignListenerTakesPath();
    void stopEndsGrandchild_data();
    void stopEndsGrandchild();
};

void TestCompanionProcess::initTestCase()
{
    // A signal spy can record an argument of this type once it is registered by name.
    qRegisterMetaType<ZuCompanionProcess::Failure>();
}

void TestCompanionProcess::meets_data()
{
    QTest::addColumn<ZuCompanionProcess::Meeting>("nMeeting");
    QTest::addColumn<ZuCompanionProcess::Transport>("nTransport");
    QTest::addColumn<QString>("strProgram");
    QTest::addColumn<QStringList>("listArguments");
    // The same companion program serves in both meetings: it learns from its host whether to
    // listen or to connect, so the arguments do not differ.
    const QStringList listPython{QStringLiteral(ZU_PYTHON_COMPANION)};
    const QStringList listTool{QStringLiteral("companion")};
    const auto host = ZuCompanionProcess::HostListens;
    const auto child = ZuCompanionProcess::CompanionListens;
    const auto local = ZuCompanionProcess::LocalSocket;
    const auto tcp = ZuCompanionProcess::Tcp;
    QTest::newRow("host listens, local socket, Python") << host << local << kPython << listPython;
    QTest::newRow("host listens, TCP, Python") << host << tcp << kPython << listPython;
    QTest::newRow("companion listens, local socket, Python")
            << child << local << kPython << listPython;
    QTest::newRow("companion listens, TCP, Python") << child << tcp << kPython << listPython;
    QTest::newRow("host listens, TCP, zusocket companion")
            << host << tcp << QStringLiteral(ZU_TOOL_PATH) << listTool;
    QTest::newRow("companion listens, TCP, zusocket companion")
            << child << tcp << QStringLiteral(ZU_TOOL_PATH) << listTool;
    // A shell that waits for the companion: the peer and the listener are the child's child.
    const QStringList listShell{QStringLiteral("-c"), QStringLiteral("\"$0\" \"$1\"; exit 0"),
                                kPython, QStringLiteral(ZU_PYTHON_COMPANION)};
    // With -c the shell takes the words after its script as $0 and $1, here the interpreter and
    // the companion's file. The closing "exit 0" gives the shell something left to do, so it stays
    // as the parent; a shell may otherwise replace itself with its last command.
    const QString strShell = QStringLiteral("/bin/sh");
    QTest::newRow("host listens, local socket, Python under a shell")
            << host << local << strShell << listShell;
    QTest::newRow("host listens, TCP, Python under a shell")
            << host << tcp << strShell << listShell;
    QTest::newRow("companion listens, TCP, Python under a shell")
            << child << tcp << strShell << listShell;
}

void TestCompanionProcess::meets()
{
    QFETCH(ZuCompanionProcess::Meeting, nMeeting);
    QFETCH(ZuCompanionProcess::Transport, nTransport);
    QFETCH(QString, strProgram);
    QFETCH(QStringList, listArguments);

    ZuCompanionProcess companion;
    companion.setTransport(nTransport);
    // Spies come before start(), so that a signal sent early is still counted.
    QSignalSpy spyReady(&companion, &ZuCompanionProcess::sgReady);
    QSignalSpy spyFailure(&companion, &ZuCompanionProcess::sgFailure);
    companion.setMeeting(nMeeting);
    companion.setProgram(strProgram);
    companion.setArguments(listArguments);
    companion.start();
    QVERIFY(spyReady.wait(kProcessMs));
    QVERIFY(companion.isReady());
    // Exactly one kind of endpoint is set: a port over TCP, a path over the local socket.
    QCOMPARE(companion.port() != 0, nTransport == ZuCompanionProcess::Tcp);
    QCOMPARE(companion.socketPath().isEmpty(), nTransport == ZuCompanionProcess::Tcp);
    // Looks for the word and not for a whole text, because the programs may wrap their echo
    // differently, and ask() returns JSON in one meeting and plain text in the other.
    QVERIFY(ask(companion, QStringLiteral("hello")).contains(QLatin1String("hello")));

    // Checked before the stop, so that a failure during the run is not taken for one of the stop.
    QCOMPARE(spyFailure.count(), 0);
    const QString strProblem = stopProblem(companion);
    QVERIFY2(strProblem.isEmpty(), qPrintable(strProblem));
}

void TestCompanionProcess::defaultMeeting_data()
{
    QTest::addColumn<ZuCompanionProcess::Transport>("nTransport");
    QTest::addColumn<QString>("strProgram");
    QTest::addColumn<QStringList>("listArguments");
    struct Companion {
        const char *pName;
        QString strProgram;
        QStringList listArguments;
    };
    // Three companions on two transports give six rows, and eight when Node is found.
    QList<Companion> listCompanions{
            {"Python", kPython, {QStringLiteral(ZU_PYTHON_COMPANION)}},
            {"C", QStringLiteral(ZU_C_COMPANION), {}},
            {"zusocket companion", QStringLiteral(ZU_TOOL_PATH), {QStringLiteral("companion")}}};
    // Node may be missing from a machine, in which case its rows are left out and nothing fails.
    const QString strNode = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (!strNode.isEmpty())
        listCompanions.append({"Node", strNode, {QStringLiteral(ZU_NODE_COMPANION)}});
    for (const Companion &companion : qAsConst(listCompanions)) {
        QTest::addRow("%s, local socket", companion.pName)
                << ZuCompanionProcess::LocalSocket << companion.strProgram
                << companion.listArguments;
        QTest::addRow("%s, TCP", companion.pName)
                << ZuCompanionProcess::Tcp << companion.strProgram << companion.listArguments;
    }
}

// A host that sets only the program and the transport gets the request
// client, with its handles, futures and sgResponse, against every companion.
void TestCompanionProcess::defaultMeeting()
{
    QFETCH(ZuCompanionProcess::Transport, nTransport);
    QFETCH(QString, strProgram);
    QFETCH(QStringList, listArguments);

    ZuCompanionProcess companion;
    // The default is checked here because the rest of the test relies on it: client() is the
    // channel in use only when the companion listens.
    QCOMPARE(companion.meeting(), ZuCompanionProcess::CompanionListens);
    companion.setTransport(nTransport);
    companion.setProgram(strProgram);
    companion.setArguments(listArguments);
    QSignalSpy spyFailure(&companion, &ZuCompanionProcess::sgFailure);
    // The client exists before start(), so a spy can already be attached to it.
    QSignalSpy spyResponse(companion.client(), &ZuSocketClient::sgResponse);
    std::unique_ptr<ZuReply> pReply;
    QFuture<QVariant> future;
    // Both requests are sent from the slot for sgReady, the moment from which the channel accepts
    // them; channelsBeforeStart() shows the refusal of an earlier one.
    connect(&companion, &ZuCompanionProcess::sgReady, this, [&] {
        pReply.reset(companion.client()->send(QStringLiteral("hello")));
        future = companion.client()->sendFuture(QStringLiteral("again"));
    });
    companion.start();
    // The reply stays null until the slot has run, so that is tested first.
    ZU_TRY_VERIFY(pReply && pReply->isFinished(), kProcessMs);
    QVERIFY2(!pReply->isFailed(), qPrintable(pReply->failureText()));
    QVERIFY(QJsonDocument::fromVariant(pReply->value()).toJson().contains("hello"));
    ZU_TRY_VERIFY(future.isFinished(), kProcessMs);
    // result() would block on a future that is not finished, hence the wait before it.
    QVERIFY(QJsonDocument::fromVariant(future.result()).toJson().contains("again"));
    // The two answers reach sgResponse as well as the reply and the future: one signal for each
    // request, so two.
    ZU_TRY_COMPARE(spyResponse.count(), 2, kProcessMs);

    QCOMPARE(spyFailure.count(), 0);
    const QString strProblem = stopProblem(companion);
    QVERIFY2(strProblem.isEmpty(), qPrintable(strProblem));
}

void TestCompanionProcess::channelsBeforeStart_data()
{
    QTest::addColumn<ZuCompanionProcess::Meeting>("nMeeting");
    QTest::newRow("companion listens") << ZuCompanionProcess::CompanionListens;
    QTest::newRow("host listens") << ZuCompanionProcess::HostListens;
}

// Both channels exist before start(), so that a host connects its slots
// first; the one the meeting leaves unused refuses clearly.
void TestCompanionProcess::channelsBeforeStart()
{
    QFETCH(ZuCompanionProcess::Meeting, nMeeting);
    // Which of the two channels this row uses; the expectations below turn on it.
    const bool bClient = nMeeting == ZuCompanionProcess::CompanionListens;
    ZuCompanionProcess companion;
    companion.setMeeting(nMeeting);
    // Kept in order to show further down that start() does not replace the objects, which would
    // silently cut off slots connected before it.
    ZuSocketClient *const pClient = companion.client();
    ZuSocketServer *const pServer = companion.server();
    QVERIFY(pClient && pServer);

    // Too early: refused at once, and the text says when to send.
    const std::unique_ptr<ZuReply> pEarly(pClient->send(QStringLiteral("early")));
    // Finished without an event loop having run, so the refusal is made inside send().
    QVERIFY(pEarly->isFinished());
    // The text depends on the meeting: a client that will be used is told to wait for sgReady, and
    // one that will not is told which setting would make it the channel.
    QCOMPARE(pEarly->failure(), ZuSocketClient::RequestRefused);
    QVERIFY2(
            pEarly->failureText().contains(bClient ? QLatin1String("sgReady")
                                                   : QLatin1String("setMeeting(CompanionListens)")),
            qPrintable(pEarly->failureText()));

    // Spies on both channels, so that the unused one can be shown to stay silent.
    QSignalSpy spyClientUp(pClient, &ZuSocketClient::sgConnected);
    QSignalSpy spyClientResponse(pClient, &ZuSocketClient::sgResponse);
    QSignalSpy spyServerClients(pServer, &ZuSocketServer::sgClientsChanged);
    QSignalSpy spyServerResponse(pServer, &ZuSocketServer::sgResponse);
    QSignalSpy spyReady(&companion, &ZuCompanionProcess::sgReady);
    companion.setProgram(kPython);
    companion.setArguments({QStringLiteral(ZU_PYTHON_COMPANION)});
    companion.start();
    QVERIFY(spyReady.wait(kProcessMs));
    // The same objects as before start(), so the spies above are still attached to the right ones.
    QCOMPARE(companion.client(), pClient);
    QCOMPARE(companion.server(), pServer);
    QVERIFY(ask(companion, QStringLiteral("hi")).contains(QLatin1String("hi")));
    // In the row with a listening companion the client reports one connection and one answer, and
    // the server nothing; in the other row it is the reverse.
    QCOMPARE(spyClientUp.count(), bClient ? 1 : 0);
    QCOMPARE(spyClientResponse.count(), bClient ? 1 : 0);
    // Asks for at least one change and not an exact number, unlike the client's count.
    QCOMPARE(spyServerClients.isEmpty(), bClient);
    QCOMPARE(spyServerResponse.count(), bClient ? 0 : 1);
    // The unused one: a server that does not listen, or a client that refuses.
    if (bClient) {
        // Port 0 and an empty name are what a server reports while it does not listen.
        QCOMPARE(pServer->serverPort(), quint16(0));
        QVERIFY(pServer->fullServerName().isEmpty());
    } else {
        // Refused even now that the companion is ready, since this meeting runs over the server.
        const std::unique_ptr<ZuReply> pUnused(pClient->send(QStringLiteral("unused")));
        QCOMPARE(pUnused->failure(), ZuSocketClient::RequestRefused);
        QVERIFY(pUnused->failureText().contains(QLatin1String("setMeeting(CompanionListens)")));
    }
}

void TestCompanionProcess::admittedBeforeAccept_data()
{
    addTransportRows();
}

// The host's connection is vetted while it still waits in the child's accept
// queue, where it belongs to no process yet: the listener holding it counts.
void TestCompanionProcess::admittedBeforeAccept()
{
    QFETCH(ZuCompanionProcess::Transport, nTransport);
    ZuCompanionProcess companion;
    QSignalSpy spyReady(&companion, &ZuCompanionProcess::sgReady);
    QSignalSpy spyFailure(&companion, &ZuCompanionProcess::sgFailure);
    companion.setTransport(nTransport);
    // The meeting is left at its default, in which the child listens and the host connects to it.
    startChild(companion, QStringLiteral("slowaccept"));
    QVERIFY(spyReady.wait(kProcessMs));
    QCOMPARE(spyFailure.count(), 0);
    // The answer shows that the admitted connection was the child's own and became usable once
    // accepted.
    QCOMPARE(ask(companion, QStringLiteral("late")), QStringLiteral("{\"echo\":\"late\"}"));
}

void TestCompanionProcess::didNotStart()
{
    ZuCompanionProcess companion;
    QSignalSpy spyFailure(&companion, &ZuCompanionProcess::sgFailure);
    QSignalSpy spyStopped(&companion, &ZuCompanionProcess::sgStopped);
    // A path that does not exist, so that the start itself fails and no child ever runs.
    companion.setProgram(QStringLiteral("/nonexistent/zu-companion"));
    companion.start();
    // Polls the count and does not call wait(), so the test also holds if the signal comes while
    // start() is still running. By the time sgStopped is seen, the failure has to be recorded as
    // well.
    ZU_TRY_COMPARE(spyStopped.count(), 1, kProcessMs);
    QCOMPARE(spyFailure.count(), 1);
    QCOMPARE(spyFailure.constFirst().at(0).value<ZuCompanionProcess::Failure>(),
             ZuCompanionProcess::DidNotStart);
    // The text names the program, so that a host's user can see which path was wrong.
    QVERIFY(spyFailure.constFirst().at(1).toString().contains(QLatin1String("zu-companion")));
    QVERIFY(!companion.isRunning());
}

void TestCompanionProcess::exitsAtOnce()
{
    ZuCompanionProcess companion;
    QSignalSpy spyStopped(&companion, &ZuCompanionProcess::sgStopped);
    QList<qint64> listExits;
    QList<ZuCompanionProcess::Failure> listFailures;
    // Started before the first run; the gaps between recorded times are what counts, not the times
    // themselves.
    QElapsedTimer clock;
    clock.start();
    connect(&companion, &ZuCompanionProcess::sgFailure, this,
            [&](ZuCompanionProcess::Failure nFailure, const QString &strText) {
                listFailures.append(nFailure);
                // RestartLimitReached is no end of a run, so it gets no time. Four runs give four
                // times and three gaps.
                if (nFailure == ZuCompanionProcess::ExitedWithCode) {
                    listExits.append(clock.elapsed());
                    // A failed check here leaves the lambda alone; QtTest still marks the test as
                    // failed.
                    QVERIFY(strText.contains(QLatin1String("code 3")));
                }
            });
    // The first number is how many restarts are allowed, so the child runs four times in all.
    companion.setRestartPolicy(3, 60);
    startChild(companion, QStringLiteral("exit"));
    QVERIFY(spyStopped.wait(kProcessMs));

    // The first run and three restarts, then the limit.
    const QList<ZuCompanionProcess::Failure> listExpected{
            ZuCompanionProcess::ExitedWithCode, ZuCompanionProcess::ExitedWithCode,
            ZuCompanionProcess::ExitedWithCode, ZuCompanionProcess::ExitedWithCode,
            ZuCompanionProcess::RestartLimitReached};
    // Compared before the gaps, because this proves that there are four exits. With fewer, the
    // loop below would check less than it seems to.
    QCOMPARE(listFailures, listExpected);
    // Each restart waits at least its delay: 100, 200, 400 ms.
    for (int n = 1; n < listExits.size(); ++n)
        QVERIFY2(listExits.at(n) - listExits.at(n - 1) >= 100 << (n - 1),
                 qPrintable(QStringLiteral("restart %1 after %2 ms")
                                    .arg(n)
                                    .arg(listExits.at(n) - listExits.at(n - 1))));
    // After the limit nothing is left running and no old process id remains.
    QVERIFY(!companion.isRunning());
    QCOMPARE(companion.processId(), qint64(0));
}

void TestCompanionProcess::startTimeout_data()
{
    QTest::addColumn<ZuCompanionProcess::Meeting>("nMeeting");
    // The two meetings hang in different places: a listening host waits for a connection, a
    // connecting one for the child to name its endpoint. The one time limit covers both.
    QTest::newRow("never connects") << ZuCompanionProcess::HostListens;
    QTest::newRow("never announces") << ZuCompanionProcess::CompanionListens;
}

void TestCompanionProcess::startTimeout()
{
    QFETCH(ZuCompanionProcess::Meeting, nMeeting);
    ZuCompanionProcess companion;
    QSignalSpy spyFailure(&companion, &ZuCompanionProcess::sgFailure);
    QSignalSpy spyStopped(&companion, &ZuCompanionProcess::sgStopped);
    QSignalSpy spyReady(&companion, &ZuCompanionProcess::sgReady);
    companion.setMeeting(nMeeting);
    // Far shorter than the wait for sgStopped below, so the limit and not the test's own patience
    // ends the run.
    companion.setStartTimeout(1000);
    startChild(companion, QStringLiteral("silent"));
    // The id is taken while the child runs, because it is back at 0 after the stop.
    ZU_TRY_VERIFY(companion.processId() != 0, kProcessMs);
    const qint64 nPid = companion.processId();
    QVERIFY(spyStopped.wait(kProcessMs));
    // No restart policy is set here, so the first failure is also the last.
    QCOMPARE(spyFailure.count(), 1);
    QCOMPARE(spyFailure.constFirst().at(0).value<ZuCompanionProcess::Failure>(),
             ZuCompanionProcess::StartTimeout);
    QCOMPARE(spyReady.count(), 0);
#if defined(Q_OS_LINUX)
    // Giving up on a child includes ending it; a silent one would otherwise stay behind.
    QVERIFY(hasEnded(nPid));
#else
    Q_UNUSED(nPid);
#endif
}

void TestCompanionProcess::crashAfterAnswer()
{
    ZuCompanionProcess companion;
    QSignalSpy spyReady(&companion, &ZuCompanionProcess::sgReady);
    QSignalSpy spyLost(&companion, &ZuCompanionProcess::sgChannelLost);
    QSignalSpy spyFailure(&companion, &ZuCompanionProcess::sgFailure);
    companion.setMeeting(ZuCompanionProcess::CompanionListens);
    // Without a restart allowed, the crash would end in sgStopped and the second sgReady would not
    // come.
    companion.setRestartPolicy(3, 60);
    startChild(companion, QStringLiteral("crash"));
    QVERIFY(spyReady.wait(kProcessMs));
    ZuSocketClient *pClient = companion.client();
    // An answered request proves that the first run was in full use before it crashed.
    QCOMPARE(ask(companion, QStringLiteral("first")), QStringLiteral("{\"echo\":\"first\"}"));
    // Remembered so that the second sgReady can be shown to come from a new process.
    const qint64 nFirstPid = companion.processId();

    // The count and not wait() is watched, so it does not matter whether the restart is already
    // over when this line is reached.
    ZU_TRY_COMPARE(spyReady.count(), 2, kProcessMs);
    QVERIFY(spyLost.count() >= 1);
    QCOMPARE(spyFailure.constFirst().at(0).value<ZuCompanionProcess::Failure>(),
             ZuCompanionProcess::Crashed);
    // A new process behind the same client object: a host keeps its pointer and its connected
    // slots across a restart.
    QVERIFY(companion.processId() != nFirstPid);
    QCOMPARE(companion.client(), pClient);
    QCOMPARE(ask(companion, QStringLiteral("second")), QStringLiteral("{\"echo\":\"second\"}"));
}

void TestCompanionProcess::strangerRefused_data()
{
    addTransportRows();
}

void TestCompanionProcess::strangerRefused()
{
#if !defined(Q_OS_LINUX)
    QSKIP("the peer's process is known on Linux only");
#else
    QFETCH(ZuCompanionProcess::Transport, nTransport);
    ZuCompanionProcess companion;
    QSignalSpy spyReady(&companion, &ZuCompanionProcess::sgReady);
    // The host listens in this test, so a stranger can reach its endpoint before the child does.
    companion.setMeeting(ZuCompanionProcess::HostListens);
    companion.setTransport(nTransport);
    // This child connects once the file exists, so the stranger is first; the
    // file's name also shows that the extra environment reaches the child.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString strGo = dir.filePath(QStringLiteral("go"));
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("ZU_TEST_GO"), strGo);
    companion.setEnvironment(environment);
    startChild(companion, QStringLiteral("late"));
    // The host's endpoint is known as soon as start() returns, although the child has not
    // connected yet.
    const QString strWhere = nTransport == ZuCompanionProcess::Tcp
            ? QString::number(companion.port())
            : companion.socketPath();
    QVERIFY(strWhere != QLatin1String("0") && !strWhere.isEmpty());

    // Another process of the same user, not descended from the child.
    QProcess stranger;
    // The script tells the transports apart by its argument: digits alone are a port, anything
    // else is a socket path. It prints "connected" and then "closed" when the stream ends without
    // a byte, or "served" when something arrives.
    stranger.start(
            kPython,
            {QStringLiteral("-c"),
             QStringLiteral("import socket, sys\n"
                            "w = sys.argv[1]\n"
                            "if w.isdigit():\n"
                            "    s = socket.create_connection(('127.0.0.1', int(w)))\n"
                            "else:\n"
                            "    s = socket.socket(socket.AF_UNIX)\n"
                            "    s.connect(w)\n"
                            "print('connected', flush=True)\n"
                            "print('closed' if s.recv(64) == b'' else 'served', flush=True)\n"),
             strWhere});
    // The host accepts in this thread's event loop, which must run meanwhile.
    ZU_TRY_COMPARE(stranger.state(), QProcess::NotRunning, kProcessMs);
    // "connected" shows that the stranger really reached the host, so "closed" is a refusal and
    // not a failure to connect.
    QCOMPARE(stranger.readAllStandardOutput(), QByteArray("connected\nclosed\n"));
    // A refused connection must not pass for the child's arrival.
    QCOMPARE(spyReady.count(), 0);

    // The child waits for the file to exist, not for its contents, so creating it empty is enough.
    QFile go(strGo);
    QVERIFY(go.open(QIODevice::WriteOnly));
    go.close();
    QVERIFY(spyReady.wait(kProcessMs));
    QCOMPARE(companion.clientIndex(), 0); // the stranger got no index
    // The refusal did no harm to the listener: the child connects afterwards and is served.
    QCOMPARE(ask(companion, QStringLiteral("after")), QStringLiteral("{\"echo\":\"after\"}"));
#endif
}

// The channel is closed by stop() but its server goes only later: a
// connection that comes meanwhile is refused, not served unvetted.
void TestCompanionProcess::strangerRefusedAfterStop()
{
#if !defined(Q_OS_LINUX)
    QSKIP("the peer's process is known on Linux only");
#else
    ZuCompanionProcess companion;
    QSignalSpy spyReady(&companion, &ZuCompanionProcess::sgReady);
    QSignalSpy spyStopped(&companion, &ZuCompanionProcess::sgStopped);
    companion.setMeeting(ZuCompanionProcess::HostListens);
    companion.setTransport(ZuCompanionProcess::Tcp);
    companion.setProgram(kPython);
    companion.setArguments({QStringLiteral(ZU_PYTHON_COMPANION)});
    companion.start();
    QVERIFY(spyReady.wait(kProcessMs));
    // Attached after the companion has connected, so its arrival is not in the count and whatever
    // is recorded belongs to the stop or to the stranger.
    QSignalSpy spyClients(companion.server(), &ZuSocketServer::sgClientsChanged);
    // Taken now, because the stranger needs the port after stop() has closed the channel.
    const quint16 nPort = companion.port();
    QByteArray baReceived;
    // Shows that the lambda ran to its end; without it, an empty baReceived could mean that
    // nothing had happened yet.
    bool bRan = false;

    // A host's slot that stops the companion and then runs an event loop of
    // its own (a dialog, say) keeps the old server until it returns.
    QTimer::singleShot(0, this, [&] {
        // Stopped from inside a slot: objects that are to be deleted later outlive the nested loop
        // below, and that is the state under test.
        companion.stop();
        QTcpSocket stranger;
        stranger.connectToHost(QHostAddress(QHostAddress::LocalHost), nPort);
        QEventLoop loop;
        connect(&stranger, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
        connect(&stranger, &QTcpSocket::readyRead, &loop, &QEventLoop::quit);
        // The closed listener refuses outright; an accepted and dropped
        // stranger would end in disconnected instead.
        connect(&stranger, &QAbstractSocket::errorOccurred, &loop, &QEventLoop::quit);
        // A limit for the case that none of the three signals comes, so that the nested loop ends
        // and the checks can report.
        QTimer::singleShot(kWaitMs, &loop, &QEventLoop::quit);
        loop.exec();
        baReceived = stranger.readAll();
        bRan = true;
    });
    // The lambda runs from the event loop that this line turns.
    ZU_TRY_VERIFY(bRan, kProcessMs);
    ZU_TRY_COMPARE(spyStopped.count(), 1, kProcessMs);
    // Whether the port refuses outright or the connection is dropped, the stranger gets no byte
    // and the server reports no change in its clients.
    QCOMPARE(baReceived, QByteArray());
    QCOMPARE(spyClients.count(), 0);
#endif
}

void TestCompanionProcess::hostKilled()
{
#if !defined(Q_OS_LINUX)
    QSKIP("the child's tie to its host is a Linux feature");
#else
    // Orphans come to this process, which can then see them end and reap them.
    QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The host is a program of its own, because it has to be killed without taking the test along.
    QProcess host;
    // The host's errors go to the test's own output, while standard output stays readable for the
    // line with the child's id.
    host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A child that never meets the host and would sleep for minutes: only its
    // tie to the host can end it soon.
    host.start(QStringLiteral(ZU_COMPANION_HOST),
               {kPython, QStringLiteral(ZU_TEST_CHILD), QStringLiteral("silent"),
                QStringLiteral(ZU_COMPANION_DIR)});
    QVERIFY(host.waitForStarted(kProcessMs));
    // The host prints one line of JSON with the id of the child it started. A missing key converts
    // to 0, which the check below turns down.
    ZU_TRY_VERIFY(host.canReadLine(), kProcessMs);
    const qint64 nChild = QJsonDocument::fromJson(host.readLine())
                                  .object()
                                  .value(QStringLiteral("child"))
                                  .toVariant()
                                  .toLongLong();
    QVERIFY(nChild > 0);
    // The child has to be alive here, or its end further down would prove nothing.
    QVERIFY(!hasEnded(nChild));
    // Should the tie fail, the orphan is still ended here, unless reaped already.
    bool bReaped = false;
    // A unique_ptr used as a scope guard: it holds this merely because a null pointer would not
    // call the deleter, and the deleter leaves the object alone. It runs on early returns too.
    const std::unique_ptr<void, std::function<void(void *)>> orphanGuard(
            this, [nChild, &bReaped](void *) {
                // Once the child is reaped its number may belong to another process, which must
                // not be hit.
                if (!bReaped)
                    ::kill(pid_t(nChild), SIGKILL);
            });

    ::kill(pid_t(host.processId()), SIGKILL);
    // Also reaps the host, so the time measured below starts when it is certainly gone.
    QVERIFY(host.waitForFinished(kProcessMs));
    QElapsedTimer timer;
    timer.start();
    ZU_TRY_VERIFY(hasEnded(nChild), kProcessMs);
    // The child would sleep for minutes, so an end within a second can come from its tie to the
    // host and not from its own exit.
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QStringLiteral("%1 ms").arg(timer.elapsed())));
    // Reaped here, so that no zombie stays behind.
    int nStatus = 0;
    // With WNOHANG the call returns 0 while the child is not yet there to reap, its pid once
    // reaped, and -1 if there is nothing to wait for. Any of the last two ends the polling.
    ZU_TRY_VERIFY(::waitpid(pid_t(nChild), &nStatus, WNOHANG) != 0, kProcessMs);
    bReaped = true;
    // The setting is the whole process's, so it is taken back for the tests that follow.
    QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
#endif
}

void TestCompanionProcess::errorFlood()
{
    // The 100 Ki lines are counted through the signal, not printed.
    QLoggingCategory::setFilterRules(QStringLiteral("ZUSOCKET.COMPANION.info=false"));
    ZuCompanionProcess companion;
    QSignalSpy spyReady(&companion, &ZuCompanionProcess::sgReady);
    int nLines = 0;
    bool bAllRight = true;
    // Compares whole lines, so a line cut or joined at the edge of a read would show. The flag
    // stays false after the first bad one.
    connect(&companion, &ZuCompanionProcess::sgErrorLine, this, [&](const QString &strLine) {
        ++nLines;
        bAllRight = bAllRight && strLine == QString(99, QLatin1Char('x'));
    });
    companion.setMeeting(ZuCompanionProcess::HostListens);
    // The host has to keep reading standard error while the child connects; a full pipe would
    // block the child before it gets that far.
    startChild(companion, QStringLiteral("flood"));
    QVERIFY(spyReady.wait(kProcessMs));
    // That is 102400 lines, and the exact count shows that none was lost or split.
    ZU_TRY_COMPARE(nLines, 100 * 1024, kProcessMs);
    QVERIFY(bAllRight);
    // The channel still answers after the flood, so error output does not crowd it out.
    QCOMPARE(ask(companion, QStringLiteral("flooded")), QStringLiteral("{\"echo\":\"flooded\"}"));
    // Filter rules hold for the whole process, so the one set above is replaced before the next
    // test.
    QLoggingCategory::setFilterRules(QString());
}

void TestCompanionProcess::errorLogEscapedAndBounded()
{
    // In place before the companion exists, so that its first line is caught as well.
    const CompanionLog log;
    ZuCompanionProcess companion;
    QSignalSpy spyReady(&companion, &ZuCompanionProcess::sgReady);
    QSignalSpy spyStopped(&companion, &ZuCompanionProcess::sgStopped);
    int nPieces = 0;
    // Counts pieces, not lines: a line beyond the limit is handed out in parts. The lambda leaves
    // out the signal's text, which Qt allows.
    connect(&companion, &ZuCompanionProcess::sgErrorLine, this, [&nPieces] { ++nPieces; });
    companion.setMeeting(ZuCompanionProcess::HostListens);
    startChild(companion, QStringLiteral("garbage"));
    QVERIFY(spyReady.wait(kProcessMs));
    // Three lines of controls, the 1 MiB line in 16 pieces of 64 KiB, 200 lines.
    ZU_TRY_COMPARE(nPieces, 3 + 16 + 200, kProcessMs);
    // Stopped before the log is read, so that a count still held back is written out.
    companion.stop();
    QVERIFY(spyStopped.wait(kProcessMs));

    // The log names the program by its file name without the directory, for example "python3: ".
    const QString strPrefix = QFileInfo(kPython).fileName() + QStringLiteral(": ");
    const QString strNote = strPrefix + QStringLiteral("standard error ... ");
    QStringList listLines;
    qint64 nHeldBack = 0;
    for (const QString &strLine : log.lines()) {
        if (!strLine.startsWith(strPrefix))
            continue;
        // These are the escape character, its one-character C1 relative that opens a control
        // sequence, and the override for right-to-left text. Printed raw, they could change a
        // terminal or the order in which a line reads.
        QVERIFY2(!strLine.contains(QChar(0x1b)) && !strLine.contains(QChar(0x9b))
                         && !strLine.contains(QChar(0x202e)),
                 qPrintable(strLine.left(80)));
        // The room of 200 is for what surrounds the cut text: the program's name in front and the
        // remark about the length behind.
        QVERIFY2(strLine.size() < 4096 + 200, qPrintable(QString::number(strLine.size())));
        // A line that ends in "more" stands for lines held back. From "standard error ... 1,234
        // more" the opening is cut off, then the five characters of " more", then the comma, which
        // leaves 1234 to add.
        if (strLine.startsWith(strNote) && strLine.endsWith(QLatin1String(" more"))) {
            QString strCount = strLine.mid(strNote.size());
            strCount.chop(5);
            nHeldBack += strCount.remove(QLatin1Char(',')).toLongLong();
        } else {
            // An ordinary line is kept without its prefix, in the order it was logged, since the
            // checks below go by position.
            listLines.append(strLine.mid(strPrefix.size()));
        }
    }
    // Every line is accounted for, the long one once, most of them in a count.
    QCOMPARE(listLines.size() + nHeldBack, qint64(3 + 1 + 200));
    // With 204 lines in all and at most 50 written out, at least 154 have to be in the counts.
    QVERIFY2(listLines.size() <= 50, qPrintable(QString::number(listLines.size())));
    // A control is written as its UTF-8 bytes in hexadecimal: U+001B is the one byte 1b, U+009B
    // becomes c2 9b, and U+202E becomes e2 80 ae. The printable text around it stays as it was.
    QCOMPARE(listLines.value(0), QStringLiteral("esc \\x1b[31mred"));
    QCOMPARE(listLines.value(1), QStringLiteral("c1 \\xc2\\x9b"));
    QCOMPARE(listLines.value(2), QStringLiteral("bidi \\xe2\\x80\\xaeevil"));
    // The long line is logged once although it came in 16 pieces: its first 4096 characters and a
    // remark that it went beyond one piece of 65536 bytes.
    QCOMPARE(listLines.value(3),
             QString(4096, QLatin1Char('y')) + QStringLiteral("... (more than 65536 bytes)"));
}

void TestCompanionProcess::stopEndsStubbornChild()
{
    // A listening companion does not end when its client leaves: terminate() ends it.
    ZuCompanionProcess companion;
    QSignalSpy spyReady(&companion, &ZuCompanionProcess::sgReady);
    QSignalSpy spyStopped(&companion, &ZuCompanionProcess::sgStopped);
    companion.setMeeting(ZuCompanionProcess::CompanionListens);
    // Short, because this child has to be ended by force and the test waits the period out.
    companion.setStopGracePeriod(200);
    companion.setProgram(kPython);
    companion.setArguments({QStringLiteral(ZU_PYTHON_COMPANION)});
    companion.start();
    QVERIFY(spyReady.wait(kProcessMs));
    const qint64 nPid = companion.processId();
    ZuSocketClient *pClient = companion.client();
    companion.stop();
    // Checked before any event loop runs, so the change has to happen inside stop().
    QVERIFY(!companion.isReady());
    // The channel closes at once; the object stays.
    QCOMPARE(companion.client(), pClient);
    QVERIFY(!pClient->isConnected());
    // The end of the process comes later, after the grace period, and is reported by the signal.
    QVERIFY(spyStopped.wait(kProcessMs));
#if defined(Q_OS_LINUX)
    QVERIFY(hasEnded(nPid));
#else
    Q_UNUSED(nPid);
#endif
}

void TestCompanionProcess::stopWhenChildLeaves_data()
{
    // All four pairs of meeting and transport, since the end of the channel reaches the child
    // differently in each.
    QTest::addColumn<ZuCompanionProcess::Meeting>("nMeeting");
    QTest::addColumn<ZuCompanionProcess::Transport>("nTransport");
    const auto local = ZuCompanionProcess::LocalSocket;
    const auto tcp = ZuCompanionProcess::Tcp;
    QTest::newRow("companion listens, local socket")
            << ZuCompanionProcess::CompanionListens << local;
    QTest::newRow("companion listens, TCP") << ZuCompanionProcess::CompanionListens << tcp;
    QTest::newRow("host listens, local socket") << ZuCompanionProcess::HostListens << local;
    QTest::newRow("host listens, TCP") << ZuCompanionProcess::HostListens << tcp;
}

// A child that leaves once its channel closes ends stop() by leaving: the
// grace period is not waited out, and nothing is terminated.
void TestCompanionProcess::stopWhenChildLeaves()
{
    QFETCH(ZuCompanionProcess::Meeting, nMeeting);
    QFETCH(ZuCompanionProcess::Transport, nTransport);
    // Catches the supervisor's lines, which are the only place where this test can see a child
    // being ended by force.
    const CompanionLog log;
    ZuCompanionProcess companion;
    QSignalSpy spyReady(&companion, &ZuCompanionProcess::sgReady);
    QSignalSpy spyStopped(&companion, &ZuCompanionProcess::sgStopped);
    QSignalSpy spyFailure(&companion, &ZuCompanionProcess::sgFailure);
    companion.setMeeting(nMeeting);
    companion.setTransport(nTransport);
    // Longer than any wait below: only the child's own exit can end the stop.
    companion.setStopGracePeriod(10 * kProcessMs);
    startChild(companion, QStringLiteral("leave"));
    QVERIFY(spyReady.wait(kProcessMs));
    // An exchange first, so that the child leaves a channel that was in use.
    QVERIFY(ask(companion, QStringLiteral("bye")).contains(QLatin1String("bye")));
    companion.stop();
    // The wait is a tenth of the grace period. A stop that sat the period out would fail here.
    QVERIFY(spyStopped.wait(kProcessMs));
    QCOMPARE(spyFailure.count(), 0);
    // The supervisor's log would say "terminated" if it had ended the child itself.
    for (const QString &strLine : log.lines())
        QVERIFY2(!strLine.contains(QLatin1String("terminated")), qPrintable(strLine));
}

void TestCompanionProcess::foreignEndpointRefused_data()
{
    addTransportRows();
}

// The child names an endpoint where a listener of the same user, outside its
// tree (this test), waits: the host does not connect to it.
void TestCompanionProcess::foreignEndpointRefused()
{
#if !defined(Q_OS_LINUX)
    QSKIP("the listener's process is known on Linux only");
#else
    QFETCH(ZuCompanionProcess::Transport, nTransport);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString strGo = dir.filePath(QStringLiteral("go"));
    // Both strangers exist in either row, but only the one for the row's transport listens. The
    // other has no pending connection, so its loop below does not run.
    QTcpServer tcpStranger;
    QLocalServer localStranger;
    QSignalSpy spyTcp(&tcpStranger, &QTcpServer::newConnection);
    QSignalSpy spyLocal(&localStranger, &QLocalServer::newConnection);
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("ZU_TEST_GO"), strGo);
    // Over TCP the child has to be told the foreign port, which is therefore opened before the
    // start. Over the local socket the path comes from the companion, so that stranger listens
    // after startChild().
    if (nTransport == ZuCompanionProcess::Tcp) {
        QVERIFY(tcpStranger.listen(QHostAddress::LocalHost));
        environment.insert(QStringLiteral("ZU_TEST_PORT"),
                           QString::number(tcpStranger.serverPort()));
    }

    ZuCompanionProcess companion;
    QSignalSpy spyReady(&companion, &ZuCompanionProcess::sgReady);
    QSignalSpy spyFailure(&companion, &ZuCompanionProcess::sgFailure);
    QSignalSpy spyStopped(&companion, &ZuCompanionProcess::sgStopped);
    companion.setMeeting(ZuCompanionProcess::CompanionListens);
    companion.setTransport(nTransport);
    companion.setEnvironment(environment);
    startChild(companion, QStringLiteral("foreign"));
    if (nTransport == ZuCompanionProcess::LocalSocket)
        QVERIFY(localStranger.listen(companion.socketPath()));
    // Taken while the child still waits for the file, since the id is gone after the stop.
    ZU_TRY_VERIFY(companion.processId() != 0, kProcessMs);
    const qint64 nPid = companion.processId();
    // Released now that the stranger listens, so the child cannot name an endpoint where nobody
    // waits yet.
    QFile go(strGo);
    QVERIFY(go.open(QIODevice::WriteOnly));
    go.close();

    QVERIFY(spyStopped.wait(kProcessMs));
    QCOMPARE(spyFailure.count(), 1);
    QCOMPARE(spyFailure.constFirst().at(0).value<ZuCompanionProcess::Failure>(),
             ZuCompanionProcess::ForeignEndpoint);
    QCOMPARE(spyReady.count(), 0);
    // The host reached the stranger and closed the connection without a byte.
    while (QTcpSocket *pPeer = tcpStranger.nextPendingConnection()) {
        // nextPendingConnection() returns null when none is left, which ends the loop. The state
        // is polled, because the host's closing has to pass through the event loop first.
        ZU_TRY_COMPARE(pPeer->state(), QAbstractSocket::UnconnectedState, kWaitMs);
        QCOMPARE(pPeer->readAll(), QByteArray());
    }
    while (QLocalSocket *pPeer = localStranger.nextPendingConnection()) {
        ZU_TRY_COMPARE(pPeer->state(), QLocalSocket::UnconnectedState, kWaitMs);
        QCOMPARE(pPeer->readAll(), QByteArray());
    }
    // The child that named the foreign endpoint is ended with the refusal.
    QVERIFY(hasEnded(nPid));
    // The stranger's socket file is not the companion's to remove.
    QCOMPARE(QFile::exists(companion.socketPath()), nTransport == ZuCompanionProcess::LocalSocket);
#endif
}

// The child listens where it was told, but another process of the same user
// takes the path over (a new socket file over the child's) before the child
// announces it: the child's listener still exists, yet the connection reaches
// the other one, which must not be taken for the child's.
void TestCompanionProcess::foreignListenerTakesPath()
{
#if !defined(Q_OS_LINUX)
    QSKIP("the listener's process is known on Linux only");
#else
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString strGo = dir.filePath(QStringLiteral("go"));
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("ZU_TEST_GO"), strGo);
    ZuCompanionProcess companion;
    QSignalSpy spyReady(&companion, &ZuCompanionProcess::sgReady);
    QSignalSpy spyFailure(&companion, &ZuCompanionProcess::sgFailure);
    QSignalSpy spyStopped(&companion, &ZuCompanionProcess::sgStopped);
    // Meeting and transport stay at their defaults: the companion listens, on a local socket.
    companion.setEnvironment(environment);
    startChild(companion, QStringLiteral("hijacked"));
    const QString strPath = companion.socketPath();
    // The file appears when the child binds its listener. Waiting for it makes sure that the
    // child's socket comes first and the stranger's second.
    ZU_TRY_VERIFY(QFile::exists(strPath), kProcessMs);
    // Removing the file frees the name but leaves the child's socket listening. So a check that
    // merely asks whether the child has a listener would be satisfied, though connections to the
    // path now go to the stranger.
    QVERIFY(QFile::remove(strPath));
    QLocalServer stranger;
    QVERIFY(stranger.listen(strPath));
    // The child announces the path only after this file exists, by which time the name leads to
    // the stranger.
    QFile go(strGo);
    QVERIFY(go.open(QIODevice::WriteOnly));
    go.close();

    QVERIFY(spyStopped.wait(kProcessMs));
    QCOMPARE(spyReady.count(), 0);
    QCOMPARE(spyFailure.count(), 1);
    // The same failure as for an endpoint the child never owned: what counts is who answers the
    // connection.
    QCOMPARE(spyFailure.constFirst().at(0).value<ZuCompanionProcess::Failure>(),
             ZuCompanionProcess::ForeignEndpoint);
    // If the host's connection arrived here, it has to be closed without a byte having been sent.
    while (QLocalSocket *pPeer = stranger.nextPendingConnection()) {
        ZU_TRY_COMPARE(pPeer->state(), QLocalSocket::UnconnectedState, kWaitMs);
        QCOMPARE(pPeer->readAll(), QByteArray());
    }
#endif
}

void TestCompanionProcess::stopEndsGrandchild_data()
{
    addTransportRows();
}

void TestCompanionProcess::stopEndsGrandchild()
{
#if !defined(Q_OS_LINUX)
    QSKIP("the test looks for the grandchild in /proc");
#else
    QFETCH(ZuCompanionProcess::Transport, nTransport);
    ZuCompanionProcess companion;
    QSignalSpy spyReady(&companion, &ZuCompanionProcess::sgReady);
    QSignalSpy spyStopped(&companion, &ZuCompanionProcess::sgStopped);
    // The child reports the id of its own child as a line of JSON on standard output, which the
    // companion passes on through this signal.
    QSignalSpy spyOutput(&companion, &ZuCompanionProcess::sgOutputLine);
    companion.setMeeting(ZuCompanionProcess::HostListens);
    companion.setTransport(nTransport);
    startChild(companion, QStringLiteral("grandchild"));
    QVERIFY(spyReady.wait(kProcessMs));
    ZU_TRY_COMPARE(spyOutput.count(), 1, kProcessMs);
    // A missing key converts to 0, which the next check turns down before the number is used to
    // look for a process.
    const qint64 nGrandchild =
            QJsonDocument::fromJson(spyOutput.constFirst().at(0).toString().toUtf8())
                    .object()
                    .value(QStringLiteral("grandchild"))
                    .toVariant()
                    .toLongLong();
    QVERIFY(nGrandchild > 0);
    // Alive before the stop, so that its end can be put down to stop().
    QVERIFY(!hasEnded(nGrandchild));
    // Should stop() miss it, it is still ended here.
    const std::unique_ptr<void, std::function<void(void *)>> sleeperGuard(
            this, [nGrandchild](void *) {
                // Asked again before the signal is sent, so that a number whose process has gone
                // is left alone. The deleter runs on a failed check too.
                if (!hasEnded(nGrandchild))
                    ::kill(pid_t(nGrandchild), SIGKILL);
            });

    companion.stop();
    QVERIFY(spyStopped.wait(kProcessMs));
    // Polled, because the grandchild is not the companion's own child and may be seen to end a
    // little after sgStopped.
    ZU_TRY_VERIFY(hasEnded(nGrandchild), kProcessMs);
#endif
}

// Supplies main() with a QCoreApplication: the processes, sockets and timers need its event loop,
// and no display is needed.
QTEST_GUILESS_MAIN(TestCompanionProcess)
#include "tst_companionprocess.moc"
