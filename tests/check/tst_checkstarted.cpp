// SPDX-License-Identifier: MIT
#include "ZuTestShard.h"
#include "ZuTestWait.h"
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <signal.h>

namespace {

// Far above what any row takes, far below the one-minute first wait that
// --listen once kept whatever --timeout said.
constexpr int kRunMs = 45000;

QString fixture()
{
    // The macro has to expand to a string literal, since the path is built by joining adjacent
    // literals at compile time.
    return QStringLiteral(ZU_SOURCE_DIR "/tests/check/started_companion.py");
}

// Signal 0 delivers nothing and only asks whether the process exists. One that has exited but has
// not yet been reaped by its parent still counts as existing.
bool running(qint64 nPid)
{
    return ::kill(pid_t(nPid), 0) == 0;
}

} // namespace

// zusocket check starting the companion itself (-- PROGRAM), by the start
// convention, against fixtures that leave, stay, never announce or chatter.
class TestCheckStarted : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls init() before each data row, so the macro is evaluated for every row and not
    // once for the whole function.
    void init() { ZU_TEST_SHARD(); }
    void started_data();
    void started();
};

// Each row must stream its values in the order of these columns and with exactly their types,
// which is why empty cells are spelled QStringList() and QByteArray().
void TestCheckStarted::started_data()
{
    QTest::addColumn<QStringList>("listArguments");
    // The rows expect 0 when all chosen cases pass, 1 when a case fails, 2 for arguments that do
    // not fit together and 3 when there is no companion to talk to.
    QTest::addColumn<int>("nExitCode");
    QTest::addColumn<QStringList>("listOutput"); // parts of standard output
    QTest::addColumn<QByteArray>("baError");     // a part of standard error
    QTest::addColumn<int>("nErrorLines");        // -1: any number

    const QString strPython = QStringLiteral(ZU_PYTHON);
    // Everything from "--" on belongs to the program, so this list goes last. The first row runs:
    // check 1.1 3.1 6 -- python started_companion.py leaves.
    const auto companion = [&](const char *pszBehaviour) {
        return QStringList{QStringLiteral("--"), strPython, fixture(),
                           QString::fromLatin1(pszBehaviour)};
    };
    // "6" picks the whole group, hence the results expected for both 6.1 and 6.2.
    const QStringList listCases{QStringLiteral("1.1"), QStringLiteral("3.1"), QStringLiteral("6")};
    const QStringList listPasses{QStringLiteral("1.1  pass"), QStringLiteral("6.1  pass"),
                                 QStringLiteral("6.2  pass")};

    QTest::newRow("ends when closed, local socket")
            << (listCases + companion("leaves")) << 0
            << (listPasses + QStringList{QStringLiteral("local socket")}) << QByteArray() << 0;
    QTest::newRow("ends when closed, tcp")
            << (QStringList{QStringLiteral("--tcp")} + listCases + companion("leaves")) << 0
            << (listPasses + QStringList{QStringLiteral("127.0.0.1:")}) << QByteArray() << 0;
    // Staying alive fails 6.2 alone: 6.1 still passes, and the exit code becomes 1.
    QTest::newRow("keeps listening")
            << (listCases + companion("stays")) << 1
            << QStringList{QStringLiteral("6.1  pass"), QStringLiteral("6.2  fail"),
                           QStringLiteral("still runs 2000 ms after"),
                           QStringLiteral("ZUSOCKET_ROLE=listen")}
            << QByteArray() << 0;
    // The stray line and the repeated announcement count against 6.1, while 1.1 must still pass
    // over the same companion.
    QTest::newRow("a line before, a second announcement")
            << (listCases + companion("chatty")) << 1
            << QStringList{QStringLiteral("1.1  pass"), QStringLiteral("6.1  fail"),
                           QStringLiteral("\"starting up\": print the announcement first"),
                           QStringLiteral("2 announcement lines came")}
            << QByteArray() << 0;
    QTest::newRow("never announces")
            << (QStringList{QStringLiteral("--timeout"), QStringLiteral("1000")}
                + companion("silent"))
            << 3 << QStringList() << QByteArray("did not print {\"listening\":") << 1;
    QTest::newRow("cannot start") << QStringList{QStringLiteral("--"),
                                                 QStringLiteral("/nonexistent/zu-companion")}
                                  << 3 << QStringList()
                                  << QByteArray("cannot start /nonexistent/zu-companion") << 1;
    QTest::newRow("tcp without a program")
            << QStringList{QStringLiteral("--tcp"), QStringLiteral("--port"), QStringLiteral("1")}
            << 2 << QStringList() << QByteArray("--tcp applies to") << 1;
    // The whole run against each reference companion, on both transports; the
    // held connection keeps it there while the cases come and go, and 6.2
    // sees it leave once that connection closes too.
    const QList<QPair<const char *, QStringList>> listReference{
            {"tool", {QStringLiteral(ZU_TOOL_EXECUTABLE), QStringLiteral("companion")}},
            {"C", {QStringLiteral(ZU_C_COMPANION)}},
            {"Python", {strPython, QStringLiteral(ZU_PYTHON_COMPANION)}},
            {"JavaScript", {QStringLiteral(ZU_NODE), QStringLiteral(ZU_NODE_COMPANION)}}};
    for (const auto &reference : listReference) {
        const QStringList listProgram = QStringList{QStringLiteral("--")} + reference.second;
        // The leading space matters: without it "10 failed" would match as well.
        const QStringList listEnd{QStringLiteral(" 0 failed"), QStringLiteral("6.2  pass")};
        // The string behind qPrintable() lives only until the end of this statement; that is
        // enough because newRow() copies the name.
        QTest::newRow(qPrintable(
                QStringLiteral("%1 companion, local socket").arg(QLatin1String(reference.first))))
                << listProgram << 0 << listEnd << QByteArray() << -1;
        QTest::newRow(
                qPrintable(QStringLiteral("%1 companion, tcp").arg(QLatin1String(reference.first))))
                << (QStringList{QStringLiteral("--tcp")} + listProgram) << 0 << listEnd
                << QByteArray() << -1;
    }
    // Nothing to talk to is one line on standard error, within the --timeout given.
    QTest::newRow("listen, shorter timeout")
            << QStringList{QStringLiteral("--listen"), QStringLiteral("0"),
                           QStringLiteral("--timeout"), QStringLiteral("1000"),
                           QStringLiteral("1.1")}
            << 3 << QStringList() << QByteArray("within 1000 ms") << 1;
    // With no "--" nothing is started, so the checker can only connect to the given port.
    QTest::newRow("port where nothing listens")
            << QStringList{QStringLiteral("--port"), QStringLiteral("1"), QStringLiteral("1.1")}
            << 3 << QStringList() << QByteArray("cannot connect to 127.0.0.1:1") << 1;
}

