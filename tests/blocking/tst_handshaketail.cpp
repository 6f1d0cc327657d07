// SPDX-License-Identifier: MIT
#include "blocking/ZuHandshakeTail.h"

#include <QtCore/QRandomGenerator>
#include <QtTest/QtTest>

namespace {

// What the handshake must compare: the end of everything, decoded again (the
// text ending at the first zero byte, which Qt 6's fromUtf8 alone does not do).
QString wholeTail(const QByteArray &baAll)
{
    // The count is in UTF-16 units, as QString counts: a character outside the basic plane takes
    // two, and the cut may fall between them. A text shorter than the tail comes back whole.
    return zuFromUtf8(baAll).right(ZuHandshakeTail::kTailChars);
}

// Takes the size because the zero bytes in these streams would end a plain C string:
// "SYN-ACK\0junk" is 7 + 1 + 4 = 12 bytes.
QByteArray bytes(const char *pData, int nSize)
{
    return QByteArray(pData, nSize);
}

} // namespace

// The tail keeps only the end of a stream as it arrives in reads. These tests hold it against a
// decoding of all bytes so far, which is slow but simple, so the cuts between reads must make no
// difference.
class TestHandshakeTail : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void matchesWholeDecoding_data();
    void matchesWholeDecoding();
    void matchesWholeDecodingOfRandomStreams();
    void countsEveryByte();
};

void TestHandshakeTail::matchesWholeDecoding_data()
{
    QTest::addColumn<QList<QByteArray>>("listReads");
    QTest::addColumn<QString>("strExpected");

    // Put in front of a row's bytes, this pushes the start of the stream far out of the seven
    // units compared, so the tail has to find its place in the middle of a stream.
    const QByteArray baLong(100, 'x');
    QTest::newRow("empty") << QList<QByteArray>{} << QString();
    QTest::newRow("short") << QList<QByteArray>{"SYN"} << QStringLiteral("SYN");
    QTest::newRow("frame") << QList<QByteArray>{"FCS13#SYN-ACK"} << QStringLiteral("SYN-ACK");
    QTest::newRow("answer split") << QList<QByteArray>{"FCS13#SYN-", "ACK"}
                                  << QStringLiteral("SYN-ACK");
    // The nine characters "SYN-ACKxy" are cut to their last seven, so the start of the answer is
    // lost.
    QTest::newRow("trailing bytes")
            << QList<QByteArray>{"FCS13#SYN-ACKxy"} << QStringLiteral("N-ACKxy");
    // The reads cut each of the three characters. The expected text fills the tail exactly: x, one
    // unit each for the first two characters, two for the last, then a and b. The literals are
    // split before "ab" because a and b would be read as more digits of the hex escape.
    QTest::newRow("two-, three- and four-byte characters split across reads")
            << QList<QByteArray>{baLong + "\xC3", "\xA9\xE2\x82", "\xAC\xF0\x9F",
                                 "\x98\x80"
                                 "ab"}
            << QString::fromUtf8("x\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"
                                 "ab");
    // Four characters make eight units, so the last seven begin with the second half of a
    // surrogate pair.
    QTest::newRow("surrogate pairs only")
            << QList<QByteArray>{baLong + QByteArray("\xF0\x9F\x98\x80").repeated(10)}
            << QString::fromUtf8("\xF0\x9F\x98\x80").repeated(4).right(7);
    // Seven units take 21 bytes here, more than the same number of units from two- or four-byte
    // characters.
    QTest::newRow("three-byte characters only")
            << QList<QByteArray>{baLong + QByteArray("\xE2\x82\xAC").repeated(10)}
            << QString::fromUtf8("\xE2\x82\xAC").repeated(7);
    // The pair and six characters make eight units, and the cut splits the pair. The seven units
    // left need all 22 bytes, one more than in the row above.
    QTest::newRow("low surrogate first, then three-byte characters")
            << QList<QByteArray>{baLong + "\xF0\x9F\x98\x80"
                                 + QByteArray("\xE2\x82\xAC").repeated(6)}
            << QString::fromUtf8("\xF0\x9F\x98\x80" + QByteArray("\xE2\x82\xAC").repeated(6))
                       .right(7);
    // The expected text is decoded, not written out, because how many replacement characters stand
    // for a cut sequence is the decoder's choice.
    QTest::newRow("sequence cut at the end")
            << QList<QByteArray>{baLong + "SYN-ACK\xE2\x82"}
            << QString::fromUtf8(baLong + "SYN-ACK\xE2\x82").right(7);
    // The run is longer than the bytes of any seven valid units, so the start of a character
    // cannot be found by stepping back a few bytes from the end.
    QTest::newRow("long run of continuation bytes")
            << QList<QByteArray>{baLong + "\xC3" + QByteArray(40, '\x80') + "SY"}
            << QString::fromUtf8(QByteArray("\xC3") + QByteArray(40, '\x80') + "SY").right(7);
    QTest::newRow("byte order mark at the start")
            << QList<QByteArray>{"\xEF\xBB\xBFSYN-ACK"} << QStringLiteral("SYN-ACK");
    // The mark is dropped just at the start of a stream. Here it counts as one character, so four
    // x, the mark and "ab" make seven.
    QTest::newRow("byte order mark later") << QList<QByteArray>{baLong
                                                                + "\xEF\xBB\xBF"
                                                                  "ab"}
                                           << QString::fromUtf8("xxxx\xEF\xBB\xBF"
                                                                "ab");
    QTest::newRow("zero byte after the answer")
            << QList<QByteArray>{baLong, bytes("SYN-ACK\0junk", 12)} << QStringLiteral("SYN-ACK");
    QTest::newRow("answer after a zero byte")
            << QList<QByteArray>{bytes("FCS13#SYN\0", 10), "SYN-ACK"}
            << QStringLiteral("FCS13#SYN").right(7);
    QTest::newRow("zero byte then a long stream")
            << QList<QByteArray>{bytes("ab\0", 3), QByteArray(100000, 'y') + "SYN-ACK"}
            << QStringLiteral("ab");
    // The pair C0 80 is an overlong form of zero and invalid in UTF-8. It is no zero byte, so the
    // text goes on to the final z.
    QTest::newRow("invalid bytes")
            << QList<QByteArray>{baLong + "\xFF\xC0\x80\xED\xA0\x80\xF4\x90\x80\x80z"}
            << QString::fromUtf8(QByteArray("\xFF\xC0\x80\xED\xA0\x80\xF4\x90\x80\x80z")).right(7);
}

