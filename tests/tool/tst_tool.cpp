// SPDX-License-Identifier: MIT
// The zusocket tool run as a separate program, the way a user runs it: its
// answers, its exit codes and its messages, against the reference companions.
#include "ZuChildProcess.h"
#include "ZuTestCompanion.h"
#include "ZuTestShard.h"
#include "ZuTestWait.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#include <memory>

namespace {

// The name the tool was built as: zusocket, or zusocket-qt6.
QString toolName()
{
    // Taken from the path of the program under test, so that the expected usage and error texts
    // follow whichever name it was built under.
    return QFileInfo(ZuChildProcess::toolPath()).fileName();
}

// The programs that can play the peer. A new value needs a case in startWith and in companionName,
// and an entry in kCompanions before the data functions make rows for it.
enum class Companion { Tool, Python, C, JavaScript };

// The data functions loop over this list, so each entry multiplies the rows: request_data alone
// makes 5 rows for each companion, 20 in all.
const Companion kCompanions[] = {Companion::Tool, Companion::Python, Companion::C,
                                 Companion::JavaScript};

// Starts the companion with the given options; false when it did not start.
bool startWith(ZuChildProcess &child, Companion companion, const QStringList &listArguments)
{
    switch (companion) {
    case Companion::Tool:
        // The tool is its own companion through a subcommand, so that word has to stand before the
        // options. The other programs take the same options directly, or behind the script that
        // their interpreter runs.
        return child.start(ZuChildProcess::toolPath(),
                           QStringList{QStringLiteral("companion")} + listArguments);
    case Companion::Python:
        return child.start(ZuChildProcess::pythonPath(),
                           ZuChildProcess::pythonCompanion(listArguments));
    case Companion::C:
        return child.start(ZuChildProcess::cCompanionPath(), listArguments);
    case Companion::JavaScript:
        return child.start(ZuChildProcess::nodePath(),
                           ZuChildProcess::nodeCompanion(listArguments));
    }
    // Reached only for a value without a case above. The caller then sees a companion that did not
    // start.
    return false;
}

// Starts a listening companion on a free port; returns its port, 0 on failure.
quint16 startCompanion(ZuChildProcess &child, Companion companion)
{
    // Port 0 lets the system choose, and the number is learned from the companion's first output
    // line. The wait is skipped when the program did not start, so both kinds of failure come back
    // as 0.
    return startWith(child, companion, {QStringLiteral("--port"), QStringLiteral("0")})
            ? child.waitForListening()
            : 0;
}

// A port that nothing listens on (bound once, then released).
quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress(QHostAddress::LocalHost), 0);
    // The port is read while the server still holds it. The server closes as it goes out of scope,
    // and that leaves the port without a listener. Had listen failed, this would be 0.
    return server.serverPort();
}

QList<QByteArray> lines(const QByteArray &baOutput)
{
    // Splitting "a\nb\n" gives "a", "b" and an empty piece after the last newline. Just that one
    // piece is removed, so an empty line printed by the program still shows up in a comparison,
    // and empty output gives an empty list.
    QList<QByteArray> list = baOutput.split('\n');
    if (!list.isEmpty() && list.constLast().isEmpty())
        list.removeLast();
    return list;
}

// The name is used in row tags only. It must differ for each companion, or the rows of two of them
// could not be told apart or picked by name.
QString companionName(Companion companion)
{
    switch (companion) {
    case Companion::Tool:
        return QStringLiteral("zusocket companion");
    case Companion::Python:
        return QStringLiteral("python companion");
    case Companion::C:
        return QStringLiteral("C companion");
    case Companion::JavaScript:
        return QStringLiteral("JavaScript companion");
    }
    return QString();
}

} // namespace

// Lets the enum be a column type for QTest::addColumn and QFETCH. The macro has to stand at global
// scope, after the enum and before the first function that uses it as a column.
Q_DECLARE_METATYPE(Companion)

class TestTool : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Every function and row runs in one of the program's shards (SHARDS in
    // CMakeLists.txt), so that ctest runs them side by side.
    void init() { ZU_TEST_SHARD(); }
    void request_data();
    void request();
    void requestBeforeCompanion();
    void serve_data();
    void serve();
    void handshake_data();
    void handshake();
    void stats();
    void help_data();
    void help();
    void usageError_data();
    void usageError();
    void failure_data();
    void failure();
    void companionCutsLines_data();
    void companionCutsLines();
    void standardInput_data();
    void standardInput();
    void companionBoundsLine();
    void handshakeWrongAnswer();
    void portInUse_data();
    void portInUse();
    void transport_data();
    void transport();
};

