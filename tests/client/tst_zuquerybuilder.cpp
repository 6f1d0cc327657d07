// SPDX-License-Identifier: MIT
#include "ZuSocketClient.h"
#include "ZuTestStrings.h"

#include <QtTest/QtTest>

// Checks the text ZuSocketClient::buildQuery makes from a scheme, a path and a map of parameters.
// buildQuery_data fills a table of cases, and QtTest runs buildQuery once per row, pairing the two
// by the _data suffix. A row carries its map as a flat string list, which the test turns into a
// QMultiMap. Rows without a repeated key are checked a second time through a QMap.
class TestZuQueryBuilder : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void buildQuery_data();
    void buildQuery();
};

void TestZuQueryBuilder::buildQuery_data()
{
    QTest::addColumn<QString>("strScheme");
    QTest::addColumn<QString>("strPath");
    // Key, value, key, value, …, each pair inserted as one more entry.
    QTest::addColumn<QStringList>("listEntries");
    QTest::addColumn<QString>("strExpected");

    const QString strHttp = QStringLiteral("http");
    const QString strPath = QStringLiteral("host/do");

    QTest::newRow("empty map has no query")
            << strHttp << strPath << QStringList() << QStringLiteral("http://host/do");
    QTest::newRow("one pair") << strHttp << strPath << zuStrings({"a", "1"})
                              << QStringLiteral("http://host/do?a=1");
    QTest::newRow("empty value") << strHttp << strPath << zuStrings({"a", ""})
                                 << QStringLiteral("http://host/do?a=");
    QTest::newRow("empty key and value")
            << strHttp << strPath << zuStrings({"", ""}) << QStringLiteral("http://host/do?=");
    // The one value mixes characters that stay as they are (-._~) with ones that must be escaped.
    // The umlaut becomes two escapes, %C3%A4, because its UTF-8 form has two bytes.
    QTest::newRow("value encoded, uppercase digits")
            << strHttp << strPath
            << QStringList{QStringLiteral("v"), QStringLiteral("a b/ä%-._~?&=+")}
            << QStringLiteral("http://host/do?v=a%20b%2F%C3%A4%25-._~%3F%26%3D%2B");
    QTest::newRow("keys sorted, not in insertion order")
            << strHttp << strPath << zuStrings({"b", "2", "a", "1"})
            << QStringLiteral("http://host/do?a=1&b=2");
    QTest::newRow("upper case sorts first") << strHttp << strPath << zuStrings({"a", "1", "B", "2"})
                                            << QStringLiteral("http://host/do?B=2&a=1");
    // QMultiMap::value() returns the most recently inserted value of a key, so "second" appears
    // for both entries and "first" for neither.
    QTest::newRow("multi-inserted key repeats the looked-up value")
            << strHttp << strPath << zuStrings({"k", "first", "k", "second"})
            << QStringLiteral("http://host/do?k=second&k=second");
    // Only values are escaped: the key "a&b c=" goes out raw, and a path that already has a "?"
    // still gets another.
    QTest::newRow("keys and path unchanged")
            << strHttp << QStringLiteral("p?x=1") << zuStrings({"a&b c=", "v"})
            << QStringLiteral("http://p?x=1?a&b c==v");
    QTest::newRow("empty scheme and path")
            << QString() << QString() << zuStrings({"a", "1"}) << QStringLiteral("://?a=1");
}

void TestZuQueryBuilder::buildQuery()
{
    QFETCH(QString, strScheme);
    QFETCH(QString, strPath);
    QFETCH(QStringList, listEntries);
    QFETCH(QString, strExpected);

    QMultiMap<QString, QString> mapParams;
    // Testing i + 1 keeps the value index in range; an empty list leaves the map empty.
    for (int i = 0; i + 1 < listEntries.size(); i += 2)
        mapParams.insert(listEntries.at(i), listEntries.at(i + 1));

    QCOMPARE(ZuSocketClient::buildQuery(strScheme, strPath, mapParams), strExpected);

    // Without a repeated key a plain map gives the same text (on Qt 6 a separate overload).
    if (mapParams.uniqueKeys().size() == mapParams.size()) {
        QMap<QString, QString> mapPlain;
        for (auto it = mapParams.cbegin(); it != mapParams.cend(); ++it)
            mapPlain.insert(it.key(), it.value());
        QCOMPARE(ZuSocketClient::buildQuery(strScheme, strPath, mapPlain), strExpected);
    }
}

QTEST_GUILESS_MAIN(TestZuQueryBuilder)
#include "tst_zuquerybuilder.moc"