void TestHandshakeTail::matchesWholeDecoding()
{
    QFETCH(QList<QByteArray>, listReads);
    QFETCH(QString, strExpected);
    ZuHandshakeTail tail;
    QByteArray baAll;
    for (const QByteArray &baRead : qAsConst(listReads)) {
        tail.append(baRead);
        baAll.append(baRead);
        // Compared after each read, so that an error in the middle of a stream shows even if later
        // bytes push it out of the tail.
        QCOMPARE(tail.text(), wholeTail(baAll));
    }
    // The written-out value also checks wholeTail, which both sides of the comparison above could
    // otherwise get wrong together.
    QCOMPARE(tail.text(), strExpected);
}

// Streams built from the pieces UTF-8 decoding can trip on, cut into reads at
// random places, compared with decoding everything again after every read.
void TestHandshakeTail::matchesWholeDecodingOfRandomStreams()
{
    const QList<QByteArray> listPieces{"S",
                                       "YN-ACK",
                                       "SYN-ACK",
                                       "a",
                                       "\xC3\xA9",
                                       "\xE2\x82\xAC",
                                       "\xF0\x9F\x98\x80",
                                       "\x80",
                                       "\xBF\xBF\xBF",
                                       "\xC3",
                                       "\xE2\x82",
                                       "\xF0\x9F\x98",
                                       "\xEF\xBB\xBF",
                                       "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC",
                                       "\xFF",
                                       "\xC0\x80",
                                       "\xED\xA0\x80",
                                       "\xF4\x90\x80\x80",
                                       "\xEF\xBF\xBE"};
    // The seed is fixed, so a failing stream comes back on the next run.
    QRandomGenerator random(20261223);
    for (int nStream = 0; nStream < 3000; ++nStream) {
        QByteArray baStream;
        const int nPieces = random.bounded(1, 60);
        for (int i = 0; i < nPieces; ++i)
            baStream.append(listPieces.at(random.bounded(listPieces.size())));
        // About one stream in ten gets a zero byte. The position runs from 0 to the full size, so
        // it may also land in front of the stream, inside a character or at the very end.
        if (random.bounded(10) == 0)
            baStream.insert(random.bounded(baStream.size() + 1), '\0');

        ZuHandshakeTail tail;
        int nPos = 0;
        while (nPos < baStream.size()) {
            // Reads of 1 to 11 bytes, the last one cut to what is left. Many are shorter than a
            // four-byte character.
            const int nSize = qMin(baStream.size() - nPos, random.bounded(1, 12));
            tail.append(baStream.mid(nPos, nSize));
            nPos += nSize;
            QCOMPARE(tail.text(), wholeTail(baStream.left(nPos)));
        }
    }
}

// The text ends at the zero byte but the count does not: 70000 + 3 + 7 = 70010 bytes, with the
// zero and what follows it included.
void TestHandshakeTail::countsEveryByte()
{
    ZuHandshakeTail tail;
    tail.append(QByteArray(70000, 'x'));
    tail.append(bytes("a\0b", 3));
    tail.append("SYN-ACK");
    QCOMPARE(tail.receivedBytes(), qint64(70000 + 3 + 7));
}

QTEST_GUILESS_MAIN(TestHandshakeTail)
#include "tst_handshaketail.moc"