// A row gives its texts either as arguments or as standard input. An empty texts list is what
// tells request() to write the input column instead.
void TestTool::request_data()
{
    QTest::addColumn<Companion>("companion");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QList<QByteArray>>("expected");

    for (Companion companion : kCompanions) {
        const QByteArray baName = companionName(companion).toUtf8();
        QTest::newRow(baName + ": JSON answer")
                << companion << QStringList{QStringLiteral("hello")} << QByteArray()
                << QList<QByteArray>{R"({"id":"0001","value":{"echo":"hello"}})"};
        QTest::newRow(baName + ": raw answer")
                << companion << QStringList{QStringLiteral("raw:plain text")} << QByteArray()
                << QList<QByteArray>{R"({"id":"0001","value":"plain text"})"};
        // Two- and four-byte UTF-8 sequences, so a length counted in characters shows.
        QTest::newRow(baName + ": non-ASCII text")
                << companion << QStringList{QStringLiteral("grüße ✓ 日本 \U0001F600")}
                << QByteArray()
                << QList<QByteArray>{u8R"({"id":"0001","value":{"echo":"grüße ✓ 日本 😀"}})"};
        // The ids count up within one run of the tool, so they prove both the order of the answers
        // and that all three went over the same numbering.
        QTest::newRow(baName + ": several texts, in order")
                << companion
                << QStringList{QStringLiteral("a"), QStringLiteral("raw:b"), QStringLiteral("c")}
                << QByteArray()
                << QList<QByteArray>{R"({"id":"0001","value":{"echo":"a"}})",
                                     R"({"id":"0002","value":"b"})",
                                     R"({"id":"0003","value":{"echo":"c"}})"};
        // The last line has no newline at its end and must still be sent as a request of its own
        // when the input closes.
        QTest::newRow(baName + ": lines of standard input")
                << companion << QStringList() << QByteArray(u8"first\nraw:zweite\nété")
                << QList<QByteArray>{R"({"id":"0001","value":{"echo":"first"}})",
                                     R"({"id":"0002","value":"zweite"})",
                                     u8R"({"id":"0003","value":{"echo":"été"}})"};
    }
}

// Runs a companion and the tool's request subcommand as two separate processes. The port read from
// the companion's first line is the only thing passed between them, so the companion has to be up
// before the request is started.
void TestTool::request()
{
    QFETCH(Companion, companion);
    QFETCH(QStringList, texts);
    QFETCH(QByteArray, input);
    QFETCH(QList<QByteArray>, expected);

    ZuChildProcess companionProcess;
    const quint16 nPort = startCompanion(companionProcess, companion);
    QVERIFY(nPort != 0);

    ZuChildProcess request;
    QVERIFY(request.start(
            ZuChildProcess::toolPath(),
            QStringList{QStringLiteral("request"), QStringLiteral("--port"), QString::number(nPort)}
                    + texts));
    if (texts.isEmpty())
        request.process().write(input);
    // Closed in both cases. With lines on standard input this is the end of input that tells the
    // tool no more requests follow. QProcess closes the channel only after the data written before
    // has gone out.
    request.process().closeWriteChannel();
    QVERIFY(request.waitForExit());
    const QByteArray baErrors = request.errors();
    // Checked ahead of the exit code, so that a failing run shows the tool's own message instead
    // of a bare number.
    QVERIFY2(baErrors.isEmpty(), baErrors.constData());
    QCOMPARE(request.process().exitCode(), 0);
    QCOMPARE(lines(request.output()), expected);
}

// The reverse order of start: the request is sent off to a port without a listener, and the
// companion takes that very port later. The request's timeout of 30000 ms has to cover the pause
// below and the companion's start.
void TestTool::requestBeforeCompanion()
{
    const quint16 nPort = closedPort();
    ZuChildProcess request;
    QVERIFY(request.start(ZuChildProcess::toolPath(),
                          {QStringLiteral("request"), QStringLiteral("--port"),
                           QString::number(nPort), QStringLiteral("--timeout"),
                           QStringLiteral("30000"), QStringLiteral("early")}));
    // Nothing listens yet: the request keeps trying, silently.
    QTest::qWait(700);
    // Still running shows that a refused connection did not end the tool, and the empty output
    // that it reported nothing as an answer.
    QCOMPARE(request.process().state(), QProcess::Running);
    QCOMPARE(request.output(), QByteArray());

    ZuChildProcess companion;
    QVERIFY(companion.start(
            ZuChildProcess::toolPath(),
            {QStringLiteral("companion"), QStringLiteral("--port"), QString::number(nPort)}));
    // A fixed port was asked for here, so the reported one must be the same. If it were not, the
    // waiting request would never find the companion.
    QCOMPARE(companion.waitForListening(), nPort);
    QVERIFY(request.waitForExit());
    QCOMPARE(request.process().exitCode(), 0);
    QCOMPARE(lines(request.output()),
             QList<QByteArray>{R"({"id":"0001","value":{"echo":"early"}})"});
}

// An input line is the client's number, a space and the text for that client. The first expected
// line reports the client's arrival, and the others are the echoes in the order of the input.
void TestTool::serve_data()
{
    QTest::addColumn<Companion>("companion");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QList<QByteArray>>("expected");

    for (Companion companion : kCompanions) {
        const QByteArray baName = companionName(companion).toUtf8();
        // The server role has no envelope: the companion answers each line with its
        // own text, also one that looks like an envelope.
        QTest::newRow(baName + ": enveloped and plain lines")
                << companion << QByteArray(u8"0 0007#grüße\n0 plain ✓\n0 raw:as it is\n")
                << QList<QByteArray>{R"({"clients":1})", u8R"({"client":0,"message":"0007#grüße"})",
                                     u8R"({"client":0,"message":"plain ✓"})",
                                     R"({"client":0,"message":"raw:as it is"})"};
    }
}

