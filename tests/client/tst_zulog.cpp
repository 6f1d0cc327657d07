// SPDX-License-Identifier: MIT
#include "platform/ZuLog.h"
#include "platform/ZuLogLimiter.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QMutex>
#include <QtTest/QtTest>

namespace {

// Holds copies, because the context given to a message handler carries plain pointers that need
// not outlive the call.
struct Message {
    QtMsgType type;
    QByteArray baCategory;
    QString strText;
};

// Guards g_listMessages alone. g_previous is set once in initTestCase() and afterwards only read.
QMutex g_mutex;
QList<Message> g_listMessages;
QtMessageHandler g_previous = nullptr;

// Keeps messages whose category starts with "ZU" and passes the others to the handler that was
// there before, so Qt's own warnings still show up in the test output. Kept messages are not
// printed.
void recordMessage(QtMsgType type, const QMessageLogContext &context, const QString &strText)
{
    // A message may come without a category. A null pointer becomes an empty name, which fails the
    // prefix test and takes the path to the previous handler.
    const QByteArray baCategory(context.category ? context.category : "");
    if (!baCategory.startsWith("ZU")) {
        if (g_previous)
            g_previous(type, context, strText);
        return;
    }
    // Locked only around the append, so the previous handler is never called with the mutex held.
    QMutexLocker locker(&g_mutex);
    g_listMessages.append(Message{type, baCategory, strText});
}

// Empties the list as it reads it: a second call returns just what was logged since the first. The
// tests use this to check that nothing more was written.
QList<Message> takeMessages()
{
    QMutexLocker locker(&g_mutex);
    QList<Message> listMessages;
    listMessages.swap(g_listMessages);
    return listMessages;
}

} // namespace

class TestZuLog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void levelSelectsMessageType_data();
    void levelSelectsMessageType();
    void debugOffByDefaultWithoutFormatting();
    void debugEnabledByRule();
    void debugEnabledByEnvironment();

    void limiterLetsAFewThroughAndCounts_data();
    void limiterLetsAFewThroughAndCounts();
    void limiterCountsKindsApartAndNotesAtTheEnd();
    void countsAreGrouped_data();
    void countsAreGrouped();
};

namespace {

// The texts a limited caller logs: its own line when let through, and the
// limiter's notes, in the order the log received them.
QStringList texts(const QList<Message> &listMessages)
{
    QStringList listTexts;
    for (const Message &message : listMessages)
        listTexts.append(message.strText);
    return listTexts;
}

} // namespace

void TestZuLog::initTestCase()
{
    // The handler stays installed for the whole run. The tests below see no messages without it.
    g_previous = qInstallMessageHandler(&recordMessage);
}

void TestZuLog::cleanup()
{
    // Runs after each test function and each data row. Passing an empty string drops the rules the
    // test set, and taking the messages discards what a test that failed halfway left behind, so
    // neither reaches the next one.
    QLoggingCategory::setFilterRules(QString());
    takeMessages();
}

void TestZuLog::levelSelectsMessageType_data()
{
    QTest::addColumn<int>("nLevel");
    QTest::addColumn<int>("nType");

    QTest::newRow("0 is debug") << 0 << int(QtDebugMsg);
    QTest::newRow("1 is info") << 1 << int(QtInfoMsg);
    QTest::newRow("2 is warning") << 2 << int(QtWarningMsg);
    // Levels above 2 have no type of their own and count as warnings.
    QTest::newRow("7 is warning") << 7 << int(QtWarningMsg);
}

void TestZuLog::levelSelectsMessageType()
{
    QFETCH(int, nLevel);
    QFETCH(int, nType);

    // Debug output of these categories is off by default, so without this rule the row for level 0
    // would find no message. The rows for the other levels do not depend on it.
    QLoggingCategory::setFilterRules(QStringLiteral("ZUTEST.debug=true"));
    Log("ZUTEST", nLevel, "%d Ready to request  : %d", 1234, -5);

    const QList<Message> listMessages = takeMessages();
    // Must come before at(0): QCOMPARE leaves the function when it fails, so an empty list is not
    // indexed.
    QCOMPARE(listMessages.size(), 1);
    QCOMPARE(int(listMessages.at(0).type), nType);
    // The tag travels as the category, so the text is the formatted line alone.
    QCOMPARE(listMessages.at(0).baCategory, QByteArray("ZUTEST"));
    QCOMPARE(listMessages.at(0).strText, QStringLiteral("1234 Ready to request  : -5"));
}

