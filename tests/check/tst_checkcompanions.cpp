// SPDX-License-Identifier: MIT
#include "ZuTestShard.h"
#include "ZuTestStrings.h"
#include "ZuTestWait.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtCore/QXmlStreamReader>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QLocalSocket>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#include <memory>

namespace {

// Generous, so that a loaded machine stays green; a broken companion costs
// one such wait per case it leaves unanswered.
constexpr int kAnswerTimeoutMs = 5000;
// For a run whose expected failure is an answer that never comes: that wait is
// waited out in full, so it is shorter, yet still far above a loopback answer
// on a loaded machine for the run's other cases, which have to pass.
constexpr int kExpiringTimeoutMs = 2000;
// Bounds the short steps around a run: starting a process, its first sign of life, and its end
// after a kill.
constexpr int kStartMs = 20000;
// Bounds a whole run of the checker, in which many cases may each wait out their own timeout.
constexpr int kRunMs = 300000;
// Far longer than a run that fails without waiting: a case that waited out its
// timeout would show. Within it the flooding companion's run also ends by itself.
constexpr int kLongTimeoutMs = 30000;
// Peak resident memory of the checker under a flood: its own bound (64 MiB and a
// little) with room for a sanitizer's shadow and quarantine.
constexpr qint64 kFloodPeakKiB = 768 * 1024;

const QString kTool = QStringLiteral(ZU_TOOL_EXECUTABLE);

// Placeholders in a companion's command line: {python}, {node}, {source} (the
// project's source tree), {tool} (the zusocket tool), {c} (the C echo
// companion), {port} and {socket} (a local socket's path).
QStringList expanded(const QStringList &listCommand, quint16 nPort,
                     const QString &strSocket = QString())
{
    QStringList listResult;
    for (QString strArgument : listCommand) {
        strArgument.replace(QStringLiteral("{python}"), QStringLiteral(ZU_PYTHON));
        strArgument.replace(QStringLiteral("{source}"), QStringLiteral(ZU_SOURCE_DIR));
        strArgument.replace(QStringLiteral("{tool}"), kTool);
        strArgument.replace(QStringLiteral("{node}"), QStringLiteral(ZU_NODE));
        strArgument.replace(QStringLiteral("{c}"), QStringLiteral(ZU_C_COMPANION));
        strArgument.replace(QStringLiteral("{port}"), QString::number(nPort));
        strArgument.replace(QStringLiteral("{socket}"), strSocket);
        listResult.append(strArgument);
    }
    return listResult;
}

// Why a companion's command cannot run in this tree, or an empty string.
QString missing(const QStringList &listCommand)
{
    // Port 0 will do, since only paths are looked at. The check covers arguments that begin with
    // the source directory, and the first one not found is reported.
    for (const QString &strArgument : expanded(listCommand, 0)) {
        if (strArgument.startsWith(QStringLiteral(ZU_SOURCE_DIR)) && !QFile::exists(strArgument))
            return strArgument + QStringLiteral(" is not in this tree");
    }
    return QString();
}

// The placeholders stay in the command, because the tables are built before a port is known;
// expanded() fills them in for each run. "--port" has to be followed directly by its value, since
// localSocket_data() replaces the two as a pair.
QStringList pythonReference()
{
    return {QStringLiteral("{python}"), QStringLiteral("{source}/companion/python/example_echo.py"),
            QStringLiteral("--port"), QStringLiteral("{port}")};
}

QStringList cReference()
{
    return {QStringLiteral("{c}"), QStringLiteral("--port"), QStringLiteral("{port}")};
}

QStringList nodeReference()
{
    return {QStringLiteral("{node}"), QStringLiteral("{source}/companion/node/example_echo.js"),
            QStringLiteral("--port"), QStringLiteral("{port}")};
}

QStringList toolCompanion()
{
    return {QStringLiteral("{tool}"), QStringLiteral("companion"), QStringLiteral("--port"),
            QStringLiteral("{port}")};
}

// Mistake names are the broken companion's ASCII option values.
QStringList broken(const char *pszMistake)
{
    return {QStringLiteral("{python}"),  QStringLiteral("{source}/tests/check/broken_companion.py"),
            QStringLiteral("--mistake"), QString::fromLatin1(pszMistake),
            QStringLiteral("--port"),    QStringLiteral("{port}")};
}

// Every case that sends a request line in the request role: where an answer
// that no request asked for can show.
QStringList requestCases()
{
    // Kept in the order in which the checker runs the cases: the tests compare this with
    // withVerdict(), which returns ids in printed order. 1.1, 1.3 and 3.7 are left out.
    return zuStrings({"1.2", "1.4", "1.5", "2.1", "2.2", "2.3", "2.4", "2.5",
                      "3.1", "3.2", "3.3", "3.4", "3.5", "3.6", "4.1", "4.2",
                      "4.3", "4.4", "4.5", "4.6", "4.7", "5.1", "5.2"});
}

// The process's peak resident set so far, from /proc; -1 once it is gone.
qint64 peakKiB(qint64 nPid)
{
    // The kernel keeps this peak itself, so a spike between two polls still shows in the next one.
    QFile file(QStringLiteral("/proc/%1/status").arg(nPid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    // Read as a whole because files under /proc report a size of zero, which makes a loop until
    // the end of the file unreliable.
    for (const QByteArray &baLine : file.readAll().split('\n')) {
        // The label has six characters. What is left, such as "  5120 kB", is trimmed and cut at
        // the space, which gives 5120.
        if (baLine.startsWith("VmHWM:"))
            return baLine.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Port 0 lets the system choose. The server is closed on return, which frees the number for a
// companion to listen on, or for a test that needs a port where nothing listens. Returns 0 if
// listening failed.
quint16 freePort()
{
    QTcpServer server;
    return server.listen(QHostAddress(QHostAddress::LocalHost), 0) ? server.serverPort() : 0;
}

// A probe that connects and leaves again without sending a byte, so a companion has to outlive
// such a visitor before the checker comes.
bool accepts(quint16 nPort)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), nPort);
    // A socket that met itself on the port (the kernel chose it as the source) is no companion.
    return socket.waitForConnected(1000) && socket.localPort() != nPort;
}

// A companion process of the test's own; it is killed by its handle when the row ends.
struct Companion {
    std::unique_ptr<QProcess> pProcess = std::make_unique<QProcess>();

    // The companion's error output goes to the test's own, so that its complaints appear in the
    // log. Success means that the process runs, not that it listens yet; startListening() waits
    // for that.
    bool start(const QStringList &listCommand)
    {
        pProcess->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        pProcess->start(listCommand.first(), listCommand.mid(1));
        return pProcess->waitForStarted(kStartMs);
    }

    // QVERIFY and QCOMPARE leave a test by returning, so the cleanup has to hang on the
    // destructor. The wait after the kill makes sure that the process is gone before the next row
    // starts.
    ~Companion()
    {
        if (pProcess->state() != QProcess::NotRunning) {
            pProcess->kill();
            pProcess->waitForFinished(kStartMs);
        }
    }
};

// What one run of the checker printed.
struct Run {
    // Stays -1 if the checker crashed or was killed, which no expected exit code equals.
    int nExit = -1;
    QString strOut;
    QString strErr;
    QMap<QString, QString> mapVerdicts; // case id -> verdict
    QMap<QString, QString> mapMessages; // case id -> the rest of its line
    // The ids as printed. The maps sort by key and keep one entry per id, so neither the order of
    // a run nor a repeated id could be read from them.
    QStringList listOrder;
    // The three counts come from the summary line and stay -1 if none was printed.
    int nPassed = -1;
    int nFailed = -1;
    int nWarnings = -1;

    // Walks listOrder and not the map, so the result is in printed order and can be compared with
    // a written list directly.
    QStringList withVerdict(const QString &strVerdict) const
    {
        QStringList listIds;
        for (const QString &strId : listOrder) {
            if (mapVerdicts.value(strId) == strVerdict)
                listIds.append(strId);
        }
        return listIds;
    }
};

// Adds to what the run already holds: the maps overwrite an id, but listOrder grows. Whoever
// parses the same run again has to clear listOrder first.
void parse(Run &run)
{
    // Matches a line such as "2.1  pass  text": the id in the first column, any white space, the
    // verdict, exactly two spaces, then the message. Other lines are passed over.
    static const QRegularExpression caseLine(
            QStringLiteral("^(\\d+\\.\\d+)\\s+(pass|fail|warn|info)  (.*)$"));
    static const QRegularExpression summaryLine(
            QStringLiteral("^(\\d+) passed, (\\d+) failed, (\\d+) warnings"));
    for (const QString &strLine : run.strOut.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = caseLine.match(strLine);
        if (match.hasMatch()) {
            run.listOrder.append(match.captured(1));
            run.mapVerdicts.insert(match.captured(1), match.captured(2));
            run.mapMessages.insert(match.captured(1), match.captured(3));
        }
        const QRegularExpressionMatch summary = summaryLine.match(strLine);
        if (summary.hasMatch()) {
            run.nPassed = summary.captured(1).toInt();
            run.nFailed = summary.captured(2).toInt();
            run.nWarnings = summary.captured(3).toInt();
        }
    }
}

// Takes over a checker that is already running and reads what it has printed since the last read.
// Output that a caller took earlier is not in the result.
Run finish(QProcess &checker, int nMs = kRunMs)
{
    Run run;
    if (!checker.waitForFinished(nMs))
        checker.kill();
    // Needed after a kill, which only asks for the end: the exit status and the last output are
    // settled once the process has gone. A killed process does not count as a normal exit, so
    // nExit becomes -1.
    checker.waitForFinished(kStartMs);
    run.nExit = checker.exitStatus() == QProcess::NormalExit ? checker.exitCode() : -1;
    run.strOut = QString::fromUtf8(checker.readAllStandardOutput());
    run.strErr = QString::fromUtf8(checker.readAllStandardError());
    parse(run);
    return run;
}

Run check(const QStringList &listArguments, int nMs = kRunMs)
{
    QProcess checker;
    checker.start(QStringLiteral(ZU_CHECK_EXECUTABLE), listArguments);
    return finish(checker, nMs);
}

// The selection comes last, and it may hold further options as well as sections and cases: junit()
// passes "--junit" and a path through it.
QStringList checkArguments(quint16 nPort, const QStringList &listSelection = {},
                           int nTimeoutMs = kAnswerTimeoutMs)
{
    return QStringList{QStringLiteral("--port"), QString::number(nPort),
                       QStringLiteral("--timeout"), QString::number(nTimeoutMs)}
    + listSelection;
}

// Ids printed by --list, in order.
QStringList listedIds(const QString &strOut)
{
    // In a listing the ids are indented by two spaces, while in a run they start in the first
    // column, so neither pattern matches the other's lines.
    static const QRegularExpression caseLine(QStringLiteral("^  (\\d+\\.\\d+)\\s"));
    QStringList listIds;
    for (const QString &strLine : strOut.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = caseLine.match(strLine);
        if (match.hasMatch())
            listIds.append(match.captured(1));
    }
    return listIds;
}

} // namespace

// The checker is tested from outside, as a process: a test starts a companion, runs the checker
// against it and judges the exit code, the printed lines and, in junit(), the report. The broken
// companion makes one known mistake per run, so each mistake can be tied to the cases that must
// catch it.
class TestCheckCompanions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void companion_data();
    void companion();
    void list();
    void selection_data();
    void selection();
    void junit();
    void listen_data();
    void listen();
    void unreachable_data();
    void unreachable();
    void wrongIdFailsFast();
    void flood_data();
    void flood();
    void localSocket_data();
    void localSocket();

private:
    // Starts a listening companion and waits until it takes connections.
    bool startListening(Companion &companion, const QStringList &listCommand, quint16 &nPort);
};

