// SPDX-License-Identifier: MIT
#include "ZuJsonReference.h"
#include "client/ZuJsonDecoder.h"

#include <QtTest/QtTest>

// The JSON decoder gives what Qt's parser gives, value and error alike, and
// reads itself what it can: each row says whether the text is left to Qt.
class TestZuJsonDecoder : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test pairs the two slots by name: sameAsQt() runs once for each row that sameAsQt_data()
    // adds, so a new case needs a row there and no new slot.
    void sameAsQt_data();
    void sameAsQt();
};

namespace {

// Wraps the number 1 in nDepth containers: nested(2, "[", "]") gives "[[1]]". The number is not a
// level, so nDepth is the exact nesting depth. The opening text may hold a key too, as in
// "{\"a\":".
QByteArray nested(int nDepth, const char *pOpen, const char *pClose)
{
    return QByteArray(pOpen).repeated(nDepth) + "1" + QByteArray(pClose).repeated(nDepth);
}

// An object of nMembers members whose keys repeat every nKeys members.
QByteArray repeatingObject(int nMembers, int nKeys, const char *pKeyPrefix)
{
    // The value of member i is the array [i], so the decoded value shows which of several equal
    // keys was kept. With 40 members and 7 keys, key 0 comes at members 0, 7 and so on up to 35,
    // and a parser that keeps the last gives it [35].
    QByteArray baJson("{");
    for (int i = 0; i < nMembers; ++i) {
        if (i > 0)
            baJson += ',';
        // The prefix goes in byte for byte without escaping, so a prefix of "\x01" puts a bare
        // control character into the keys.
        baJson += '"' + QByteArray(pKeyPrefix) + QByteArray::number(i % nKeys) + "\":["
                + QByteArray::number(i) + ']';
    }
    return baJson + '}';
}

} // namespace

