// SPDX-License-Identifier: MIT
#include "client/ZuAnswer.h"
#include "wire/ZuFrameReader.h"

#include <QtTest/QtTest>

// Checks how an answer's payload (up to four hexadecimal id characters, one separator, then "raw:"
// text or JSON) is decoded into a short id and a QVariant. Qt Test runs each slot once per row of
// its _data function, and the slots share no state, so their order does not matter. The first
// three pairs decode from text. The last two give the same payload as bytes, as text and as a
// ZuMessage, and require one result from all three, so a change to one decoding path has to be
// matched in the others.
class TestZuAnswer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void id_data();
    void id();
    void jsonNumbers_data();
    void jsonNumbers();
    void value_data();
    void value();
    void bytes_data();
    void bytes();
    void repeatedKeys_data();
    void repeatedKeys();
};

void TestZuAnswer::id_data()
{
    QTest::addColumn<QString>("strPayload");
    QTest::addColumn<short>("nId");

    QTest::newRow("id 0") << QStringLiteral("0000#raw:") << short(0);
    QTest::newRow("id 511") << QStringLiteral("01ff#raw:") << short(511);
    QTest::newRow("upper-case digits") << QStringLiteral("01FF#raw:") << short(511);
    // Nothing readable as a number gives 0, which is also a real id, so the result alone cannot
    // tell the two apart.
    QTest::newRow("not hexadecimal is id 0") << QStringLiteral("zzzz#raw:") << short(0);
    // 0xffff is 65535, above the 32767 a short can hold; the result is 0, not a value wrapped to
    // -1.
    QTest::newRow("ffff does not fit, id 0") << QStringLiteral("ffff#raw:") << short(0);
    // Neither four characters nor a separator is required: 2a reads as 2 * 16 + 10 = 42.
    QTest::newRow("shorter than four characters") << QStringLiteral("2a") << short(42);
    QTest::newRow("0x prefix") << QStringLiteral("0x1f#raw:") << short(31);
    // Qt 5's reading, which the Qt 6 build keeps: no match for request 31 or 0.
    QTest::newRow("Unicode space before the digits") << QStringLiteral("\u00A0 1f#") << short(31);
    QTest::newRow("Unicode minus") << QStringLiteral("\u221201f#raw:") << short(-31);
}

void TestZuAnswer::id()
{
    QFETCH(QString, strPayload);
    QFETCH(short, nId);

    QCOMPARE(ZuAnswer::id(strPayload), nId);
}

void TestZuAnswer::jsonNumbers_data()
{
    QTest::addColumn<QString>("strNumber");
    QTest::addColumn<int>("nType");
    QTest::addColumn<QVariant>("value");

    // Since Qt 5.15 both majors keep integral numbers as 64-bit integers.
    const int nInt = QMetaType::LongLong;
    const int nDouble = QMetaType::Double;
    QTest::newRow("integer") << QStringLiteral("42") << nInt << QVariant(qlonglong(42));
    QTest::newRow("negative integer") << QStringLiteral("-7") << nInt << QVariant(qlonglong(-7));
    QTest::newRow("integral with fraction digits")
            << QStringLiteral("1.0") << nInt << QVariant(qlonglong(1));
    QTest::newRow("integral with exponent")
            << QStringLiteral("1e2") << nInt << QVariant(qlonglong(100));
    // This is 2^53 + 1, which a double cannot hold: a detour through double would come back as
    // 9007199254740992.
    QTest::newRow("beyond 2^53 stays exact") << QStringLiteral("9007199254740993") << nInt
                                             << QVariant(qlonglong(9007199254740993LL));
    QTest::newRow("largest 64-bit integer") << QStringLiteral("9223372036854775807") << nInt
                                            << QVariant(std::numeric_limits<qlonglong>::max());
    // 2^63 is one more than the largest qlonglong but a power of two, so the double holds it
    // exactly and the comparison needs no tolerance.
    QTest::newRow("beyond 64 bits is a double")
            << QStringLiteral("9223372036854775808") << nDouble << QVariant(9223372036854775808.0);
    QTest::newRow("fraction is a double") << QStringLiteral("1.5") << nDouble << QVariant(1.5);
    QTest::newRow("small fraction") << QStringLiteral("0.1") << nDouble << QVariant(0.1);
}