// Here the tool listens and the companion connects to it. The steps are tied together: serve gets
// its input, reports its port, the companion is started with that port, and both programs must
// then end by themselves with exit code 0.
void TestTool::serve()
{
    QFETCH(Companion, companion);
    QFETCH(QByteArray, input);
    QFETCH(QList<QByteArray>, expected);

    ZuChildProcess serve;
    // One expected line is the client count and not a message, so with four expected lines serve
    // is told to end after 3 messages.
    QVERIFY(serve.start(ZuChildProcess::toolPath(),
                        {QStringLiteral("serve"), QStringLiteral("--port"), QStringLiteral("0"),
                         QStringLiteral("--messages"), QString::number(expected.size() - 1)}));
    // Written before any client exists: serve holds the lines until client 0 arrives.
    serve.process().write(input);
    const quint16 nPort = serve.waitForListening();
    QVERIFY(nPort != 0);

    const QStringList listArguments{QStringLiteral("--port"), QString::number(nPort),
                                    QStringLiteral("--connect")};
    ZuChildProcess companionProcess;
    QVERIFY(startWith(companionProcess, companion, listArguments));

    QVERIFY(serve.waitForExit());
    QCOMPARE(serve.process().exitCode(), 0);
    // The output still contains the line that waitForListening has read. It is taken off and
    // checked by itself, because the port in it is known only at run time and cannot stand in the
    // data rows.
    QList<QByteArray> listOutput = lines(serve.output());
    QCOMPARE(listOutput.takeFirst(),
             QByteArray("{\"listening\":" + QByteArray::number(nPort) + "}"));
    QCOMPARE(listOutput, expected);
    // The server's end closes the companion's connection, which ends the companion.
    QVERIFY(companionProcess.waitForExit());
    QCOMPARE(companionProcess.process().exitCode(), 0);
}

void TestTool::handshake_data()
{
    QTest::addColumn<Companion>("companion");
    for (Companion companion : kCompanions)
        QTest::newRow(companionName(companion).toUtf8()) << companion;
}

// Tries the same subcommand on the companion's port and on one where nothing listens. A report is
// printed in both cases, so the exit code, the report and the error text can be held against each
// other.
void TestTool::handshake()
{
    QFETCH(Companion, companion);
    ZuChildProcess companionProcess;
    const quint16 nPort = startCompanion(companionProcess, companion);
    QVERIFY(nPort != 0);

    // The second port is picked while the companion still occupies the first, so the two differ.
    // The comparison below relies on that to tell the good target from the bad one.
    for (quint16 nTarget : {nPort, closedPort()}) {
        const bool bListening = nTarget == nPort;
        ZuChildProcess handshake;
        QVERIFY(handshake.start(ZuChildProcess::toolPath(),
                                {QStringLiteral("handshake"), QStringLiteral("--host"),
                                 QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                                 QString::number(nTarget), QStringLiteral("--timeout"),
                                 QStringLiteral("5000")}));
        QVERIFY(handshake.waitForExit());
        const QJsonObject report = QJsonDocument::fromJson(handshake.output()).object();
        QCOMPARE(report.value(QStringLiteral("handshake")).toBool(), bListening);
        // Output that is not a single JSON document parses to an empty object, whose port reads as
        // 0, so this line catches a malformed report as well as a wrong port.
        QCOMPARE(report.value(QStringLiteral("port")).toInt(), int(nTarget));
        // Exit code 3 stands for a connection that could not be made. A peer that is reached but
        // answers wrongly gives 1, as handshakeWrongAnswer shows.
        QCOMPARE(handshake.process().exitCode(), bListening ? 0 : 3);
        if (bListening)
            QVERIFY(report.value(QStringLiteral("handshakeMs")).toDouble() > 0.0);
        else
            QVERIFY(handshake.errors().contains("Connection to 127.0.0.1:"));
    }
}

// Sends the same text 50 times and reads the figures instead of the answers. Times vary from run
// to run, so apart from the request count the values are only checked for sign and order.
void TestTool::stats()
{
    ZuChildProcess companionProcess;
    const quint16 nPort = startCompanion(companionProcess, Companion::Tool);
    QVERIFY(nPort != 0);

    ZuChildProcess request;
    QVERIFY(request.start(ZuChildProcess::toolPath(),
                          {QStringLiteral("request"), QStringLiteral("--port"),
                           QString::number(nPort), QStringLiteral("--repeat"), QStringLiteral("50"),
                           QStringLiteral("--stats"), QStringLiteral("--json"),
                           QStringLiteral("x")}));
    QVERIFY(request.waitForExit());
    QCOMPARE(request.process().exitCode(), 0);
    const QList<QByteArray> listOutput = lines(request.output());
    // A single line also shows that the 50 answers themselves are not printed, and it makes sure
    // there is a first line to parse below.
    QCOMPARE(listOutput.size(), 1);
    const QJsonObject figures = QJsonDocument::fromJson(listOutput.constFirst()).object();
    QCOMPARE(figures.value(QStringLiteral("requests")).toInt(), 50);
    const double dP50 = figures.value(QStringLiteral("p50Us")).toDouble();
    const double dP99 = figures.value(QStringLiteral("p99Us")).toDouble();
    const double dMax = figures.value(QStringLiteral("maxUs")).toDouble();
    QVERIFY(dP50 > 0.0);
    // Equality is allowed because with only 50 samples the 99th percentile may well be the slowest
    // request itself.
    QVERIFY(dP50 <= dP99 && dP99 <= dMax);
    QVERIFY(figures.value(QStringLiteral("roundTripsPerSecond")).toDouble() > 0.0);
}