bool TestCheckCompanions::startListening(Companion &companion, const QStringList &listCommand,
                                         quint16 &nPort)
{
    nPort = freePort();
    if (nPort == 0 || !companion.start(expanded(listCommand, nPort)))
        return false;
    // A started process may still need time to load and listen, so the port is tried until it
    // takes a connection. A companion that ended early costs the full wait and then gives false.
    return ZuTestWait::until([&] { return accepts(nPort); }, kStartMs);
}

void TestCheckCompanions::companion_data()
{
    QTest::addColumn<QStringList>("command"); // {python}, {source} and {port} are filled in
    QTest::addColumn<QStringList>("failing"); // exactly these cases fail
    QTest::addColumn<QStringList>("mayFail"); // these may fail too, depending on how reads split
    QTest::addColumn<QString>("mistake");     // the first failing case's message names it
    QTest::addColumn<bool>("warnings");       // warnings allowed
    QTest::addColumn<int>("timeout");         // the checker's wait for each answer

    QTest::newRow("correct") << broken("none") << QStringList() << QStringList() << QString()
                             << false << kAnswerTimeoutMs;
    QTest::newRow("python reference companion")
            << pythonReference() << QStringList() << QStringList() << QString() << false
            << kAnswerTimeoutMs;
    QTest::newRow("tool's companion") << toolCompanion() << QStringList() << QStringList()
                                      << QString() << false << kAnswerTimeoutMs;
    QTest::newRow("C reference companion") << cReference() << QStringList() << QStringList()
                                           << QString() << false << kAnswerTimeoutMs;
    QTest::newRow("JavaScript reference companion")
            << nodeReference() << QStringList() << QStringList() << QString() << false
            << kAnswerTimeoutMs;

    // Bytes and characters differ only in text outside ASCII. For a payload of one two-byte
    // character the frame has 3 + 1 + 1 + 2 = 7 bytes, but 6 characters.
    QTest::newRow("length counts characters")
            << broken("chars") << zuStrings({"2.2", "2.5"}) << QStringList()
            << QStringLiteral("counts characters") << false << kAnswerTimeoutMs;
    // For "hello" the length has to be 11: 3 for "FCS", 2 digits, the "#" and 5 payload bytes. The
    // payload alone would give 5.
    QTest::newRow("length counts only the payload")
            << broken("payload-only") << zuStrings({"2.1", "2.2", "2.3", "2.4", "2.5"})
            << QStringList() << QStringLiteral("counts only the payload") << false
            << kAnswerTimeoutMs;
    // The missing answer makes case 1.3 wait for its full timeout, so the row uses the shorter
    // one.
    QTest::newRow("no answer to a second SYN")
            << broken("no-second-syn") << zuStrings({"1.3"}) << QStringList()
            << QStringLiteral("second SYN") << false << kExpiringTimeoutMs;
    QTest::newRow("handshake answer in lower case")
            << broken("lower-handshake") << zuStrings({"1.1"}) << QStringList()
            << QStringLiteral("lower case") << true << kAnswerTimeoutMs;
    QTest::newRow("id without zero padding")
            << broken("unpadded-id") << zuStrings({"3.1", "3.2", "3.3", "3.4"}) << QStringList()
            << QStringLiteral("without its zero padding") << false << kAnswerTimeoutMs;
    // 4.4 may or may not fail, depending on where the reads happen to split, so it is listed apart
    // from the case that has to fail.
    QTest::newRow("line assumed to arrive in one read")
            << broken("one-read") << zuStrings({"4.1"}) << zuStrings({"4.4"})
            << QStringLiteral("any number of reads") << false << kExpiringTimeoutMs;
    QTest::newRow("newline after each frame")
            << broken("newline-after-frame")
            << zuStrings({"1.1", "2.1", "2.2", "2.3", "2.4", "2.5"}) << QStringList()
            << QStringLiteral("stray byte(s) after the frame") << true << kAnswerTimeoutMs;
    QTest::newRow("closes after the first answer")
            << broken("close-after-answer") << zuStrings({"4.2", "4.6"}) << QStringList()
            << QStringLiteral("closed the connection after answer 1") << false << kAnswerTimeoutMs;
    QTest::newRow("JSON answer is a bare string")
            << broken("bare-string") << zuStrings({"3.5"}) << QStringList()
            << QStringLiteral("bare string") << false << kAnswerTimeoutMs;
    QTest::newRow("body neither JSON nor raw")
            << broken("plain-body") << zuStrings({"3.5"}) << QStringList()
            << QStringLiteral("neither JSON nor") << false << kAnswerTimeoutMs;
    // Wrong as soon as the length has two digits: for "hello" it gives 10 instead of 11.
    QTest::newRow("length with one digit for itself")
            << broken("one-digit-length") << zuStrings({"2.1", "2.2", "2.3", "2.4", "2.5"})
            << QStringList() << QStringLiteral("counts one digit for itself") << false
            << kAnswerTimeoutMs;
    // The digits can add a digit of their own. "hello" leaves 9 bytes besides the field; one digit
    // makes 10, which needs two digits, so the length is 11. Away from such a step a single count
    // is right, and fewer cases catch the mistake.
    QTest::newRow("naive digit count")
            << broken("naive-digits") << zuStrings({"2.3", "2.4", "2.5"}) << QStringList()
            << QStringLiteral("count again") << false << kAnswerTimeoutMs;
    // These are the request cases without 5.2, so the list is written out and requestCases() is
    // not used.
    QTest::newRow("frame over the library's limit")
            << broken("too-large")
            << zuStrings({"1.2", "1.4", "1.5", "2.1", "2.2", "2.3", "2.4", "2.5",
                          "3.1", "3.2", "3.3", "3.4", "3.5", "3.6", "4.1", "4.2",
                          "4.3", "4.4", "4.5", "4.6", "4.7", "5.1"})
            << QStringList() << QStringLiteral("FrameTooLarge") << false << kAnswerTimeoutMs;
    // 1.2 comes first in requestCases(), so it is the case whose message has to name the mistake.
    QTest::newRow("second answer to a request")
            << broken("duplicate") << requestCases() << QStringList()
            << QStringLiteral("a second answer to request 0001") << false << kAnswerTimeoutMs;
    QTest::newRow("answer with an id never sent")
            << broken("never-sent-id") << requestCases() << QStringList()
            << QStringLiteral("no request on this connection carries that id") << false
            << kAnswerTimeoutMs;
    QTest::newRow("answer before the line ended")
            << broken("cut-line") << zuStrings({"4.1"}) << QStringList()
            << QStringLiteral("before the line's") << false << kAnswerTimeoutMs;
    QTest::newRow("every answer with a wrong id")
            << broken("wrong-id") << requestCases() << QStringList()
            << QStringLiteral("an answer with id 0002 came") << false << kAnswerTimeoutMs;
    QTest::newRow("raw answers not UTF-8")
            << broken("latin1") << zuStrings({"2.2", "2.5"}) << QStringList()
            << QStringLiteral("not UTF-8") << false << kAnswerTimeoutMs;

    // What the library accepts fails no case.
    QTest::newRow("tolerated: id in upper case")
            << broken("upper-id") << QStringList() << QStringList() << QString() << true
            << kAnswerTimeoutMs;
    // The zeros are bytes of the frame and count in its length: with two of them the handshake
    // answer becomes "FCS0015#SYN-ACK", 3 + 4 + 1 + 7 = 15.
    QTest::newRow("tolerated: length with leading zeros")
            << broken("leading-zeros") << QStringList() << QStringList() << QString() << true
            << kAnswerTimeoutMs;
    QTest::newRow("tolerated: length with a plus sign")
            << broken("plus-sign") << QStringList() << QStringList() << QString() << true
            << kAnswerTimeoutMs;
    QTest::newRow("tolerated: answers in single bytes")
            << broken("single-bytes") << QStringList() << QStringList() << QString() << true
            << kAnswerTimeoutMs;
}

