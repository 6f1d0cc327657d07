// SPDX-License-Identifier: MIT
#include "process/ZuLineSplitter.h"

#include <QtTest/QtTest>

// Replays byte pieces through a ZuLineSplitter bounded at 8 bytes and compares the lines that come
// back. split_data() supplies the rows and split() runs once per row: it feeds the pieces in
// order, then calls finish() for whatever has no line end yet. Lines from feed() come with a flag
// telling whether they were cut at the bound; the one from finish() has no flag.
class TestLineSplitter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void split_data();
    void split();
};

void TestLineSplitter::split_data()
{
    QTest::addColumn<QList<QByteArray>>("listPieces");
    QTest::addColumn<QList<QByteArray>>("listLines"); // the last one from finish(), if any
    QTest::addColumn<QList<bool>>("listCut");         // of the lines feed() handed out

    using List = QList<QByteArray>;
    using Cut = QList<bool>;
    QTest::newRow("lines in one piece") << List{"a\nbc\n"} << List{"a", "bc"} << Cut{false, false};
    QTest::newRow("a line across pieces")
            << List{"ab", "c\nd", "e\n"} << List{"abc", "de"} << Cut{false, false};
    QTest::newRow("CR LF endings")
            << List{"a\r\n\r\nb\r\n"} << List{"a", "", "b"} << Cut{false, false, false};
    QTest::newRow("unended last line") << List{"a\nrest"} << List{"a", "rest"} << Cut{false};
    QTest::newRow("a line of exactly the bound")
            << List{"12345678\n"} << List{"12345678"} << Cut{false};
    // Eight bytes without an end are not handed out as cut yet: the "\n" that follows makes them
    // one whole line, flagged false.
    QTest::newRow("a line of exactly the bound read before its end")
            << List{"12345678", "\n"} << List{"12345678"} << Cut{false};
    // The line has 19 bytes: 8 and 8 come out cut, and the last 3 end with "\n", so their flag is
    // false.
    QTest::newRow("a longer line comes in pieces of the bound")
            << List{"1234567", "89abcdefghij\n"} << List{"12345678", "9abcdefg", "hij"}
            << Cut{true, true, false};
    // 20 bytes give 8 and 8 from feed() and 4 from finish(), hence three lines but two flags.
    QTest::newRow("endless output stays bounded")
            << List{QByteArray(20, 'x')} << List{QByteArray(8, 'x'), QByteArray(8, 'x'), "xxxx"}
            << Cut{true, true};
}

void TestLineSplitter::split()
{
    QFETCH(QList<QByteArray>, listPieces);
    QFETCH(QList<QByteArray>, listLines);
    QFETCH(QList<bool>, listCut);
    ZuLineSplitter splitter(8);
    QList<QByteArray> listOut;
    QList<bool> listCutOut;
    for (const QByteArray &baPiece : qAsConst(listPieces))
        listOut += splitter.feed(baPiece, &listCutOut);
    QCOMPARE(listCutOut, listCut);
    const QByteArray baLast = splitter.finish();
    // Empty means nothing was pending; appending it would add a line to each row that ends in
    // "\n".
    if (!baLast.isEmpty())
        listOut.append(baLast);
    QCOMPARE(listOut, listLines);
    // The first finish() must have taken the rest with it, so a second one finds nothing.
    QCOMPARE(splitter.finish(), QByteArray());
}

QTEST_APPLESS_MAIN(TestLineSplitter)
#include "tst_linesplitter.moc"