// An empty command stands for the tool's own help. The second column holds words that must occur
// somewhere in the text, so a new option can be added to the tool without changing a row.
void TestTool::help_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("options");
    QTest::newRow("top level") << QString()
                               << QStringList{
                                          QStringLiteral("request"),   QStringLiteral("serve"),
                                          QStringLiteral("companion"), QStringLiteral("handshake"),
                                          QStringLiteral("proxy"),     QStringLiteral("check"),
                                          QStringLiteral("Exit codes")};
    QTest::newRow("request") << QStringLiteral("request")
                             << QStringList{QStringLiteral("--port"),
                                            QStringLiteral("--timeout"),
                                            QStringLiteral("--repeat"),
                                            QStringLiteral("--stats"),
                                            QStringLiteral("--json"),
                                            QStringLiteral("--log"),
                                            QStringLiteral("--max-frame-size")};
    QTest::newRow("serve") << QStringLiteral("serve")
                           << QStringList{QStringLiteral("--port"), QStringLiteral("--timeout"),
                                          QStringLiteral("--messages"), QStringLiteral("--log")};
    QTest::newRow("companion") << QStringLiteral("companion")
                               << QStringList{QStringLiteral("--port"), QStringLiteral("--connect"),
                                              QStringLiteral("--verbose"),
                                              QStringLiteral("--timeout")};
    QTest::newRow("handshake") << QStringLiteral("handshake")
                               << QStringList{QStringLiteral("--host"), QStringLiteral("--port"),
                                              QStringLiteral("--timeout")};
    QTest::newRow("proxy") << QStringLiteral("proxy")
                           << QStringList{QStringLiteral("--listen"), QStringLiteral("--to"),
                                          QStringLiteral("--raw"),
                                          QStringLiteral("--max-frame-size"),
                                          QStringLiteral("--timeout")};
    QTest::newRow("run") << QStringLiteral("run") << QStringList{QStringLiteral("--listen"),
                                                                 QStringLiteral("--socket"),
                                                                 QStringLiteral("--tcp"),
                                                                 QStringLiteral("--restart"),
                                                                 QStringLiteral("--max-frame-size"),
                                                                 QStringLiteral("--timeout")};
}

void TestTool::help()
{
    QFETCH(QString, command);
    QFETCH(QStringList, options);

    ZuChildProcess help;
    QStringList listArguments{QStringLiteral("--help")};
    // The subcommand goes in front, giving for example "request --help". For the top level the
    // option stands alone.
    if (!command.isEmpty())
        listArguments.prepend(command);
    QVERIFY(help.start(ZuChildProcess::toolPath(), listArguments));
    QVERIFY(help.waitForExit());
    QCOMPARE(help.process().exitCode(), 0);
    const QString strHelp = QString::fromUtf8(help.output());
    // Compared from the very first character, so nothing may be printed before the usage line.
    // With an empty command the expected start is the tool's name and a space.
    QVERIFY2(
            strHelp.startsWith(QStringLiteral("Usage: ") + toolName() + QLatin1Char(' ') + command),
            qPrintable(strHelp));
    for (const QString &strOption : options)
        QVERIFY2(strHelp.contains(strOption), qPrintable(strOption));
}

// The rows are command lines that must be refused for their options alone, so no peer is started
// for them and values such as the port 1 or the socket x need not exist. %1 in a message stands
// for the tool's name.
void TestTool::usageError_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    const QString strProxy = QStringLiteral("proxy");
    // Each message names the options of the command that was given.
    QTest::newRow("proxy without a target")
            << QStringList{strProxy, QStringLiteral("--listen"), QStringLiteral("0")}
            << QStringLiteral("%1 proxy: --to or --to-socket is required");
    QTest::newRow("proxy with two targets") << QStringList{strProxy,
                                                           QStringLiteral("--listen"),
                                                           QStringLiteral("0"),
                                                           QStringLiteral("--to"),
                                                           QStringLiteral("1"),
                                                           QStringLiteral("--to-socket"),
                                                           QStringLiteral("x")}
                                            << QStringLiteral("give --to or --to-socket, not both");
    QTest::newRow("proxy with two listeners")
            << QStringList{strProxy,
                           QStringLiteral("--listen"),
                           QStringLiteral("0"),
                           QStringLiteral("--listen-socket"),
                           QStringLiteral("x"),
                           QStringLiteral("--to"),
                           QStringLiteral("1")}
            << QStringLiteral("give --listen or --listen-socket, not both");
    // Zero is the boundary case: it is a valid number but not a positive one, and must not be
    // taken to mean no time limit.
    QTest::newRow("proxy timeout") << QStringList{strProxy,
                                                  QStringLiteral("--listen"),
                                                  QStringLiteral("0"),
                                                  QStringLiteral("--to"),
                                                  QStringLiteral("1"),
                                                  QStringLiteral("--timeout"),
                                                  QStringLiteral("0")}
                                   << QStringLiteral("--timeout 0 is not a positive number");
    QTest::newRow("request without a companion")
            << QStringList{QStringLiteral("request"), QStringLiteral("x")}
            << QStringLiteral("%1 request: --port or --socket is required");
}