void TestCheckCompanions::companion()
{
    ZU_TEST_SHARD();
    QFETCH(QStringList, command);
    QFETCH(QStringList, failing);
    QFETCH(QStringList, mayFail);
    QFETCH(QString, mistake);
    QFETCH(bool, warnings);
    QFETCH(int, timeout);
    // Asked before anything starts, so that a file not in the tree is named at once and does not
    // show as a companion that never began to listen.
    if (const QString strMissing = missing(command); !strMissing.isEmpty())
        QFAIL(qPrintable(strMissing));

    Companion companion;
    quint16 nPort = 0;
    QVERIFY(startListening(companion, command, nPort));
    const Run run = check(checkArguments(nPort, {}, timeout));

    QStringList listFailed = run.withVerdict(QStringLiteral("fail"));
    // Cases that may fail are taken out first; what is left has to equal the expected list, ids
    // and order alike. A case that fails unexpectedly breaks the row just as one that passes
    // unexpectedly.
    for (const QString &strId : mayFail)
        listFailed.removeAll(strId);
    QVERIFY2(listFailed == failing, qPrintable(run.strOut));
    // Compares the summary with the case lines of the same run, so the cases that may fail are
    // counted here.
    QCOMPARE(run.nFailed, run.withVerdict(QStringLiteral("fail")).size());
    QCOMPARE(run.nExit, failing.isEmpty() ? 0 : 1);
    if (!failing.isEmpty()) {
        // Only the first case in the failing column is asked for the explanation, so the order of
        // that column matters.
        const QString strMessage = run.mapMessages.value(failing.first());
        QVERIFY2(strMessage.contains(mistake), qPrintable(strMessage));
    }
    if (!warnings)
        QVERIFY2(run.withVerdict(QStringLiteral("warn")).isEmpty(), qPrintable(run.strOut));
    // Every case ran, also those after a case that timed out.
    QCOMPARE(run.listOrder, listedIds(check({QStringLiteral("--list")}).strOut));
}