void TestZuJsonDecoder::sameAsQt_data()
{
    // The column names and types must match the QFETCH calls in sameAsQt(). The second column is
    // true where the decoder is expected to pass the text on to Qt's parser.
    QTest::addColumn<QByteArray>("baJson");
    QTest::addColumn<bool>("bByQt");

    const QByteArray baBom("\xef\xbb\xbf");
    QTest::newRow("scalars in an object")
            << QByteArray(R"({"a":1,"b":"x","c":true,"d":false,"e":null,"f":1.5})") << false;
    QTest::newRow("nested containers") << QByteArray(R"([[],{},[{"a":[null]}],{"":{}}])") << false;
    QTest::newRow("integral numbers")
            << QByteArray("[1,1.0,1e2,1E+2,100e-2,-0,-0.0,0.0,0e5,0.000]") << false;
    QTest::newRow("fractions and exponents") << QByteArray(
            "[1.5,0.1,-2.5e-3,1.5e300,2.2250738585072014e-308,1.7976931348623157e308]")
                                             << false;
    QTest::newRow("subnormal and zero exponents")
            << QByteArray("[4.9e-324,1e-320,0e-999999,0.0e400]") << false;
    // These are 2^63-1, -2^63, 2^63 and 2^64-1, then the two signed limits written with a
    // fraction. 2^63 and 2^64-1 no longer fit a signed 64-bit integer, yet the decoder still has
    // to read them itself.
    QTest::newRow("64-bit edges") << QByteArray(
            "[9223372036854775807,-9223372036854775808,9223372036854775808,"
            "18446744073709551615,9223372036854775807.0,-9223372036854775808.0]")
                                  << false;
    QTest::newRow("integer beyond 64 bits")
            << QByteArray("[123456789012345678901234567890]") << true;
    // One below the signed minimum goes to Qt, although 2^63, one above the signed maximum, does
    // not: the two ends are not treated alike.
    QTest::newRow("integer just below -2^63") << QByteArray("[-9223372036854775809]") << true;
    // 1e-400 lies below 4.9e-324, the smallest double above zero, which an earlier row expects the
    // decoder to read itself.
    QTest::newRow("underflow is an error") << QByteArray("[1e-400]") << true;
    QTest::newRow("underflow beside a zero")
            << QByteArray(R"({"zero":0.0,"tiny":-1e-400})") << true;
    // 330 zeros after the point and then a 1 make 1e-331, also too small for a double. Underflow
    // must therefore be noticed from the value and not from the presence of an exponent.
    QTest::newRow("underflow without an exponent")
            << "[0.0," + QByteArray("0.") + QByteArray(330, '0') + "1]" << true;
    QTest::newRow("overflow is an error") << QByteArray("[1e400]") << true;
    QTest::newRow("NaN is an error") << QByteArray("[NaN]") << true;
    QTest::newRow("null at the top is an error") << QByteArray("null") << true;
    QTest::newRow("number at the top is an error") << QByteArray("1") << true;
    QTest::newRow("string at the top is an error") << QByteArray(R"("s")") << true;
    QTest::newRow("empty text is an error") << QByteArray() << true;
    QTest::newRow("white space only is an error") << QByteArray(" \n") << true;
    QTest::newRow("white space around") << QByteArray(" \t\r\n[1] \n") << false;
    QTest::newRow("garbage after the value") << QByteArray("[1] x") << true;
    // The length 4 is given because the constructor would otherwise stop at the zero byte and the
    // text would be a plain "[1]".
    QTest::newRow("zero byte after the value") << QByteArray("[1]\0", 4) << true;
    QTest::newRow("closing bracket too many") << QByteArray("[1]]") << true;
    QTest::newRow("trailing comma") << QByteArray(R"({"a":1,})") << true;
    QTest::newRow("repeated key, scalars") << QByteArray(R"({"k":1,"k":2})") << false;
    QTest::newRow("repeated key, containers")
            << QByteArray(R"({"k":[1],"k":{"x":2},"j":{"a":{},"a":[3]}})") << false;
    QTest::newRow("repeated key, escaped and not") << QByteArray(R"({"\u006b":1,"k":2})") << false;
    // Past 16 members Qt 5 does not always keep the last of a repeated key.
    QTest::newRow("repeated keys in 40 members") << repeatingObject(40, 7, "k") << false;
    QTest::newRow("repeated non-ASCII keys in 40 members")
            << repeatingObject(40, 5, "\xc3\xa9") << false;
    // U+FFFD and U+106186 order alike by code point and by UTF-16 code unit
    // only when no key is escaped.
    QTest::newRow("repeated keys past U+FFFF in 40 members")
            << repeatingObject(40, 5, "\xef\xbf\xbd\xf4\x86\x86\x86") << false;
    QTest::newRow("escapes") << QByteArray(R"(["\u0041\n\t\"\\\/\b\f\r","\u00e9","\ud83d\ude00"])")
                             << false;
    QTest::newRow("empty strings and keys") << QByteArray(R"({"":"","a":[""]})") << false;
    QTest::newRow("escaped zero") << QByteArray(R"(["a\u0000b"])") << false;
    // The first two noncharacters are written as escapes and the third as the raw UTF-8 bytes of
    // U+FFFF, so both ways into a string are covered.
    QTest::newRow("noncharacters")
            << QByteArray("[\"\\uffff\",\"\\ufdd0\",\"\xef\xbf\xbf\"]") << false;
    QTest::newRow("escaped byte order mark first in a string")
            << QByteArray(R"({"\ufeffk":"\ufeff\ufeffv"})") << false;
    // The same character as in the row above, but as raw bytes: here the decoder leaves the text
    // to Qt, while the escaped form it reads itself.
    QTest::newRow("byte order mark first in a string")
            << "{\"" + baBom + "k\":\"" + baBom + "v\"}" << true;
    QTest::newRow("byte order mark before the text") << baBom + "[1]" << false;
    QTest::newRow("byte order mark after white space") << " " + baBom + "[1]" << true;
    QTest::newRow("lone high surrogate") << QByteArray(R"(["\ud800","\ud800\u0041"])") << true;
    QTest::newRow("lone low surrogate") << QByteArray(R"(["\udc00","\ude00\ud83d"])") << true;
    QTest::newRow("unknown escape") << QByteArray(R"(["\a"])") << true;
    QTest::newRow("control characters unescaped in strings")
            << QByteArray("{\"k\\\"\x01\":[\"a\nb\",\"\x1f\\\\\",\"\\u0041\t\"]}") << false;
    // The explicit 7 counts the zero byte: bracket, quote, a, zero, b, quote, bracket.
    QTest::newRow("zero byte in a string") << QByteArray("[\"a\0b\"]", 7) << false;
    // The zero bytes are added as single characters because a C string literal would end at them.
    // The keys "\0a" and "\0b" differ only after the zero, so a comparison that stops there would
    // take them for a repeat. Who reads the text depends on the Qt version, hence the computed
    // flag.
    QTest::newRow("keys alike up to a zero character")
            << QByteArray("{\"") + '\0' + "a\":[1],\"\\u0000b\":2,\"c\":{\"" + '\0' + "\":3}}"
            << (QT_VERSION < QT_VERSION_CHECK(6, 0, 0));
    QTest::newRow("control character after a backslash") << QByteArray("[\"\\\x01\"]") << true;
    QTest::newRow("control character outside strings") << QByteArray("[1,\x01 2]") << true;
    QTest::newRow("number without fraction digits") << QByteArray("[1.]") << true;
    QTest::newRow("invalid UTF-8") << QByteArray("[\"\xff\"]") << true;
    // C0 80 is a two-byte form of U+0000, which UTF-8 requires to be written in one byte. The row
    // after it encodes the surrogate U+D800, which UTF-8 does not allow either.
    QTest::newRow("overlong UTF-8") << QByteArray("[\"\xc0\x80\"]") << true;
    QTest::newRow("UTF-8 of a surrogate") << QByteArray("[\"\xed\xa0\x80\"]") << true;
    // These three rows fix the depth limits: 1023 levels are read by the decoder, 1024 are left to
    // Qt and still parse, and 1025 are an error.
    QTest::newRow("1023 levels of arrays") << nested(1023, "[", "]") << false;
    QTest::newRow("1024 levels of objects") << nested(1024, "{\"a\":", "}") << true;
    QTest::newRow("1025 levels is an error") << nested(1025, "[", "]") << true;

    // Text left to Qt's parser that repeats a key holding an array or object
    // in an object Qt completes: Qt 5's parser leaks the value it drops, which
    // LeakSanitizer reports for these rows unless the decoder keeps it away.
    QTest::newRow("repeated key, then garbage") << QByteArray(R"({"k":[1],"k":[2]} x)") << true;
    // Here the dropped value is a container and the one that replaces it a scalar, so looking at
    // the last value alone would not show that a container is lost.
    QTest::newRow("repeated key, scalar last, then garbage")
            << QByteArray(R"({"k":{"a":[1]},"j":0,"k":2}])") << true;
    // The objects holding the repeats are closed before the parser reaches 1e-400, so the values
    // are already dropped by the time the error ends the parse.
    QTest::newRow("repeated key in an element before an error")
            << QByteArray(R"([{"k":[1],"k":{}},{"k":[2],"k":3},1e-400])") << true;
    QTest::newRow("repeated key beside a lone surrogate")
            << QByteArray(R"({"k":[1],"k":"\ud800"})") << true;
    // The first key equals the second only when an unknown escape stands for the character after
    // the backslash: "\a" followed by an escaped 0x01 then reads as "a" and 0x01.
    QTest::newRow("repeated key through unknown escapes")
            << QByteArray("{\"\\a\\\x01\":{\"b\":[1]},\"a\x01\":[2],\"\\\xc3x\":3}") << true;
    QTest::newRow("repeated key beside numbers only Qt reads")
            << QByteArray(R"({"k":[1],"n":.5,"k":2,"m":1.})") << true;
    QTest::newRow("repeated key beside a 100-digit integer")
            << QByteArray(R"({"k":[[1]],"k":)") + QByteArray(100, '7') + '}' << true;
    QTest::newRow("repeated keys holding a nested repeat, then garbage")
            << QByteArray(R"([{"k":{"k":[1],"k":[2]},"k":[{"k":[3],"k":4}]}]])") << true;
    // Qt 6 keeps the last of a repeated key whatever the object's size.
    QTest::newRow("repeated control-character keys in 40 members")
            << repeatingObject(40, 7, "\x01") << (QT_VERSION < QT_VERSION_CHECK(6, 0, 0));

    // Beyond the parser kept per thread.
    QByteArray baLarge("[");
    // The size is tested before each element, so the text ends a little past 204,800 bytes. Prices
    // step by 0.25 and so mix whole numbers and fractions: 0, 0.25, 0.5, 0.75, 1.
    for (int i = 0; baLarge.size() < 200 * 1024; ++i)
        baLarge += (i ? "," : "") + QByteArray(R"({"id":)") + QByteArray::number(i)
                + R"(,"name":"item é","price":)" + QByteArray::number(i * 0.25) + '}';
    QTest::newRow("200 KiB") << baLarge + ']' << false;
}

void TestZuJsonDecoder::sameAsQt()
{
    QFETCH(QByteArray, baJson);
    QFETCH(bool, bByQt);

    QJsonParseError qtError;
    // Qt's own result is the expectation, so the rows need not spell out values or error offsets.
    const QVariant expected = zuQtJsonVariant(baJson, &qtError);
    QJsonParseError error;
    // Starts as the opposite of what the row expects, so the comparison below fails if decode()
    // leaves the flag unwritten.
    bool bDecodedByQt = !bByQt;
    const QVariant decoded =
            ZuJsonDecoder::decode(baJson.constData(), baJson.size(), &error, &bDecodedByQt);
    QCOMPARE(bDecodedByQt, bByQt);
    QCOMPARE(error.error, qtError.error);
    QCOMPARE(error.offset, qtError.offset);
    QString strWhere;
    // strWhere is filled by the comparison and becomes the failure message, which helps with large
    // rows such as the 200 KiB one.
    QVERIFY2(zuIdenticalVariants(decoded, expected, &strWhere), qPrintable(strWhere));
}

QTEST_GUILESS_MAIN(TestZuJsonDecoder)
#include "tst_zujsondecoder.moc"