void TestTool::usageError()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    ZuChildProcess child;
    QVERIFY(child.start(ZuChildProcess::toolPath(), arguments));
    QVERIFY(child.waitForExit());
    // Exit code 2 is for a wrong call, distinct from 1 for a peer that fails and 3 for an address
    // that cannot be reached or listened on.
    QCOMPARE(child.process().exitCode(), 2);
    const QString strErrors = QString::fromUtf8(child.errors());
    // The tool says its own name, the Qt 6 build's included.
    QVERIFY2(strErrors.contains(message.arg(toolName())), qPrintable(strErrors));
    // Exactly one newline means that the message is one finished line, with no usage text printed
    // after it.
    QCOMPARE(strErrors.count(QLatin1Char('\n')), 1);
}

// The peer column selects how far a request gets: no connection, a connection without a handshake,
// or a handshake without an answer. failure() sets its companion up from that word.
void TestTool::failure_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("exit");
    // Each of the three ways a request can fail names itself.
    QTest::newRow("nothing listens")
            << QStringLiteral("closed") << QStringLiteral("Connection to 127.0.0.1:%1 failed") << 3;
    QTest::newRow("no handshake answer")
            << QStringLiteral("silent") << QStringLiteral("handshake") << 1;
    QTest::newRow("no answer") << QStringLiteral("mute") << QStringLiteral("No answer to request")
                               << 1;
}

void TestTool::failure()
{
    QFETCH(QString, peer);
    QFETCH(QString, message);
    QFETCH(int, exit);

    // Created for each row but left idle when the port is to be closed. It lives in the test's own
    // process, so its behaviour can be switched, which the reference programs do not offer.
    ZuTestCompanion companion;
    quint16 nPort = 0;
    if (peer == QLatin1String("closed")) {
        nPort = closedPort();
    } else {
        nPort = companion.listen();
        // Only the mute peer answers SYN, so that the run gets past the handshake and fails at the
        // request. This is set before the tool starts, when no SYN can have come in yet.
        companion.setAnswerSyn(peer == QLatin1String("mute"));
    }
    // Covers both branches: 0 is what closedPort gives when it could not listen.
    QVERIFY(nPort != 0);

    ZuChildProcess request;
    QElapsedTimer timer;
    // Started before the program, so the time measured includes its launch.
    timer.start();
    QVERIFY(request.start(ZuChildProcess::toolPath(),
                          {QStringLiteral("request"), QStringLiteral("--port"),
                           QString::number(nPort), QStringLiteral("--timeout"),
                           QStringLiteral("1500"), QStringLiteral("hi")}));
    QVERIFY(request.waitForExit());
    QCOMPARE(request.process().exitCode(), exit);
    QCOMPARE(request.output(), QByteArray());
    // Trimming takes off the newline that ends the message, so a newline found below means that
    // there was a second line.
    const QString strErrors = QString::fromUtf8(request.errors()).trimmed();
    // Case is ignored because the expected word may begin the sentence. %1 is filled with the
    // port, which only the row for the closed port uses.
    QVERIFY2(strErrors.contains(message.arg(nPort), Qt::CaseInsensitive), qPrintable(strErrors));
    QVERIFY2(!strErrors.contains(QLatin1Char('\n')), qPrintable(strErrors));
    // Well short of the library's own 30000 ms waits: --timeout bounded the run.
    QVERIFY2(timer.elapsed() < 25000, qPrintable(QString::number(timer.elapsed())));
}

// Each entry of pieces is one write to the socket, and expected is every byte that must come back.
// The rows differ in where the writes cut the lines, because a companion has to go by newlines and
// not by what a single read happens to bring.
void TestTool::companionCutsLines_data()
{
    QTest::addColumn<Companion>("companion");
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QByteArray>("expected");

    // Frames written out by hand: the lengths count bytes of the whole frame.
    const QByteArray baSynAck("FCS13#SYN-ACK");
    for (Companion companion : kCompanions) {
        const QByteArray baName = companionName(companion).toUtf8();
        // Four lines in one write give three frames, as ACK gets no answer. The first request
        // comes to 6 bytes of header, 5 of "0001#" and 12 of JSON, which is 23; the second to 6 +
        // 5 + 5 = 16, with the raw: prefix still in the frame.
        QTest::newRow(baName + ": lines together in one write")
                << companion << QList<QByteArray>{"SYN\n0001#a\nACK\n0002#raw:b\n"}
                << baSynAck + "FCS23#0001#{\"echo\":\"a\"}" + "FCS16#0002#raw:b";
        // The four pieces join to SYN and "0003#é", with the two bytes of é in different writes.
        // Decoding each read by itself would spoil the character. The answer is 6 + 5 + 13 = 24
        // bytes, one more than for a plain letter.
        QTest::newRow(baName + ": a line split inside a character")
                << companion << QList<QByteArray>{"SY", "N\n00", "03#\xc3", "\xa9\n"}
                << baSynAck + "FCS24#0003#{\"echo\":\"\xc3\xa9\"}";
        // A second SYN on an open connection must be answered just like the first, so the whole
        // reply is two equal frames.
        QTest::newRow(baName + ": SYN again")
                << companion << QList<QByteArray>{"SYN\nACK\n", "SYN\n"} << baSynAck + baSynAck;
        // The sizes are given because a QByteArray made from a literal alone would stop at the
        // zero byte. The input is 4 bytes of SYN line, 5 of id, 7 of text and a newline, 17 in
        // all; the answer is 6 + 5 + 7 = 18.
        QTest::newRow(baName + ": a zero byte is echoed")
                << companion << QList<QByteArray>{QByteArray("SYN\n0004#raw:x\0y\n", 17)}
                << baSynAck + QByteArray("FCS18#0004#raw:x\0y", 18);
    }
}