void TestCheckCompanions::list()
{
    ZU_TEST_SHARD();
    const Run run = check({QStringLiteral("--list")});
    QCOMPARE(run.nExit, 0);
    const QStringList listIds = listedIds(run.strOut);
    QVERIFY(listIds.size() >= 20);
    // A set drops repeated ids, so equal sizes mean that each id is listed once.
    QCOMPARE(QSet<QString>(listIds.begin(), listIds.end()).size(), listIds.size());
    for (const char *pSection : {"1", "2", "3", "4", "5"})
        QVERIFY2(listIds.contains(QLatin1String(pSection) + QStringLiteral(".1")), pSection);
    QVERIFY(run.strOut.contains(QStringLiteral("sends:")));
    QVERIFY(run.strOut.contains(QStringLiteral("expects:")));

    // A section after --list narrows the listing. The expected ids are filtered from the full
    // listing, so this also checks that their order stays the same.
    const Run section = check({QStringLiteral("--list"), QStringLiteral("2")});
    QCOMPARE(section.nExit, 0);
    QCOMPARE(listedIds(section.strOut),
             listIds.filter(QRegularExpression(QStringLiteral("^2\\."))));
}

void TestCheckCompanions::selection_data()
{
    QTest::addColumn<QStringList>("selection");
    QTest::addColumn<QStringList>("ran"); // empty: a usage error

    QTest::newRow("one section") << zuStrings({"1"})
                                 << zuStrings({"1.1", "1.2", "1.3", "1.4", "1.5"});
    QTest::newRow("two cases") << zuStrings({"2.2", "3.1"}) << zuStrings({"2.2", "3.1"});
    // Cases run in the order of the checker's own table, whatever the order on the command line.
    QTest::newRow("table order") << zuStrings({"4.6", "1.1"}) << zuStrings({"1.1", "4.6"});
    QTest::newRow("section and case")
            << zuStrings({"3", "1.2"})
            << zuStrings({"1.2", "3.1", "3.2", "3.3", "3.4", "3.5", "3.6", "3.7"});
    // "1.1" selects that one case; it is not taken as the beginning of other ids.
    QTest::newRow("prefix is not a section") << zuStrings({"1.1"}) << zuStrings({"1.1"});
    QTest::newRow("unknown section") << zuStrings({"9"}) << QStringList();
    QTest::newRow("unknown case") << zuStrings({"2.99"}) << QStringList();
}