void TestZuLog::debugOffByDefaultWithoutFormatting()
{
    // Rules from the environment could switch on the very debug output whose default is tested
    // here.
    if (!qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"))
        QSKIP("logging rules set from outside");

    // %n reports whether the line was formatted at all.
    int nFormatted = -1;
    Log("ZUSOCKET", 0, "trace%n", &nFormatted);
    // Had the line been formatted, %n would have stored 5, the length of "trace". The -1 left in
    // place shows that a disabled level costs no formatting.
    QCOMPARE(nFormatted, -1);
    QVERIFY(takeMessages().isEmpty());

    Log("ZUSOCKET", 1, "notable%n", &nFormatted);
    // "notable" has 7 characters, so the info line did go through the formatter, and %n itself
    // printed nothing.
    QCOMPARE(nFormatted, 7);
    const QList<Message> listMessages = takeMessages();
    QCOMPARE(listMessages.size(), 1);
    QCOMPARE(listMessages.at(0).type, QtInfoMsg);
    QCOMPARE(listMessages.at(0).strText, QStringLiteral("notable"));
}

void TestZuLog::debugEnabledByRule()
{
    QLoggingCategory::setFilterRules(QStringLiteral("ZUSOCKET.debug=true"));
    Log("ZUSOCKET", 0, "Got a response: %d", 3);

    // Each call replaces the rules set before, so this one also takes back ZUSOCKET.debug=true.
    // The message already recorded stays in the list, and the info line that follows is filtered
    // out, which leaves one.
    QLoggingCategory::setFilterRules(QStringLiteral("ZUSOCKET.info=false"));
    Log("ZUSOCKET", 1, "Socket disconnected");

    const QList<Message> listMessages = takeMessages();
    QCOMPARE(listMessages.size(), 1);
    QCOMPARE(listMessages.at(0).type, QtDebugMsg);
    QCOMPARE(listMessages.at(0).strText, QStringLiteral("Got a response: 3"));
}

void TestZuLog::debugEnabledByEnvironment()
{
    // The variable has to be set before the program starts and must match exactly. An ordinary run
    // skips this test.
    if (qgetenv("QT_LOGGING_RULES") != "ZUSOCKET.debug=true")
        QSKIP("run with QT_LOGGING_RULES=ZUSOCKET.debug=true");

    Log("ZUSOCKET", 0, "Got a response: %d", 9);
    const QList<Message> listMessages = takeMessages();
    QCOMPARE(listMessages.size(), 1);
    QCOMPARE(listMessages.at(0).type, QtDebugMsg);
    QCOMPARE(listMessages.at(0).strText, QStringLiteral("Got a response: 9"));
}

void TestZuLog::limiterLetsAFewThroughAndCounts_data()
{
    QTest::addColumn<int>("nFlood");           // events at 0 ms
    QTest::addColumn<QList<int>>("listLater"); // one event at each of these times
    QTest::addColumn<QStringList>("listLogged");

    const QStringList listFive = {QStringLiteral("line 0"), QStringLiteral("line 1"),
                                  QStringLiteral("line 2"), QStringLiteral("line 3"),
                                  QStringLiteral("line 4")};
    // 200,000 events fall into one window. Five get through and 200,000 - 5 = 199,995 are counted
    // in the closing note.
    QTest::newRow("flood in one window, counted at the end")
            << 200000 << QList<int>()
            << listFive + QStringList{QStringLiteral("UnexpectedAnswer ... 199,995 more")};
    // Events 0 to 7 come at 0 ms: five pass and three are held back. Event 8 at 1000 ms opens a
    // new window, and the note about the old one must be logged before its line.
    QTest::newRow("count written before the next window's first line") << 8 << QList<int>{1000}
                                                                       << listFive
                    + QStringList{QStringLiteral("UnexpectedAnswer ... 3 more"),
                                  QStringLiteral("line 8")};
    // Six events at 0 ms and one at 999 ms share a window, so 7 - 5 = 2 are held back. Together
    // with the row above this puts the window's end at exactly 1000 ms.
    QTest::newRow("window not over 1 ms before its end")
            << 6 << QList<int>{999}
            << listFive + QStringList{QStringLiteral("UnexpectedAnswer ... 2 more")};
    // No window gets more than four events (0 to 750 ms, 1000 to 1750 ms, then 2000 ms), so all
    // nine pass and no note is due.
    QTest::newRow("a few a second all let through")
            << 1 << QList<int>{250, 500, 750, 1000, 1250, 1500, 1750, 2000}
            << QStringList{QStringLiteral("line 0"), QStringLiteral("line 1"),
                           QStringLiteral("line 2"), QStringLiteral("line 3"),
                           QStringLiteral("line 4"), QStringLiteral("line 5"),
                           QStringLiteral("line 6"), QStringLiteral("line 7"),
                           QStringLiteral("line 8")};
}

// Each row twice: the limiter writing its notes, and handing them back for a
// caller that writes them after releasing its lock, which must log the same.
void TestZuLog::limiterLetsAFewThroughAndCounts()
{
    QFETCH(int, nFlood);
    QFETCH(QList<int>, listLater);
    QFETCH(QStringList, listLogged);

    for (const bool bHandBack : {false, true}) {
        // The clock is a plain variable that the limiter reads through the lambda. It is declared
        // first so that it outlives the limiter, and time moves only when the test sets it.
        qint64 nNow = 0;
        ZuLogLimiter limiter("ZUTEST", 1, [&nNow] { return nNow; });
        int nEvent = 0;
        const auto event = [&] {
            bool bAdmit;
            if (bHandBack) {
                QByteArray baNote;
                bAdmit = limiter.admit(4, "UnexpectedAnswer", &baNote);
                // Logged before the caller's own line, to give the same order as the limiter that
                // writes its notes itself.
                if (!baNote.isEmpty())
                    Log("ZUTEST", 1, "%s", baNote.constData());
            } else {
                bAdmit = limiter.admit(4, "UnexpectedAnswer");
            }
            if (bAdmit)
                Log("ZUTEST", 1, "line %d", nEvent);
            ++nEvent;
        };
        for (int i = 0; i < nFlood; ++i)
            event();
        for (int nTime : qAsConst(listLater)) {
            nNow = nTime;
            event();
        }
        if (bHandBack) {
            // takeNotes() stands in for finish() here: it hands over the counts still owed, which
            // the caller then logs.
            for (const QByteArray &baNote : limiter.takeNotes())
                Log("ZUTEST", 1, "%s", baNote.constData());
        } else {
            limiter.finish();
        }
        QCOMPARE(texts(takeMessages()), listLogged);
        // What was written is not written again.
        limiter.finish();
        // Checks both passes: neither finish() nor takeNotes() may leave a count behind that a
        // later finish() would log again.
        QVERIFY(takeMessages().isEmpty());
    }
}

void TestZuLog::limiterCountsKindsApartAndNotesAtTheEnd()
{
    qint64 nNow = 0;
    {
        ZuLogLimiter limiter("ZUTEST", 2, [&nNow] { return nNow; });
        // Seven events of kind 1: the first five are admitted and two are counted. The clock
        // stands still, so they share one window.
        for (int i = 0; i < 7; ++i)
            QCOMPARE(limiter.admit(1, "Client 3: DeliveryStopped"), i < 5);
        // Another kind has a window of its own.
        QVERIFY(limiter.admit(2, "Client 3: FrameTooLarge"));
        // Held-back events are not logged at once; their count waits for a new window, finish() or
        // the end of the limiter.
        QVERIFY(takeMessages().isEmpty());
    } // a limiter that goes away writes what it still owes
    const QList<Message> listMessages = takeMessages();
    // There is one note only. The second kind had nothing held back and so owes none.
    QCOMPARE(texts(listMessages),
             QStringList{QStringLiteral("Client 3: DeliveryStopped ... 2 more")});
    // The 2 given to the constructor is the level at which the notes are logged, and Log() turns
    // level 2 into a warning.
    QCOMPARE(listMessages.at(0).type, QtWarningMsg);
}

void TestZuLog::countsAreGrouped_data()
{
    QTest::addColumn<quint64>("nCount");
    QTest::addColumn<QByteArray>("baText");

    QTest::newRow("zero") << quint64(0) << QByteArray("0");
    QTest::newRow("three digits") << quint64(999) << QByteArray("999");
    // The first number that needs a comma; 999 in the row above is the last without one.
    QTest::newRow("four digits") << quint64(1000) << QByteArray("1,000");
    QTest::newRow("six digits") << quint64(199990) << QByteArray("199,990");
    QTest::newRow("seven digits") << quint64(1234567) << QByteArray("1,234,567");
    // The largest 64-bit value, with 20 digits and six commas, so a buffer or a signed type that
    // is too small shows here.
    QTest::newRow("largest") << quint64(18446744073709551615ULL)
                             << QByteArray("18,446,744,073,709,551,615");
}

void TestZuLog::countsAreGrouped()
{
    QFETCH(quint64, nCount);
    QFETCH(QByteArray, baText);

    QCOMPARE(ZuLogLimiter::grouped(nCount), baText);
}

QTEST_GUILESS_MAIN(TestZuLog)
#include "tst_zulog.moc"