// Plays the client by hand on a bare socket, without the library or the tool's request, so that
// the test decides how the bytes are divided and sees the frames exactly as sent.
void TestTool::companionCutsLines()
{
    QFETCH(Companion, companion);
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QByteArray, expected);

    ZuChildProcess companionProcess;
    const quint16 nPort = startCompanion(companionProcess, companion);
    QVERIFY(nPort != 0);

    QTcpSocket socket;
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), nPort);
    QVERIFY(socket.waitForConnected(30000));
    // Collects over all reads, since TCP may deliver an answer in parts. Nothing has been sent yet
    // when the handler is connected, so no byte can be missed.
    QByteArray baReceived;
    connect(&socket, &QTcpSocket::readyRead, [&] { baReceived += socket.readAll(); });
    // Pieces spaced out so that each is likely to arrive in a read of its own.
    for (int nPiece = 0; nPiece < pieces.size(); ++nPiece)
        QTimer::singleShot(nPiece * 100, &socket, [&socket, &pieces, nPiece] {
            // The timers fire while the comparison below waits, so the referenced socket and
            // pieces are still alive. The index is captured by value because the loop has long
            // finished by then.
            socket.write(pieces.at(nPiece));
            // Hands the piece to the system at once, so that it is not left in Qt's buffer to go
            // out together with the next one.
            socket.flush();
        });
    ZU_TRY_COMPARE(baReceived, expected, 30000);
}

// How the request subcommand treats its input and options at the edges. The expected lines are
// those printed before any failure, so a row can hold good answers together with a non-zero exit
// code.
void TestTool::standardInput_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QList<QByteArray>>("expected");
    QTest::addColumn<int>("exit");
    QTest::addColumn<QString>("error");

    // Only the newline ends a line. The carriage return before it belongs to the text and comes
    // back as the JSON escape \r, which the raw string literal here spells as two characters.
    QTest::newRow("a carriage return stays")
            << QStringList() << QByteArray("a\r\nb\n")
            << QList<QByteArray>{R"({"id":"0001","value":{"echo":"a\r"}})",
                                 R"({"id":"0002","value":{"echo":"b"}})"}
            << 0 << QString();
    // The bytes ff and fe cannot occur in UTF-8. The line before them is answered, the one after
    // them is never sent, and the code is that of a wrong call.
    QTest::newRow("invalid UTF-8 refused by line number")
            << QStringList() << QByteArray("ok\nb\xff\xfe\nnever\n")
            << QList<QByteArray>{R"({"id":"0001","value":{"echo":"ok"}})"} << 2
            << QStringLiteral("line 2 of standard input is not valid UTF-8");
    QTest::newRow("--json without --stats")
            << QStringList{QStringLiteral("--json")} << QByteArray("x\n") << QList<QByteArray>()
            << 2 << QStringLiteral("--json applies to --stats only");
    // The answer would be 6 + 5 + 25 = 36 bytes, over the bound of 20. The handshake's frame of 13
    // still fits, so it is the answer that fails, and the message names the option to raise.
    QTest::newRow("an answer over --max-frame-size")
            << QStringList{QStringLiteral("--max-frame-size"), QStringLiteral("20")}
            << QByteArray("raw:twenty bytes and more\n") << QList<QByteArray>() << 1
            << QStringLiteral("--max-frame-size");
}

// No text is given on the command line, so the tool reads its requests from standard input even in
// the rows with options.
void TestTool::standardInput()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, input);
    QFETCH(QList<QByteArray>, expected);
    QFETCH(int, exit);
    QFETCH(QString, error);

    ZuChildProcess companionProcess;
    const quint16 nPort = startCompanion(companionProcess, Companion::Tool);
    QVERIFY(nPort != 0);
    ZuChildProcess request;
    QVERIFY(request.start(
            ZuChildProcess::toolPath(),
            QStringList{QStringLiteral("request"), QStringLiteral("--port"), QString::number(nPort)}
                    + options));
    request.process().write(input);
    request.process().closeWriteChannel();
    QVERIFY(request.waitForExit());
    const QString strErrors = QString::fromUtf8(request.errors());
    QCOMPARE(lines(request.output()), expected);
    QCOMPARE(request.process().exitCode(), exit);
    QVERIFY2(strErrors.contains(error), qPrintable(strErrors));
}