// Decodes the same number once as an object's member and once as an array's element, since both
// containers must keep its type.
void TestZuAnswer::jsonNumbers()
{
    QFETCH(QString, strNumber);
    QFETCH(int, nType);
    QFETCH(QVariant, value);

    const QVariant object =
            ZuAnswer::value(QStringLiteral("0001#{\"n\":") + strNumber + QLatin1Char('}'));
    const QVariant number = object.toMap().value(QStringLiteral("n"));
    // The type is checked by itself because QVariant compares numbers across types: a double 1.0
    // would equal the expected integer 1.
    QCOMPARE(number.userType(), nType);
    QCOMPARE(number, value);

    const QVariant array = ZuAnswer::value(QStringLiteral("0001#[") + strNumber + QLatin1Char(']'));
    // If decoding failed, the list is empty and value(0) returns an invalid QVariant, whose type
    // matches neither expected one.
    QCOMPARE(array.toList().value(0).userType(), nType);
}

void TestZuAnswer::value_data()
{
    QTest::addColumn<QString>("strPayload");
    QTest::addColumn<QVariant>("value");

    QVariantMap mapOne;
    mapOne.insert(QStringLiteral("k"), QStringLiteral("v"));
    QTest::newRow("raw text") << QStringLiteral("0001#raw:a b") << QVariant(QStringLiteral("a b"));
    QTest::newRow("raw marker alone is an empty string")
            << QStringLiteral("0001#raw:") << QVariant(QString());
    // The fifth character is skipped whatever it is; here an x stands where the other rows have #.
    QTest::newRow("any separator") << QStringLiteral("0001x{\"k\":\"v\"}") << QVariant(mapOne);
    // The two JSON escapes are halves of one character and must be joined into U+1F600, not kept
    // or replaced one by one.
    QTest::newRow("escaped surrogate pair")
            << QStringLiteral("0001#[\"\\ud83d\\ude00\"]")
            << QVariant(QVariantList{QString::fromUtf16(u"\U0001F600")});
    QTest::newRow("duplicate key keeps the last")
            << QStringLiteral("0001#{\"k\":\"w\",\"k\":\"v\"}") << QVariant(mapOne);
    // Without the raw marker the body has to be a JSON object or array; a lone scalar yields no
    // value.
    QTest::newRow("bare number is invalid") << QStringLiteral("0001#1") << QVariant();
    QTest::newRow("empty body is invalid") << QStringLiteral("0001#") << QVariant();
}

void TestZuAnswer::value()
{
    QFETCH(QString, strPayload);
    QFETCH(QVariant, value);

    const QVariant decoded = ZuAnswer::value(strPayload);
    // Keeps "no value" apart from "empty text": 0001#raw: must give a valid QVariant, 0001# an
    // invalid one.
    QCOMPARE(decoded.isValid(), value.isValid());
    QCOMPARE(decoded, value);
}

void TestZuAnswer::bytes_data()
{
    QTest::addColumn<QByteArray>("baPayload");
    QTest::addColumn<QVariant>("value");

    QVariantMap mapOne;
    mapOne.insert(QStringLiteral("k"), QStringLiteral("v"));
    QTest::newRow("ASCII object") << QByteArray("0001#{\"k\":\"v\"}") << QVariant(mapOne);
    QTest::newRow("ASCII raw") << QByteArray("0001#raw:a b") << QVariant(QStringLiteral("a b"));
    QTest::newRow("raw marker alone") << QByteArray("0001#raw:") << QVariant(QString());
    QTest::newRow("shorter than the id") << QByteArray("00") << QVariant();
    QTest::newRow("UTF-8 in a string") << QByteArray("0001#[\"\xc3\xa9\"]")
                                       << QVariant(QVariantList{QStringLiteral("\u00e9")});
    // The text path replaces the byte, so the JSON still parses.
    QTest::newRow("invalid UTF-8 in a string")
            << QByteArray("0001#[\"\xff\"]") << QVariant(QVariantList{QStringLiteral("\ufffd")});
    // The literal is split because a \x escape takes every hexadecimal digit that follows; joined
    // up, the b would become part of the escape.
    QTest::newRow("invalid UTF-8 in raw") << QByteArray("0001#raw:a\xff"
                                                        "b")
                                          << QVariant(QStringLiteral("a\ufffdb"));
    // The id and its separator are five characters, here six bytes.
    QTest::newRow("non-ASCII id") << QByteArray("\xc3\xa9"
                                                "001#raw:x")
                                  << QVariant(QStringLiteral("x"));
    // The explicit length is needed because QByteArray would otherwise stop at the first zero byte
    // itself, and the decoder would never see what follows it. The 15 counts the literal's own
    // terminating zero too.
    QTest::newRow("zero byte ends the payload")
            << QByteArray("0001#raw:ab\0cd", 15) << QVariant(QStringLiteral("ab"));
    // Only [1] may reach the JSON parser, so the result is a list of one element and the [2] after
    // the zero byte is ignored.
    QTest::newRow("zero byte cuts the JSON")
            << QByteArray("0001#[1]\0[2]", 13) << QVariant(QVariantList{qlonglong(1)});
}

