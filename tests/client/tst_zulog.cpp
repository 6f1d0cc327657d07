#include "ZuLog.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QMutex>
#include <QtTest/QtTest>

namespace {

struct Message {
    QtMsgType type;
    QByteArray baCategory;
    QString strText;
};

QMutex g_mutex;
QList<Message> g_listMessages;
QtMessageHandler g_previous = nullptr;

void recordMessage(QtMsgType type, const QMessageLogContext &context, const QString &strText)
{
    const QByteArray baCategory(context.category ? context.category : "");
    if (!baCategory.startsWith("ZU")) {
        if (g_previous)
            g_previous(type, context, strText);
        return;
    }
    QMutexLocker locker(&g_mutex);
    g_listMessages.append(Message{type, baCategory, strText});
}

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

private slots:
    void initTestCase();
    void cleanup();

    void levelSelectsMessageType_data();
    void levelSelectsMessageType();
    void debugOffByDefaultWithoutFormatting();
    void debugEnabledByRule();
    void debugEnabledByEnvironment();
};

void TestZuLog::initTestCase()
{
    g_previous = qInstallMessageHandler(&recordMessage);
}

void TestZuLog::cleanup()
{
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
    QTest::newRow("7 is warning") << 7 << int(QtWarningMsg);
}

void TestZuLog::levelSelectsMessageType()
{
    QFETCH(int, nLevel);
    QFETCH(int, nType);

    QLoggingCategory::setFilterRules(QStringLiteral("ZUTEST.debug=true"));
    Log("ZUTEST", nLevel, "%d Ready to request  : %d", 1234, -5);

    const QList<Message> listMessages = takeMessages();
    QCOMPARE(listMessages.size(), 1);
    QCOMPARE(int(listMessages.at(0).type), nType);
    // The tag travels as the category, so the text is the formatted line alone.
    QCOMPARE(listMessages.at(0).baCategory, QByteArray("ZUTEST"));
    QCOMPARE(listMessages.at(0).strText, QStringLiteral("1234 Ready to request  : -5"));
}

void TestZuLog::debugOffByDefaultWithoutFormatting()
{
    if (!qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"))
        QSKIP("logging rules set from outside");

    // %n reports whether the line was formatted at all.
    int nFormatted = -1;
    Log("ZUSOCKET", 0, "trace%n", &nFormatted);
    QCOMPARE(nFormatted, -1);
    QVERIFY(takeMessages().isEmpty());

    Log("ZUSOCKET", 1, "notable%n", &nFormatted);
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

    QLoggingCategory::setFilterRules(QStringLiteral("ZUSOCKET.info=false"));
    Log("ZUSOCKET", 1, "Socket disconnected");

    const QList<Message> listMessages = takeMessages();
    QCOMPARE(listMessages.size(), 1);
    QCOMPARE(listMessages.at(0).type, QtDebugMsg);
    QCOMPARE(listMessages.at(0).strText, QStringLiteral("Got a response: 3"));
}

void TestZuLog::debugEnabledByEnvironment()
{
    if (qgetenv("QT_LOGGING_RULES") != "ZUSOCKET.debug=true")
        QSKIP("run with QT_LOGGING_RULES=ZUSOCKET.debug=true");

    Log("ZUSOCKET", 0, "Got a response: %d", 9);
    const QList<Message> listMessages = takeMessages();
    QCOMPARE(listMessages.size(), 1);
    QCOMPARE(listMessages.at(0).type, QtDebugMsg);
    QCOMPARE(listMessages.at(0).strText, QStringLiteral("Got a response: 9"));
}

QTEST_GUILESS_MAIN(TestZuLog)
#include "tst_zulog.moc"