// A line longer than the companion's bound is dropped, and the connection serves on.
void TestTool::companionBoundsLine()
{
    ZuChildProcess companionProcess;
    const quint16 nPort = startCompanion(companionProcess, Companion::Tool);
    QVERIFY(nPort != 0);

    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), nPort);
    QVERIFY(socket.waitForConnected(30000));
    // One chunk is 1048576 bytes. The loop below runs from 0 to 64 inclusive and writes 65 of
    // them, 68157440 bytes, which is one chunk more than the bound of 67108864.
    const QByteArray baChunk(1024 * 1024, 'x');
    for (int i = 0; i <= 64; ++i)
        socket.write(baChunk);
    // The newline ends the overlong line. The SYN after it must be seen as a line of its own,
    // which shows that the companion found its place in the stream again.
    socket.write("\nSYN\n");
    QByteArray baReceived;
    connect(&socket, &QTcpSocket::readyRead, [&] { baReceived += socket.readAll(); });
    // The reply must be this one frame and nothing else, so the dropped line may not cause an
    // answer. The wait is longer than elsewhere because of the amount of data.
    ZU_TRY_COMPARE(baReceived, QByteArray("FCS13#SYN-ACK"), 60000);
    QVERIFY(companionProcess.errors().contains("longer than 67108864 bytes is dropped"));
}

// A peer that answers SYN wrongly is named at once, not after the timeout.
void TestTool::handshakeWrongAnswer()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress(QHostAddress::LocalHost), 0));
    connect(&server, &QTcpServer::newConnection, [&server] {
        // The socket is a child of the server and goes with it at the end of the test, so nothing
        // deletes it here.
        QTcpSocket *pSocket = server.nextPendingConnection();
        connect(pSocket, &QTcpSocket::readyRead, pSocket, [pSocket] {
            // The reply has the right length and form, and just the case of its letters is wrong.
            // The tool therefore has to compare the content of the frame and not merely find one.
            if (pSocket->readAll().contains("SYN\n"))
                pSocket->write("FCS13#syn-ack");
        });
    });
    ZuChildProcess handshake;
    QElapsedTimer timer;
    timer.start();
    QVERIFY(handshake.start(ZuChildProcess::toolPath(),
                            {QStringLiteral("handshake"), QStringLiteral("--port"),
                             QString::number(server.serverPort()), QStringLiteral("--timeout"),
                             QStringLiteral("60000")}));
    // The test's own server answers from this event loop.
    ZU_TRY_VERIFY(handshake.process().state() == QProcess::NotRunning, 50000);
    QCOMPARE(handshake.process().exitCode(), 1);
    const QString strErrors = QString::fromUtf8(handshake.errors());
    QVERIFY2(strErrors.contains(QStringLiteral("in lower case")), qPrintable(strErrors));
    // The limit of 50000 ms lies below the 60000 ms given as --timeout, so a tool that sat out its
    // timeout would fail here.
    QVERIFY2(timer.elapsed() < 50000, qPrintable(QString::number(timer.elapsed())));
}

// One row for each subcommand that opens a listener. The proxy also names a target, since it
// refuses to run without one, but no program is needed there.
void TestTool::portInUse_data()
{
    QTest::addColumn<QStringList>("arguments"); // {port} is the port in use
    QTest::newRow("serve") << QStringList{QStringLiteral("serve"), QStringLiteral("--port"),
                                          QStringLiteral("{port}")};
    QTest::newRow("companion") << QStringList{QStringLiteral("companion"), QStringLiteral("--port"),
                                              QStringLiteral("{port}")};
    QTest::newRow("check --listen") << QStringList{
            QStringLiteral("check"), QStringLiteral("--listen"), QStringLiteral("{port}")};
    QTest::newRow("proxy") << QStringList{QStringLiteral("proxy"), QStringLiteral("--listen"),
                                          QStringLiteral("{port}"), QStringLiteral("--to"),
                                          QStringLiteral("1")};
}

// One cause, one exit code, whichever subcommand meets it.
void TestTool::portInUse()
{
    QFETCH(QStringList, arguments);
    // Holds the port until the function returns, so it stays taken for the whole run of the child.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress(QHostAddress::LocalHost), 0));
    // The port is known only now, so the placeholder in the row is replaced here. The fetched list
    // is the test's own copy, and the row itself is not changed.
    arguments.replaceInStrings(QStringLiteral("{port}"), QString::number(server.serverPort()));

    ZuChildProcess child;
    QVERIFY(child.start(ZuChildProcess::toolPath(), arguments));
    QVERIFY(child.waitForExit());
    QCOMPARE(child.process().exitCode(), 3);
    QVERIFY(child.errors().contains("cannot listen on 127.0.0.1:"));
}

void TestTool::transport_data()
{
    QTest::addColumn<bool>("local");
    QTest::newRow("TCP") << false;
    QTest::newRow("local socket") << true;
}

