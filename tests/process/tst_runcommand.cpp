// SPDX-License-Identifier: MIT
#include "ZuChildProcess.h"
#include "ZuTestTimeouts.h"

#include <QtTest/QtTest>

// zusocket run, driven as a user drives it.
class TestRunCommand : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void run_data();
    void run();
};

// A row is what follows "run" on the command line, the bytes for standard input, and what must
// come out. The exit codes in use are 0 for success, 1 when a frame is over the limit or the
// restarts are used up, 2 for a wrong command line and 3 when no companion was met.
void TestRunCommand::run_data()
{
    QTest::addColumn<QStringList>("listArguments");
    QTest::addColumn<QByteArray>("baInput");
    QTest::addColumn<int>("nExitCode");
    QTest::addColumn<QByteArray>("baOutput");
    // Searched for anywhere in standard error, unlike baOutput, which must match to the byte. In
    // rows that give no text, only the line count says something about standard error.
    QTest::addColumn<QByteArray>("baErrors"); // a part of standard error
    // Counted as newline characters, so a last line without one would not be included.
    QTest::addColumn<int>("nErrorLines");     // -1: any number

    // The list starts with "--", which parts the arguments of run from the program and its own
    // arguments. Options and texts for run must therefore be put in front of it.
    const QStringList listPython = QStringList{QStringLiteral("--"), ZuChildProcess::pythonPath()}
            + ZuChildProcess::pythonCompanion({});
    // The answers show the two forms of text: "hello" comes back wrapped in an echo object,
    // "raw:x" as the bare value "x". The ids count up in argument order.
    QTest::newRow("texts as arguments, Python companion")
            << (QStringList{QStringLiteral("hello"), QStringLiteral("raw:x")} + listPython)
            << QByteArray() << 0
            << QByteArray("{\"id\":\"0001\",\"value\":{\"echo\":\"hello\"}}\n{\"id\":\"0002\","
                          "\"value\":\"x\"}\n")
            << QByteArray() << 0;
    // The same executable plays both sides here, as "run" and as "companion".
    const QStringList listTool{QStringLiteral("--"), ZuChildProcess::toolPath(),
                               QStringLiteral("companion")};
    // Shared by the local socket row and the tcp row, so the transport must leave no trace in the
    // output.
    const QByteArray baEchoes("{\"id\":\"0001\",\"value\":{\"echo\":\"a\"}}\n"
                              "{\"id\":\"0002\",\"value\":{\"echo\":\"b\"}}\n");
    QTest::newRow("lines of standard input, zusocket companion")
            << listTool << QByteArray("a\nb\n") << 0 << baEchoes << QByteArray() << 0;
    // "--tcp" goes before listTool; behind the "--" it would be passed to the companion instead.
    QTest::newRow("tcp, zusocket companion")
            << (QStringList{QStringLiteral("--tcp")} + listTool) << QByteArray("a\nb\n") << 0
            << baEchoes << QByteArray() << 0;
    QTest::newRow("explicit socket, Python companion")
            << (QStringList{QStringLiteral("--socket"), QStringLiteral("raw:x")} + listPython)
            << QByteArray() << 0 << QByteArray("{\"id\":\"0001\",\"value\":\"x\"}\n")
            << QByteArray() << 0;
    // The server role: plain lines out, each answer's text back.
    const QByteArray baMessages("{\"message\":\"a\"}\n{\"message\":\"b\"}\n");
    // Both sides change roles: "--listen" stands before the "--" and is for run, while "--connect"
    // is appended behind it and reaches the companion. The Python companion below gets the same
    // arguments as in the rows above, without such a switch.
    QTest::newRow("server role, local socket, zusocket companion")
            << (QStringList{QStringLiteral("--listen")} + listTool << QStringLiteral("--connect"))
            << QByteArray("a\nb\n") << 0 << baMessages << QByteArray() << 0;
    QTest::newRow("server role, tcp, Python companion")
            << (QStringList{QStringLiteral("--listen"), QStringLiteral("--tcp"),
                            QStringLiteral("a"), QStringLiteral("b")}
                + listPython)
            << QByteArray() << 0 << baMessages << QByteArray() << 0;
    // A frame over the limit stops delivery, and the run says which option raises it.
    QTest::newRow("answer over --max-frame-size")
            << (QStringList{QStringLiteral("--max-frame-size"), QStringLiteral("64"),
                            QString(100, QLatin1Char('y'))}
                + listTool)
            << QByteArray() << 1 << QByteArray() << QByteArray("--max-frame-size raises it") << -1;
    // Nothing to talk to: exit code 3 and exactly one line saying why.
    QTest::newRow("program that cannot start")
            << QStringList{QStringLiteral("x"), QStringLiteral("--"),
                           QStringLiteral("/nonexistent/zu-companion")}
            << QByteArray() << 3 << QByteArray() << QByteArray("did not start") << 1;
    // A program that runs and says nothing, in either meeting.
    const QStringList listSilent{QStringLiteral("--timeout"),
                                 QStringLiteral("1000"),
                                 QStringLiteral("x"),
                                 QStringLiteral("--"),
                                 ZuChildProcess::pythonPath(),
                                 QStringLiteral("-c"),
                                 QStringLiteral("import time; time.sleep(60)")};
    // The child sleeps for 60 s, so the 1000 ms timeout is what ends the wait. The list begins
    // with an option, which lets the next row put "--listen" in front of it.
    QTest::newRow("program that never announces")
            << listSilent << QByteArray() << 3 << QByteArray() << QByteArray("within 1000 ms") << 1;
    QTest::newRow("program that never connects")
            << (QStringList{QStringLiteral("--listen")} + listSilent) << QByteArray() << 3
            << QByteArray() << QByteArray("within 1000 ms") << 1;
    // The child exits with 4 each time. "2/60" allows two restarts in 60 s, so it is started three
    // times before run gives up, with its own exit code 1 and not the child's 4.
    QTest::newRow("companion that exits, restart limit")
            << QStringList{QStringLiteral("--restart"),
                           QStringLiteral("2/60"),
                           QStringLiteral("x"),
                           QStringLiteral("--"),
                           ZuChildProcess::pythonPath(),
                           QStringLiteral("-c"),
                           QStringLiteral(
                                   "import sys; print('oops', file=sys.stderr); sys.exit(4)")}
            << QByteArray() << 1 << QByteArray()
            << QByteArray("restarted 2 times within 60 s: not restarted again") << -1;
    // Without a "--" the text has no program to go to. That is a wrong command line, exit code 2,
    // and is told apart from a program that could not be reached, exit code 3.
    QTest::newRow("no program") << QStringList{QStringLiteral("x")} << QByteArray() << 2
                                << QByteArray() << QByteArray("no PROGRAM after \"--\"") << 1;
    QTest::newRow("both transports")
            << (QStringList{QStringLiteral("--socket"), QStringLiteral("--tcp")} + listTool)
            << QByteArray() << 2 << QByteArray() << QByteArray("give --socket or --tcp, not both")
            << 1;
}

