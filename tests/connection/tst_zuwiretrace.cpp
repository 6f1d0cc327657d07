// SPDX-License-Identifier: MIT
#include "connection/ZuWireTrace.h"

#include <QtTest/QtTest>

// What the wire trace and the failure texts make of a peer's bytes: exact
// (every byte can be read back) and safe to print on a terminal.
class TestZuWireTrace : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void escapesWhatIsNotPrintableUtf8_data();
    void escapesWhatIsNotPrintableUtf8();
    void cutNeverSplitsASequence_data();
    void cutNeverSplitsASequence();
};

// Each row pairs raw input with the exact text expected. Literals are split where the character
// after a \x escape is itself a hex digit, since the compiler would otherwise take it into the
// escape: "\x9f" and "e" must stay two bytes.
void TestZuWireTrace::escapesWhatIsNotPrintableUtf8_data()
{
    QTest::addColumn<QByteArray>("baBytes");
    QTest::addColumn<QByteArray>("baText");

    QTest::newRow("printable ASCII") << QByteArray("FCS13#SYN-ACK") << QByteArray("FCS13#SYN-ACK");
    QTest::newRow("short escapes and backslash")
            << QByteArray("a\tb\r\n\\") << QByteArray("a\\tb\\r\\n\\\\");
    QTest::newRow("C0 controls and DEL")
            << QByteArray("\x01\x1b[31m\x7f", 7) << QByteArray("\\x01\\x1b[31m\\x7f");
    // The length 3 must be given: built from the pointer alone, the array would end at the zero
    // byte and hold just "a".
    QTest::newRow("zero byte") << QByteArray("a\0b", 3) << QByteArray("a\\x00b");
    QTest::newRow("printable UTF-8 kept") << QByteArray("gr\xc3\xbc\xc3\x9f"
                                                        "e \xe2\x9c\x93 \xf0\x9f\x98\x80")
                                          << QByteArray("gr\xc3\xbc\xc3\x9f"
                                                        "e \xe2\x9c\x93 \xf0\x9f\x98\x80");
    // U+009B acts on a terminal like ESC followed by "[". It is valid UTF-8, so a check for
    // validity alone would let it through.
    QTest::newRow("C1 control sequence introducer") << QByteArray("\xc2\x9b"
                                                                  "31m")
                                                    << QByteArray("\\xc2\\x9b31m");
    QTest::newRow("C1 next line") << QByteArray("a\xc2\x85"
                                                "b")
                                  << QByteArray("a\\xc2\\x85b");
    // U+202E reverses the display order of what follows, so "cba" would read as "abc".
    QTest::newRow("right-to-left override") << QByteArray("\xe2\x80\xae"
                                                          "cba")
                                            << QByteArray("\\xe2\\x80\\xaecba");
    QTest::newRow("left-to-right embedding and pop")
            << QByteArray("\xe2\x80\xaa"
                          "x\xe2\x80\xac")
            << QByteArray("\\xe2\\x80\\xaax\\xe2\\x80\\xac");
    QTest::newRow("isolates") << QByteArray("\xe2\x81\xa6\xe2\x81\xa9")
                              << QByteArray("\\xe2\\x81\\xa6\\xe2\\x81\\xa9");
    QTest::newRow("zero-width space and byte order mark")
            << QByteArray("\xe2\x80\x8b\xef\xbb\xbf")
            << QByteArray("\\xe2\\x80\\x8b\\xef\\xbb\\xbf");
    QTest::newRow("soft hyphen") << QByteArray("\xc2\xad") << QByteArray("\\xc2\\xad");
    QTest::newRow("line separator") << QByteArray("\xe2\x80\xa8") << QByteArray("\\xe2\\x80\\xa8");
    QTest::newRow("private use") << QByteArray("\xee\x80\x80") << QByteArray("\\xee\\x80\\x80");
    QTest::newRow("invalid byte") << QByteArray("a\xff"
                                                "b")
                                  << QByteArray("a\\xffb");
    // U+FFFD is also what a lossy decoder puts in place of bad bytes. It is kept here while the
    // 0xff above is escaped, so the two cases must be told apart.
    QTest::newRow("replacement character itself kept")
            << QByteArray("\xef\xbf\xbd") << QByteArray("\xef\xbf\xbd");
    QTest::newRow("lone continuation byte") << QByteArray("\x80") << QByteArray("\\x80");
    // These two bytes carry the bits of "/" (0x2f), which fits in one; UTF-8 forbids such longer
    // forms.
    QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << QByteArray("\\xc0\\xaf");
    QTest::newRow("overlong three bytes")
            << QByteArray("\xe0\x80\xaf") << QByteArray("\\xe0\\x80\\xaf");
    // The bits decode to U+D800, half of a UTF-16 pair, which UTF-8 may not encode.
    QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << QByteArray("\\xed\\xa0\\x80");
    QTest::newRow("beyond U+10FFFF")
            << QByteArray("\xf4\x90\x80\x80") << QByteArray("\\xf4\\x90\\x80\\x80");
    QTest::newRow("sequence cut short by the end")
            << QByteArray("ok\xe2\x9c") << QByteArray("ok\\xe2\\x9c");
    // The lead byte 0xe2 needs two continuation bytes but meets "a". Just the lead is escaped, "a"
    // is kept, and 0x9c then stands alone as invalid.
    QTest::newRow("sequence broken by ASCII") << QByteArray("\xe2"
                                                            "a\x9c")
                                              << QByteArray("\\xe2a\\x9c");
}