void TestCheckCompanions::selection()
{
    ZU_TEST_SHARD();
    QFETCH(QStringList, selection);
    QFETCH(QStringList, ran);

    Companion companion;
    quint16 nPort = 0;
    QVERIFY(startListening(companion, broken("none"), nPort));
    const Run run = check(checkArguments(nPort, selection));
    if (ran.isEmpty()) {
        // A selection that matches nothing is a usage error with an exit code of its own, apart
        // from 1 for failed cases. No case runs, and the error output names the wrong selection.
        QCOMPARE(run.nExit, 2);
        QVERIFY(run.listOrder.isEmpty());
        QVERIFY2(run.strErr.contains(selection.first()), qPrintable(run.strErr));
        return;
    }
    QCOMPARE(run.nExit, 0);
    QCOMPARE(run.listOrder, ran);
    // The server role's case does not run against a companion that listens.
    QStringList listPassing = ran;
    listPassing.removeAll(QStringLiteral("3.7"));
    QCOMPARE(run.withVerdict(QStringLiteral("pass")), listPassing);
}

void TestCheckCompanions::junit()
{
    ZU_TEST_SHARD();
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString strPath = dir.filePath(QStringLiteral("report.xml"));
    Companion companion;
    quint16 nPort = 0;
    // This mistake fails 3.1 to 3.4 and leaves section 1 alone, so the report holds both passed
    // and failed cases.
    QVERIFY(startListening(companion, broken("unpadded-id"), nPort));
    const Run run = check(checkArguments(
            nPort, {QStringLiteral("--junit"), strPath, QStringLiteral("1"), QStringLiteral("3")}));
    QCOMPARE(run.nExit, 1);

    QFile file(strPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&file);
    int nTestcases = 0;
    QString strSuiteTests;
    QString strSuiteFailures;
    QStringList listFailed;
    QString strCase;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == QLatin1String("testsuite")) {
            strSuiteTests = xml.attributes().value(QStringLiteral("tests")).toString();
            strSuiteFailures = xml.attributes().value(QStringLiteral("failures")).toString();
        } else if (xml.name() == QLatin1String("testcase")) {
            ++nTestcases;
            // The name begins with the case id, and the text up to the first space is kept. A
            // failure element stands inside its testcase, so the id remembered here is the one it
            // belongs to.
            strCase = xml.attributes()
                              .value(QStringLiteral("name"))
                              .toString()
                              .section(QLatin1Char(' '), 0, 0);
        } else if (xml.name() == QLatin1String("failure")) {
            listFailed.append(strCase);
        }
    }
    // atEnd() is also true after a parse error, so a broken report would end the loop quietly and
    // show only here.
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    QCOMPARE(nTestcases, run.listOrder.size());
    // Five cases in section 1 and seven in section 3. 3.7 is among them although it does not run
    // against a listening companion, so the report lists such cases too.
    QCOMPARE(nTestcases, 12);
    QCOMPARE(strSuiteTests, QString::number(nTestcases));
    QCOMPARE(strSuiteFailures, QStringLiteral("4"));
    QCOMPARE(listFailed, run.withVerdict(QStringLiteral("fail")));
    QCOMPARE(listFailed, (zuStrings({"3.1", "3.2", "3.3", "3.4"})));
}