void TestCheckStarted::started()
{
    QFETCH(QStringList, listArguments);
    QFETCH(int, nExitCode);
    QFETCH(QStringList, listOutput);
    QFETCH(QByteArray, baError);
    QFETCH(int, nErrorLines);

    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    // A fresh directory for each row means that a process id left by an earlier row can never be
    // read here.
    const QString strPidFile = directory.filePath(QStringLiteral("companion.pid"));
    // setProcessEnvironment() replaces the whole environment, so the variable is added to a copy
    // of the current one; otherwise the checker would lose PATH and the rest.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZU_TEST_PID_FILE"), strPidFile);

    QProcess checker;
    checker.setProcessEnvironment(environment);
    checker.start(QStringLiteral(ZU_TOOL_EXECUTABLE),
                  QStringList{QStringLiteral("check")} + listArguments);
    QVERIFY(checker.waitForStarted(kRunMs));
    if (!checker.waitForFinished(kRunMs)) {
        // QFAIL returns from the function, so the checker is killed and waited for first, before
        // its QProcess is destroyed.
        checker.kill();
        checker.waitForFinished(kRunMs);
        QFAIL("the checker did not end in time");
    }
    const QString strOutput = QString::fromUtf8(checker.readAllStandardOutput());
    const QByteArray baErrors = checker.readAllStandardError();
    // Both outputs go into one arg() call, so a "%1" or "%3" inside the checker's own text is not
    // taken for a placeholder.
    QVERIFY2(checker.exitCode() == nExitCode,
             qPrintable(QStringLiteral("exit %1\n%2\n%3")
                                .arg(checker.exitCode())
                                .arg(strOutput, QString::fromUtf8(baErrors))));
    for (const QString &strPart : listOutput)
        QVERIFY2(strOutput.contains(strPart),
                 qPrintable(strPart + QStringLiteral("\n") + strOutput));
    // An empty baError is found in any output, so in those rows only the line count below
    // restricts standard error.
    QVERIFY2(baErrors.contains(baError), baErrors.constData());
    if (nErrorLines >= 0)
        QVERIFY2(baErrors.count('\n') == nErrorLines, baErrors.constData());

    // Whatever the verdict, the companion the checker started is gone with it.
    QFile pidFile(strPidFile);
    // A row that leaves no process id file skips this part.
    if (pidFile.open(QIODevice::ReadOnly)) {
        const qint64 nPid = pidFile.readAll().toLongLong();
        // Text that is not a number converts to 0, and kill() with 0 addresses the test's own
        // process group, which always exists. Negative values address groups too.
        QVERIFY(nPid > 0);
        // The process may take a moment to disappear after the checker has exited, so the
        // condition is retried and not tested just once.
        ZU_TRY_VERIFY(!running(nPid), 10000);
    }
}

// No GUI application is created, so the test runs without a display.
QTEST_GUILESS_MAIN(TestCheckStarted)
#include "tst_checkstarted.moc"