void TestZuWireTrace::escapesWhatIsNotPrintableUtf8()
{
    QFETCH(QByteArray, baBytes);
    QFETCH(QByteArray, baText);

    QCOMPARE(ZuWireTrace::escaped(baBytes.constData(), baBytes.size()), baText);
}

// nMaxBytes limits input bytes, not output characters: in the last row a limit of 2 yields eight
// characters of escapes. After a cut, the suffix gives the full input size.
void TestZuWireTrace::cutNeverSplitsASequence_data()
{
    QTest::addColumn<QByteArray>("baBytes");
    QTest::addColumn<int>("nMaxBytes");
    QTest::addColumn<QByteArray>("baText");

    const QByteArray baCheck("\xe2\x9c\x93");
    QTest::newRow("ASCII cut at the limit")
            << QByteArray(210, 'a') << 200 << QByteArray(200, 'a') + "... (210 bytes)";
    QTest::newRow("everything fits") << QByteArray(200, 'a') << 200 << QByteArray(200, 'a');
    // 199 + 3 = 202 bytes, and the limit of 200 falls after the first byte of the check mark, so
    // the whole sequence goes and 199 bytes remain.
    QTest::newRow("sequence across the limit left out")
            << QByteArray(199, 'a') + baCheck << 200 << QByteArray(199, 'a') + "... (202 bytes)";
    QTest::newRow("sequence ending at the limit kept") << QByteArray(197, 'a') + baCheck
                    + "b" << 200 << QByteArray(197, 'a') + baCheck + "... (201 bytes)";
    // Fourteen ASCII bytes and three for U+202E make 17, and the limit of 16 falls inside the
    // sequence. One that would be escaped is still dropped whole, so no partial "\xe2\x80" is
    // left.
    QTest::newRow("escaped sequence across the limit left out")
            << QByteArray("0123456789abcd\xe2\x80\xae") << 16
            << QByteArray("0123456789abcd... (17 bytes)");
    QTest::newRow("invalid bytes cut one at a time")
            << QByteArray("\xff\xfe\xfd") << 2 << QByteArray("\\xff\\xfe... (3 bytes)");
}

void TestZuWireTrace::cutNeverSplitsASequence()
{
    QFETCH(QByteArray, baBytes);
    QFETCH(int, nMaxBytes);
    QFETCH(QByteArray, baText);

    QCOMPARE(ZuWireTrace::escaped(baBytes.constData(), baBytes.size(), nMaxBytes), baText);
}

QTEST_APPLESS_MAIN(TestZuWireTrace)
#include "tst_zuwiretrace.moc"