void TestCheckCompanions::listen_data()
{
    QTest::addColumn<QStringList>("command");

    QTest::addColumn<QStringList>("failing"); // exactly these cases fail
    QTest::addColumn<QString>("mistake");     // the first failing case's message names it

    // "none" is written from the protocol document's server role alone.
    QTest::newRow("correct") << (broken("none") << QStringLiteral("--connect")) << QStringList()
                             << QString();
    // The brackets are needed: they add "--connect" to the command, while without them it would be
    // streamed into the row as the next column.
    QTest::newRow("python reference companion")
            << (pythonReference() << QStringLiteral("--connect")) << QStringList() << QString();
    QTest::newRow("tool's companion")
            << (toolCompanion() << QStringLiteral("--connect")) << QStringList() << QString();
    QTest::newRow("C reference companion")
            << (cReference() << QStringLiteral("--connect")) << QStringList() << QString();
    QTest::newRow("JavaScript reference companion")
            << (nodeReference() << QStringLiteral("--connect")) << QStringList() << QString();
    QTest::newRow("guesses the role from the text")
            << (broken("guessing-server") << QStringLiteral("--connect")) << zuStrings({"3.7"})
            << QStringLiteral("one frame of the same text");
    // Shorter than requestCases(): the envelope cases 3.1 to 3.6 do not apply in this role, and
    // 4.5 and 4.7 need a companion that listens. 3.7, which belongs to this role, comes in
    // addition, which makes 16 cases.
    QTest::newRow("answers each line twice")
            << (broken("duplicate") << QStringLiteral("--connect"))
            << zuStrings({"1.2", "1.4", "1.5", "2.1", "2.2", "2.3", "2.4", "2.5", "3.7", "4.1",
                          "4.2", "4.3", "4.4", "4.6", "5.1", "5.2"})
            << QStringLiteral("a second frame for the line");
}

void TestCheckCompanions::listen()
{
    ZU_TEST_SHARD();
    QFETCH(QStringList, command);
    QFETCH(QStringList, failing);
    QFETCH(QString, mistake);
    if (const QString strMissing = missing(command); !strMissing.isEmpty())
        QFAIL(qPrintable(strMissing));

    QProcess checker;
    // Port 0 leaves the choice to the checker, so the test has to read the port from the prompt
    // before it can start the companion.
    checker.start(QStringLiteral(ZU_CHECK_EXECUTABLE),
                  {QStringLiteral("--listen"), QStringLiteral("0"), QStringLiteral("--timeout"),
                   QString::number(kAnswerTimeoutMs)});
    QVERIFY(checker.waitForStarted(kStartMs));
    QByteArray baPrompt;
    // The expression is evaluated again and again, and each time it adds the output that has come
    // since, until the first line is complete.
    ZU_TRY_VERIFY((baPrompt += checker.readAllStandardOutput()).contains('\n'), kStartMs);
    const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("127\\.0\\.0\\.1:(\\d+)"))
                    .match(QString::fromUtf8(baPrompt));
    QVERIFY2(match.hasMatch(), baPrompt.constData());
    QVERIFY(baPrompt.contains("start your companion"));

    Companion companion;
    QVERIFY(companion.start(expanded(command, match.captured(1).toUShort())));
    Run run = finish(checker);
    // The prompt was already taken from the process, so finish() did not see it. It is put back in
    // front and the whole output parsed again; listOrder is cleared in between, or each id would
    // appear twice.
    run.strOut.prepend(QString::fromUtf8(baPrompt));
    run.listOrder.clear();
    parse(run);

    QVERIFY2(run.withVerdict(QStringLiteral("fail")) == failing, qPrintable(run.strOut));
    QCOMPARE(run.nExit, failing.isEmpty() ? 0 : 1);
    if (!failing.isEmpty())
        QVERIFY2(run.mapMessages.value(failing.first()).contains(mistake), qPrintable(run.strOut));
    QCOMPARE(run.listOrder, listedIds(check({QStringLiteral("--list")}).strOut));
    QVERIFY(run.withVerdict(QStringLiteral("pass")).contains(QStringLiteral("1.1")));
    // The envelope cases belong to the request role.
    for (const char *pId : {"3.1", "3.5"}) {
        QCOMPARE(run.mapVerdicts.value(QLatin1String(pId)), QStringLiteral("info"));
        QVERIFY(run.mapMessages.value(QLatin1String(pId))
                        .contains(QStringLiteral("no id envelope")));
    }
    // Cases that open connections of their own say why they did not run.
    for (const char *pId : {"4.5", "4.7"}) {
        QCOMPARE(run.mapVerdicts.value(QLatin1String(pId)), QStringLiteral("info"));
        QVERIFY(run.mapMessages.value(QLatin1String(pId))
                        .contains(QStringLiteral("needs a companion that listens")));
    }
}