// Every subcommand on either transport: a companion that listens, the proxy in
// front of it, request, handshake and check through it, and the server role.
void TestTool::transport()
{
    QFETCH(bool, local);
    // Holds the socket files of the local row. It is declared before the child processes, so they
    // are stopped before the folder is removed.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Where the options name the listener: "--port 0" or "--socket PATH".
    const auto where = [&](const QString &strOption, const QString &strName) {
        // An empty option name means --socket, so where(QString(), "companion") gives "--socket"
        // and the path of companion in the folder. On TCP the result is empty, because there the
        // options come from listListen or are written out.
        return local ? QStringList{strOption.isEmpty() ? QStringLiteral("--socket") : strOption,
                                   dir.filePath(strName)}
                     : QStringList{};
    };
    // Waits until the child listens and returns the options by which another program reaches it,
    // such as "--port" and the number. An empty list means that it never listened, or on a local
    // socket that it reported a path other than the one asked for.
    const auto listening = [&](ZuChildProcess &child, const QString &strOption,
                               const QString &strName) -> QStringList {
        if (local)
            return child.waitForListeningPath() == dir.filePath(strName) ? where(strOption, strName)
                                                                         : QStringList();
        const quint16 nPort = child.waitForListening();
        return nPort != 0 ? QStringList{strOption.isEmpty() ? QStringLiteral("--port") : strOption,
                                        QString::number(nPort)}
                          : QStringList();
    };
    // The counterpart of where(): it is empty for a local socket and filled for TCP. Adding both
    // to a command line gives exactly one listener on either transport.
    const QStringList listListen =
            local ? QStringList() : QStringList{QStringLiteral("--port"), QStringLiteral("0")};

    ZuChildProcess companion;
    QVERIFY(companion.start(ZuChildProcess::toolPath(),
                            QStringList{QStringLiteral("companion")} + listListen
                                    + where(QString(), QStringLiteral("companion"))));
    const QStringList listCompanion = listening(companion, QString(), QStringLiteral("companion"));
    QVERIFY(!listCompanion.isEmpty());

    QStringList listTo = listCompanion;
    // The same address under the proxy's own option name: "--port" and a number become "--to" and
    // that number. The list was checked not to be empty, so there is a first entry to replace.
    listTo.first() = local ? QStringLiteral("--to-socket") : QStringLiteral("--to");
    ZuChildProcess proxy;
    QVERIFY(proxy.start(
            ZuChildProcess::toolPath(),
            QStringList{QStringLiteral("proxy")}
                    + (local ? where(QStringLiteral("--listen-socket"), QStringLiteral("proxy"))
                             : QStringList{QStringLiteral("--listen"), QStringLiteral("0")})
                    + listTo));
    // The proxy reports its address as the companion does, and leaving the option name empty turns
    // it into the --port or --socket that request expects.
    const QStringList listProxy = listening(proxy, QString(), QStringLiteral("proxy"));
    QVERIFY(!listProxy.isEmpty());

    ZuChildProcess request;
    QVERIFY(request.start(ZuChildProcess::toolPath(),
                          QStringList{QStringLiteral("request")} + listProxy
                                  + QStringList{QStringLiteral("hello"), QStringLiteral("raw:x")}));
    ZU_TRY_VERIFY(request.process().state() == QProcess::NotRunning, 60000);
    // The program has ended already, but output() is complete only after this call.
    QVERIFY(request.waitForExit());
    QCOMPARE(lines(request.output()),
             (QList<QByteArray>{R"({"id":"0001","value":{"echo":"hello"}})",
                                R"({"id":"0002","value":"x"})"}));
    // The proxy goes on running, so its record of the answer may be written after the request has
    // ended. It is therefore polled for instead of read once.
    ZU_TRY_VERIFY(proxy.output().contains(R"("kind":"answer")"), 60000);

    ZuChildProcess handshake;
    QVERIFY(handshake.start(ZuChildProcess::toolPath(),
                            QStringList{QStringLiteral("handshake")} + listCompanion));
    QVERIFY(handshake.waitForExit());
    QCOMPARE(handshake.process().exitCode(), 0);
    QVERIFY(QJsonDocument::fromJson(handshake.output())
                    .object()
                    .value(QStringLiteral("handshake"))
                    .toBool());

    // The check subcommand goes straight to the companion, not to the proxy. The numbers after the
    // address select part of the checks, and the total of 7 below depends on that selection.
    QStringList listCheck = listCompanion;
    ZuChildProcess check;
    QVERIFY(check.start(ZuChildProcess::toolPath(),
                        QStringList{QStringLiteral("check")} + listCheck
                                + QStringList{QStringLiteral("1"), QStringLiteral("2.2"),
                                              QStringLiteral("4.7")}));
    QVERIFY(check.waitForExit());
    QVERIFY2(check.process().exitCode() == 0, check.output().constData());
    QVERIFY2(check.output().contains("7 passed, 0 failed"), check.output().constData());

    // The server role: serve listens, the companion connects and echoes.
    ZuChildProcess serve;
    // A single message is asked for, so one echo is enough to end serve. Its line is written
    // before the companion exists and is held until client 0 arrives, as in serve().
    QVERIFY(serve.start(
            ZuChildProcess::toolPath(),
            QStringList{QStringLiteral("serve"), QStringLiteral("--messages"), QStringLiteral("1")}
                    + listListen + where(QString(), QStringLiteral("serve"))));
    serve.process().write("0 0001#not an envelope\n");
    const QStringList listServe = listening(serve, QString(), QStringLiteral("serve"));
    QVERIFY(!listServe.isEmpty());
    ZuChildProcess connecting;
    QVERIFY(connecting.start(ZuChildProcess::toolPath(),
                             QStringList{QStringLiteral("companion"), QStringLiteral("--connect")}
                                     + listServe));
    QVERIFY(serve.waitForExit());
    QCOMPARE(serve.process().exitCode(), 0);
    // The text comes back with its leading "0001#", so digits that look like a request id are left
    // alone in the server role on both transports.
    QVERIFY2(serve.output().contains(R"({"client":0,"message":"0001#not an envelope"})"),
             serve.output().constData());
}

// Runs the tests under a QCoreApplication, which gives the sockets, timers and child processes
// their event loop and needs no display.
QTEST_GUILESS_MAIN(TestTool)
#include "tst_tool.moc"
