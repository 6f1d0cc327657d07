// SPDX-License-Identifier: MIT
#include "platform/ZuQtCompat.h"

#include <QtTest/QtTest>

// Every row holds Qt 5's result; the Qt 6 build must give the same.
class TestZuQtCompat : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs a test slot once per row of the slot with the same name plus "_data", so the
    // two names must change together or the test loses its rows.
    void toUInt10_data();
    void toUInt10();
    void toShort16_data();
    void toShort16();
    void fromUtf8_data();
    void fromUtf8();
};

// Failing rows expect the value 0 as well as a false flag, so a partial result, such as 1 from a
// text broken off at an inner space, does not pass.
void TestZuQtCompat::toUInt10_data()
{
    QTest::addColumn<QString>("strText");
    QTest::addColumn<bool>("bOk");
    QTest::addColumn<uint>("nValue");

    QTest::newRow("plain digits") << QStringLiteral("13") << true << 13u;
    QTest::newRow("plus sign and ASCII spaces") << QStringLiteral(" +13 ") << true << 13u;
    QTest::newRow("tab and newline around") << QStringLiteral("\t13\n") << true << 13u;
    QTest::newRow("leading zeros") << QStringLiteral("00013") << true << 13u;
    QTest::newRow("no-break space before") << QStringLiteral("\u00A013") << true << 13u;
    QTest::newRow("em space after") << QStringLiteral("13\u2003") << true << 13u;
    QTest::newRow("ideographic space before") << QStringLiteral("\u300013") << true << 13u;
    QTest::newRow("next-line control before") << QStringLiteral("\u008513") << true << 13u;
    QTest::newRow("line separator after") << QStringLiteral("13\u2028") << true << 13u;
    QTest::newRow("Unicode space inside fails") << QStringLiteral("1\u00A03") << false << 0u;
    QTest::newRow("Unicode minus fails") << QStringLiteral("\u221213") << false << 0u;
    // The zero character counts towards the QString's length: the text has three characters and
    // must be refused, not read as 13 up to a terminator.
    QTest::newRow("zero character after fails")
            << QString(QStringLiteral("13") + QChar(0)) << false << 0u;
    QTest::newRow("zero character inside fails")
            << QString(QStringLiteral("1") + QChar(0) + QStringLiteral("3")) << false << 0u;
    QTest::newRow("fullwidth digits fail") << QStringLiteral("\uFF11\uFF13") << false << 0u;
    QTest::newRow("largest value") << QStringLiteral("4294967295") << true << 4294967295u;
    // One past the largest value would wrap to 0 in 32 bits, which is also the value expected on
    // failure, so here the flag alone tells a wrap from a refusal.
    QTest::newRow("beyond 32 bits fails") << QStringLiteral("4294967296") << false << 0u;
    QTest::newRow("hex prefix fails") << QStringLiteral("0x13") << false << 0u;
    QTest::newRow("minus fails") << QStringLiteral("-13") << false << 0u;
    QTest::newRow("two signs fail") << QStringLiteral("+-13") << false << 0u;
    QTest::newRow("decimal point fails") << QStringLiteral("13.0") << false << 0u;
    QTest::newRow("blank fails") << QStringLiteral(" \u00A0") << false << 0u;
}

void TestZuQtCompat::toUInt10()
{
    // Names and types must match the columns added in the data slot, since rows are looked up by
    // both at run time.
    QFETCH(QString, strText);
    QFETCH(bool, bOk);
    QFETCH(uint, nValue);

    // Starts as the opposite of the expected flag, so a conversion that never writes it fails the
    // second comparison.
    bool bConverted = !bOk;
    QCOMPARE(zuToUInt10(strText, &bConverted), nValue);
    QCOMPARE(bConverted, bOk);
}

// Unlike the base-ten table, this one accepts a 0x prefix and a minus, either ASCII or U+2212. For
// example, "002a" is 2 * 16 + 10 = 42.
void TestZuQtCompat::toShort16_data()
{
    QTest::addColumn<QString>("strText");
    QTest::addColumn<bool>("bOk");
    QTest::addColumn<short>("nValue");

    QTest::newRow("four lower-case digits") << QStringLiteral("002a") << true << short(42);
    QTest::newRow("upper-case digits") << QStringLiteral("01FF") << true << short(511);
    QTest::newRow("ASCII spaces around") << QStringLiteral("  1f ") << true << short(31);
    QTest::newRow("0x prefix") << QStringLiteral("0x1f") << true << short(31);
    QTest::newRow("signed with prefix") << QStringLiteral("-0x1f") << true << short(-31);
    QTest::newRow("no-break space before") << QStringLiteral("\u00A01f") << true << short(31);
    QTest::newRow("em space after") << QStringLiteral("1f\u2003") << true << short(31);
    QTest::newRow("Unicode minus") << QStringLiteral("\u221201f") << true << short(-31);
    QTest::newRow("Unicode minus with prefix")
            << QStringLiteral("\u22120x1f") << true << short(-31);
    // The leading space has to be dropped before the minus is looked for, otherwise U+2212 would
    // not be at the front.
    QTest::newRow("Unicode minus after a space")
            << QStringLiteral("\u3000\u22121f") << true << short(-31);
    QTest::newRow("Unicode minus after the digits fails")
            << QStringLiteral("1f\u2212") << false << short(0);
    QTest::newRow("zero character fails")
            << QString(QStringLiteral("1f") + QChar(0)) << false << short(0);
    QTest::newRow("largest value") << QStringLiteral("7fff") << true << short(32767);
    QTest::newRow("smallest value") << QStringLiteral("-8000") << true << short(-32768);
    // 0x8000 is 32768, one above the largest short. Bit patterns are not reinterpreted, so this is
    // not -32768 and "ffff" below is not -1.
    QTest::newRow("8000 does not fit") << QStringLiteral("8000") << false << short(0);
    QTest::newRow("ffff does not fit") << QStringLiteral("ffff") << false << short(0);
    QTest::newRow("not hexadecimal") << QStringLiteral("zzzz") << false << short(0);
    QTest::newRow("prefix alone fails") << QStringLiteral("0x") << false << short(0);
    QTest::newRow("empty fails") << QString() << false << short(0);
}