void TestCheckCompanions::unreachable_data()
{
    QTest::addColumn<QStringList>("command"); // empty: nothing listens
    QTest::addColumn<int>("exit");
    QTest::addColumn<QString>("reason");

    // No connection at all has its own exit code, 3. A companion that takes the connection but
    // stays silent is a failed case, so that run ends with 1.
    QTest::newRow("nothing listening") << QStringList() << 3 << QStringLiteral("cannot connect");
    QTest::newRow("no answer to SYN")
            << broken("silent") << 1 << QStringLiteral("no answer to SYN");
}

// One clear failure, then every other case not run instead of one wait each.
void TestCheckCompanions::unreachable()
{
    ZU_TEST_SHARD();
    QFETCH(QStringList, command);
    QFETCH(int, exit);
    QFETCH(QString, reason);

    Companion companion;
    quint16 nPort = 0;
    // The port was free a moment ago and nothing is started on it, so the connection is refused.
    if (command.isEmpty())
        nPort = freePort();
    else
        QVERIFY(startListening(companion, command, nPort));
    QVERIFY(nPort != 0);
    // No case here waits for an answer that would come.
    const Run run = check(checkArguments(nPort, {}, kExpiringTimeoutMs));

    QCOMPARE(run.nExit, exit);
    QCOMPARE(run.withVerdict(QStringLiteral("fail")), zuStrings({"1.1"}));
    QVERIFY2(run.mapMessages.value(QStringLiteral("1.1")).contains(reason), qPrintable(run.strOut));
    const QStringList listInfo = run.withVerdict(QStringLiteral("info"));
    // All cases are still printed: one has failed, and the rest are "info" lines that say they
    // were not run.
    QCOMPARE(listInfo.size(), run.listOrder.size() - 1);
    for (const QString &strId : listInfo)
        QVERIFY2(run.mapMessages.value(strId).startsWith(QStringLiteral("not run")),
                 qPrintable(run.strOut));
}

// A wrong id fails its case when it arrives, not after the case's timeout.
void TestCheckCompanions::wrongIdFailsFast()
{
    ZU_TEST_SHARD();
    Companion companion;
    quint16 nPort = 0;
    QVERIFY(startListening(companion, broken("wrong-id"), nPort));
    QElapsedTimer timer;
    timer.start();
    // A run that waited out one timeout is stopped at two.
    const Run run = check({QStringLiteral("--port"), QString::number(nPort),
                           QStringLiteral("--timeout"), QString::number(kLongTimeoutMs)},
                          2 * kLongTimeoutMs);
    const qint64 nMs = timer.elapsed();
    QCOMPARE(run.nExit, 1);
    QCOMPARE(run.withVerdict(QStringLiteral("fail")), requestCases());
    // The 23 failing cases share this bound, so even one that waited out its timeout of 30 seconds
    // would push the run over it.
    QVERIFY2(nMs < kLongTimeoutMs, qPrintable(QStringLiteral("%1 ms").arg(nMs)));
}

void TestCheckCompanions::flood_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<QString>("mistake"); // the first failing case's message names it

    QTest::newRow("answers without end")
            << broken("flood") << QStringLiteral("a second answer to request 0001");
    QTest::newRow("bytes that make no frame")
            << broken("flood-bytes") << QStringLiteral("bytes came that begin no frame");
}