void TestRunCommand::run()
{
    QFETCH(QStringList, listArguments);
    QFETCH(QByteArray, baInput);
    QFETCH(int, nExitCode);
    QFETCH(QByteArray, baOutput);
    QFETCH(QByteArray, baErrors);
    QFETCH(int, nErrorLines);

    ZuChildProcess tool;
    // "run" is put in front here, so the rows hold only what comes after it.
    QVERIFY(tool.start(ZuChildProcess::toolPath(),
                       QStringList{QStringLiteral("run")} + listArguments));
    // The write is buffered, and QProcess closes the channel only once the buffer has gone out.
    // The tool thus gets all of baInput and then the end of its input, which tells it that no more
    // lines follow.
    tool.process().write(baInput);
    tool.process().closeWriteChannel();
    // The exit code and the collected output are complete only after the exit, so the comparisons
    // wait for it.
    QVERIFY(tool.waitForExit(ZuTestTimeouts::kProcessMs));
    QCOMPARE(tool.process().exitCode(), nExitCode);
    QCOMPARE(tool.output(), baOutput);
    const QByteArray baStandardError = tool.errors();
    // The message on failure is the standard error itself, which shows what the tool said instead.
    QVERIFY2(baStandardError.contains(baErrors), baStandardError.constData());
    if (nErrorLines >= 0)
        QVERIFY2(baStandardError.count('\n') == nErrorLines, baStandardError.constData());
}

QTEST_GUILESS_MAIN(TestRunCommand)
#include "tst_runcommand.moc"