// The bytes a socket receives decode to what their text decodes to.
void TestZuAnswer::bytes()
{
    QFETCH(QByteArray, baPayload);
    QFETCH(QVariant, value);

    const QVariant fromText =
            ZuAnswer::value(ZuFrameReader::payloadText(baPayload.constData(), baPayload.size()));
    const QVariant fromBytes = ZuAnswer::value(baPayload.constData(), baPayload.size());
    QCOMPARE(fromText, value);
    // Compared before the values, as equal QVariants may still differ in type.
    QCOMPARE(fromBytes.userType(), fromText.userType());
    QCOMPARE(fromBytes, fromText);

    // The connection keeps plain ASCII as bytes, anything else as text.
    ZuMessage message;
    message.bAscii = ZuFrameReader::isPlainAscii(baPayload.constData(), baPayload.size());
    if (message.bAscii)
        message.baAscii = baPayload;
    else
        message.strText = ZuFrameReader::payloadText(baPayload.constData(), baPayload.size());
    // Worked out again from the bytes, so that the message must give the same text, id and value
    // whichever of its two members was filled.
    const QString strText = ZuFrameReader::payloadText(baPayload.constData(), baPayload.size());
    QCOMPARE(message.text(), strText);
    QCOMPARE(ZuAnswer::id(message), ZuAnswer::id(strText));
    QCOMPARE(ZuAnswer::value(message), fromText);
}

void TestZuAnswer::repeatedKeys_data()
{
    QTest::addColumn<QByteArray>("baPayload");
    QTest::addColumn<QByteArray>("baKept");

    QTest::newRow("array, then object") << QByteArray(R"(0001#{"k":[1,2,3],"k":{"a":[4]}})")
                                        << QByteArray(R"({"k":{"a":[4]}})");
    // The key between the two k entries must survive: only the earlier k is dropped.
    QTest::newRow("object, then array") << QByteArray(R"(0001#{"k":{"a":1},"j":0,"k":[2]})")
                                        << QByteArray(R"({"j":0,"k":[2]})");
    QTest::newRow("array, then scalar")
            << QByteArray(R"(0001#{"k":[[1],{"b":2}],"k":3})") << QByteArray(R"({"k":3})");
    // The repetition lies two levels down, inside an array and an object, so handling only the
    // outermost keys would not pass.
    QTest::newRow("repeated in a nested object") << QByteArray(R"(0001#[{"x":{"k":[1],"k":[2]}}])")
                                                 << QByteArray(R"([{"x":{"k":[2]}}])");
    // The repeated key is itself non-ASCII, so this row takes the message's text form where the
    // others take its bytes.
    QTest::newRow("not ASCII") << QByteArray("0001#{\"\xc3\xa9\":[\"\xc3\xa9\"],\"\xc3\xa9\":{}}")
                               << QByteArray("{\"\xc3\xa9\":{}}");
}

// Qt 5's parser leaks what an earlier value of a repeated key holds; under
// LeakSanitizer these many answers would show it. Each decodes to the answer
// without the earlier values, whose text Qt's parser reads without a leak.
void TestZuAnswer::repeatedKeys()
{
    QFETCH(QByteArray, baPayload);
    QFETCH(QByteArray, baKept);

    const QVariant expected = QJsonDocument::fromJson(baKept).toVariant();
    // Guards against a mistyped baKept: it would parse to an invalid QVariant, which a failed
    // decode could then match.
    QVERIFY(expected.isValid());
    ZuMessage message;
    // Both forms are filled here, and bAscii marks which one the message is to be read from.
    message.bAscii = ZuFrameReader::isPlainAscii(baPayload.constData(), baPayload.size());
    message.baAscii = baPayload;
    message.strText = ZuFrameReader::payloadText(baPayload.constData(), baPayload.size());
    // Three decodes a round make 600 per row, so even a small leak per answer adds up.
    for (int i = 0; i < 200; ++i) {
        QCOMPARE(ZuAnswer::value(baPayload.constData(), baPayload.size()), expected);
        QCOMPARE(ZuAnswer::value(message.strText), expected);
        QCOMPARE(ZuAnswer::value(message), expected);
    }
}

QTEST_GUILESS_MAIN(TestZuAnswer)
#include "tst_zuanswer.moc"