// A companion that writes without end fails every case that asks it
// something, and the checker's memory stays bounded while it does.
void TestCheckCompanions::flood()
{
    ZU_TEST_SHARD();
    QFETCH(QStringList, command);
    QFETCH(QString, mistake);

    Companion companion;
    quint16 nPort = 0;
    QVERIFY(startListening(companion, command, nPort));
    QProcess checker;
    // The long timeout makes the two kinds of end easy to tell apart: the flood has to fail the
    // cases by what it sends, not by the time it takes.
    checker.start(QStringLiteral(ZU_CHECK_EXECUTABLE),
                  {QStringLiteral("--port"), QString::number(nPort), QStringLiteral("--timeout"),
                   QString::number(kLongTimeoutMs)});
    QVERIFY(checker.waitForStarted(kStartMs));
    qint64 nPeakKiB = 0;
    QElapsedTimer timer;
    timer.start();
    // Polled, and stopped at the bound, so that a checker that holds the flood cannot take the machine.
    while (!checker.waitForFinished(20) && timer.elapsed() < 2 * kLongTimeoutMs) {
        // peakKiB() gives -1 once the process is gone; the maximum then keeps the last real value.
        nPeakKiB = qMax(nPeakKiB, peakKiB(checker.processId()));
        if (nPeakKiB > kFloodPeakKiB)
            break;
    }
    // Whatever ended the loop, the checker is stopped now: with a wait of 0 a process that still
    // runs is killed at once, and for one that has ended the kill does nothing.
    const Run run = finish(checker, 0);
    QVERIFY2(timer.elapsed() < 2 * kLongTimeoutMs, "the checker did not stop by itself");
    QVERIFY2(nPeakKiB <= kFloodPeakKiB, qPrintable(QStringLiteral("peak %1 KiB").arg(nPeakKiB)));
    // At least one sample has to have been taken, or the bound above would hold without having
    // measured anything.
    QVERIFY(nPeakKiB > 0);
    QCOMPARE(run.nExit, 1);
    QVERIFY2(run.withVerdict(QStringLiteral("fail")) == requestCases(), qPrintable(run.strOut));
    QVERIFY2(run.mapMessages.value(QStringLiteral("1.2")).contains(mistake),
             qPrintable(run.strOut));
}

void TestCheckCompanions::localSocket_data()
{
    QTest::addColumn<QStringList>("command"); // {socket} is filled in
    QTest::addColumn<bool>("connects");       // the server role: the checker listens

    // Works on a copy of the command and swaps "--port" and its value for the socket pair, so both
    // transports test the same companions. It relies on "--port" being in the list.
    const auto local = [](QStringList listCommand) {
        const int nAt = listCommand.indexOf(QStringLiteral("--port"));
        listCommand[nAt] = QStringLiteral("--socket");
        listCommand[nAt + 1] = QStringLiteral("{socket}");
        return listCommand;
    };
    const QList<QPair<const char *, QStringList>> listCompanions{
            {"python reference companion", pythonReference()},
            {"tool's companion", toolCompanion()},
            {"C reference companion", cReference()},
            {"JavaScript reference companion", nodeReference()}};
    for (const auto &companion : listCompanions) {
        // Two rows for each companion, so eight in all; the role is part of the name because row
        // names have to differ.
        QTest::addRow("%s, listening", companion.first) << local(companion.second) << false;
        QTest::addRow("%s, connecting", companion.first)
                << (local(companion.second) << QStringLiteral("--connect")) << true;
    }
}

// Both roles over a local socket: every case runs, none fails or warns.
void TestCheckCompanions::localSocket()
{
    ZU_TEST_SHARD();
    QFETCH(QStringList, command);
    QFETCH(bool, connects);
    if (const QString strMissing = missing(command); !strMissing.isEmpty())
        QFAIL(qPrintable(strMissing));

    // Declared before the companion, so it is destroyed after it: the process is dead before the
    // directory with its socket is removed.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString strPath = dir.filePath(QStringLiteral("check.sock"));
    const QStringList listTimeout{QStringLiteral("--timeout"), QString::number(kAnswerTimeoutMs)};
    Companion companion;
    Run run;
    if (connects) {
        QProcess checker;
        checker.start(QStringLiteral(ZU_CHECK_EXECUTABLE),
                      QStringList{QStringLiteral("--listen-socket"), strPath} + listTimeout);
        QVERIFY(checker.waitForStarted(kStartMs));
        QByteArray baPrompt;
        ZU_TRY_VERIFY((baPrompt += checker.readAllStandardOutput()).contains('\n'), kStartMs);
        // The prompt is compared as bytes, so the path is encoded the way file names are on this
        // system.
        QVERIFY2(baPrompt.contains(QFile::encodeName(strPath)), baPrompt.constData());
        // Started after the prompt, because a connecting companion needs the checker's socket to
        // exist. The commands hold no {port} here, so the 0 is not used.
        QVERIFY(companion.start(expanded(command, 0, strPath)));
        run = finish(checker);
    } else {
        QVERIFY(companion.start(expanded(command, 0, strPath)));
        // Each try uses a fresh socket, since the path does not exist until the companion has
        // begun to listen.
        QVERIFY(ZuTestWait::until(
                [&] {
                    QLocalSocket socket;
                    socket.connectToServer(strPath);
                    return socket.waitForConnected(1000);
                },
                kStartMs));
        run = check(QStringList{QStringLiteral("--socket"), strPath} + listTimeout);
    }

    QVERIFY2(run.nExit == 0, qPrintable(run.strOut + run.strErr));
    QVERIFY2(run.withVerdict(QStringLiteral("fail")).isEmpty(), qPrintable(run.strOut));
    // Stricter than the exit code, which stays 0 when there are only warnings.
    QVERIFY2(run.withVerdict(QStringLiteral("warn")).isEmpty(), qPrintable(run.strOut));
    QVERIFY(run.withVerdict(QStringLiteral("pass")).contains(QStringLiteral("1.1")));
    QCOMPARE(run.listOrder, listedIds(check({QStringLiteral("--list")}).strOut));
}

QTEST_GUILESS_MAIN(TestCheckCompanions)
#include "tst_checkcompanions.moc"