void TestZuQtCompat::toShort16()
{
    QFETCH(QString, strText);
    QFETCH(bool, bOk);
    QFETCH(short, nValue);

    bool bConverted = !bOk;
    QCOMPARE(zuToShort16(strText, &bConverted), nValue);
    QCOMPARE(bConverted, bOk);
    // The flag is optional, and leaving it out must not change the value, including 0 on failure.
    QCOMPARE(zuToShort16(strText), nValue);
}

// Malformed input gives one replacement character per rejected byte, so the counts below equal the
// number of bad bytes.
void TestZuQtCompat::fromUtf8_data()
{
    QTest::addColumn<QByteArray>("baData");
    QTest::addColumn<QString>("strExpected");

    const QChar cBad(QChar::ReplacementCharacter);
    // The explicit size is needed: without it QByteArray would stop at the zero byte itself and
    // the conversion would never see "cd".
    QTest::newRow("zero byte ends the text") << QByteArray("ab\0cd", 5) << QStringLiteral("ab");
    // QString's comparison treats null and empty as equal, so either result passes.
    QTest::newRow("leading zero byte gives empty text") << QByteArray("\0ab", 3) << QString();
    QTest::newRow("invalid byte before a zero byte") << QByteArray("\xFF\0x", 3) << QString(cBad);
    QTest::newRow("lone continuation bytes")
            << QByteArray("\x80\x80x") << QString(cBad) + cBad + QLatin1Char('x');
    // The literal is split because a hex escape swallows every hex digit after it: "\x80a" would
    // be read as a single escape. The byte order mark rows are split for the same reason.
    QTest::newRow("overlong zero is no zero") << QByteArray("\xC0\x80"
                                                            "a")
                                              << QString(cBad) + cBad + QLatin1Char('a');
    QTest::newRow("overlong three-byte form") << QByteArray("\xE0\x80\xAF") << QString(3, cBad);
    // These bytes would decode to U+D800, a lone surrogate half, which UTF-8 does not allow.
    QTest::newRow("encoded surrogate") << QByteArray("\xED\xA0\x80") << QString(3, cBad);
    QTest::newRow("beyond U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << QString(4, cBad);
    QTest::newRow("five-byte form") << QByteArray("\xF8\x88\x80\x80\x80") << QString(5, cBad);
    // E2 announces three bytes, but "z" is no continuation byte. It must survive as itself and not
    // be swallowed with the broken sequence.
    QTest::newRow("truncated sequence before ASCII")
            << QByteArray("\xE2\x82z") << QString(cBad) + cBad + QLatin1Char('z');
    QTest::newRow("truncated sequence at the end")
            << QByteArray("ok\xF0\x9F\x98") << QStringLiteral("ok") + QString(3, cBad);
    QTest::newRow("leading byte order mark dropped") << QByteArray("\xEF\xBB\xBF"
                                                                   "ab")
                                                     << QStringLiteral("ab");
    QTest::newRow("inner byte order mark kept") << QByteArray("a\xEF\xBB\xBF"
                                                              "b")
                                                << QStringLiteral("a\uFEFFb");
    QTest::newRow("noncharacter kept") << QByteArray("\xEF\xBF\xBE") << QStringLiteral("\uFFFE");
    // U+1F600 lies beyond 16 bits, so the expected QString holds a surrogate pair, two QChars for
    // one character.
    QTest::newRow("four-byte character")
            << QByteArray("\xF0\x9F\x98\x80") << QString::fromUtf16(u"\U0001F600");
}

void TestZuQtCompat::fromUtf8()
{
    QFETCH(QByteArray, baData);
    QFETCH(QString, strExpected);

    QCOMPARE(zuFromUtf8(baData), strExpected);
    // The pointer form must agree with the QByteArray form on every row, including those with zero
    // bytes inside the given size.
    QCOMPARE(zuFromUtf8(baData.constData(), baData.size()), strExpected);
}

QTEST_GUILESS_MAIN(TestZuQtCompat)
#include "tst_zuqtcompat.moc"
