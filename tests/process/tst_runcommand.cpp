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

// A row holds what follows "run" on the command line, the standard input, and the results
// expected. What stands after "--" is the companion's own command.
void TestRunCommand::run_data()
{
    QTest::addColumn<QStringList>("listArguments");
    QTest::addColumn<QByteArray>("baInput");
    QTest::addColumn<int>("nExitCode");
    QTest::addColumn<QByteArray>("baOutput");
    QTest::addColumn<QByteArray>("baErrors"); // a part of standard error

    const QStringList listPython = QStringList{QStringLiteral("--"), ZuChildProcess::pythonPath()}
            + ZuChildProcess::pythonCompanion({});
    // The answers are numbered 1 and 2 in the order of the texts. "hello" comes back inside an
    // "echo" object, while "raw:x" gives the bare string "x".
    QTest::newRow("texts as arguments, Python companion")
            << (QStringList{QStringLiteral("hello"), QStringLiteral("raw:x")} + listPython)
            << QByteArray() << 0
            << QByteArray("{\"id\":1,\"value\":{\"echo\":\"hello\"}}\n{\"id\":2,\"value\":\"x\"}\n")
            << QByteArray();
    // With no text before "--", the texts are taken from standard input, one from each line.
    QTest::newRow("lines of standard input, zusocket companion")
            << QStringList{QStringLiteral("--"), ZuChildProcess::toolPath(),
                           QStringLiteral("companion")}
            << QByteArray("a\nb\n") << 0
            << QByteArray("{\"id\":1,\"value\":{\"echo\":\"a\"}}\n{\"id\":2,\"value\":{\"echo\":"
                          "\"b\"}}\n")
            << QByteArray();
    // "2/60" allows two restarts within 60 s, so the child runs three times. It exits with 4, but
    // the tool reports its own code 1.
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
            << QByteArray("restarted 2 times within 60 s: not restarted again");
    // Code 2 sets a wrong command line apart from a companion that failed, which gives 1.
    QTest::newRow("no program") << QStringList{QStringLiteral("x")} << QByteArray() << 2
                                << QByteArray() << QByteArray("no PROGRAM after \"--\"");
}

void TestRunCommand::run()
{
    QFETCH(QStringList, listArguments);
    QFETCH(QByteArray, baInput);
    QFETCH(int, nExitCode);
    QFETCH(QByteArray, baOutput);
    QFETCH(QByteArray, baErrors);

    ZuChildProcess tool;
    QVERIFY(tool.start(ZuChildProcess::toolPath(),
                       QStringList{QStringLiteral("run")} + listArguments));
    tool.process().write(baInput);
    // Tells the tool that no more lines will come; without it, a tool reading standard input would
    // go on waiting.
    tool.process().closeWriteChannel();
    QVERIFY(tool.waitForExit(ZuTestTimeouts::kProcessMs));
    QCOMPARE(tool.process().exitCode(), nExitCode);
    QCOMPARE(tool.output(), baOutput);
    // An empty baErrors is contained in any text, so rows that leave it empty do not check
    // standard error.
    QVERIFY2(tool.errors().contains(baErrors), tool.errors().constData());
}

QTEST_GUILESS_MAIN(TestRunCommand)
#include "tst_runcommand.moc"
