// SPDX-License-Identifier: MIT
#include "ZuCheckEnvelope.h"
#include "ZuCheckLedger.h"
#include "ZuCheckStream.h"
#include "ZuTestFrame.h"
#include "ZuTestStrings.h"
#include "wire/ZuFrameReader.h"

#include <QtTest/QtTest>

#include <climits>

// Runs table-driven checks of a wire-frame checker: its length and frame-end rules, the id and
// body of a payload, and the ledger that pairs frames with requests. A frame is FCS, a length
// field, '#' and the payload, and the length counts the whole frame in bytes. QtTest calls a _data
// slot to fill a table, then the slot of the same name once per row, where QFETCH reads the
// columns back by name. The last pair gives one stream to both the checker and ZuFrameReader.
// ZuCheckVerdict is registered as a metatype because table columns hold it.
Q_DECLARE_METATYPE(ZuCheckVerdict)

namespace {

// A frame with an arbitrary length field, for building wrong ones.
QByteArray frameWith(const QByteArray &baField, const QByteArray &baPayload)
{
    // The field goes in as given and adds its own size to the frame: "13" and SYN-ACK make
    // FCS13#SYN-ACK, 3 + 2 + 1 + 7 = 13 bytes.
    return ZuTestFrame::withField(baField, baPayload);
}

} // namespace

// QtTest runs private slots as tests, apart from the _data ones and reserved names such as
// initTestCase, so a plain helper does not belong among them. A _data slot is found by name alone:
// rename it together with its test, or QFETCH finds no data.
class TestCheckStream : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void checkLength_data();
    void checkLength();
    void frameEnd_data();
    void frameEnd();
    void checkId_data();
    void checkId();
    void checkBody_data();
    void checkBody();
    void ledger_data();
    void ledger();
    void readersAgree_data();
    void readersAgree();
};

// Pass and Warn rows declare the true byte count; Warn is for a right number in an unusual
// spelling. The last column is a piece of the message that must name the mistake.
void TestCheckStream::checkLength_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<ZuCheckVerdict>("verdict");
    QTest::addColumn<QString>("mistake");

    // Multi-byte text keeps the miscounts apart: 3 + 2 + 1 + 19 = 25 is right, 6 + 14 = 20 counts
    // characters, and 14 counts the payload's characters alone. In plain ASCII the first two would
    // be equal.
    const QByteArray baUtf8 =
            QStringLiteral("0001#Z\u00fcrich \u6771\u4eac").toUtf8(); // 19 bytes, 14 characters
    QTest::newRow("whole frame") << frameWith("13", "SYN-ACK") << ZuCheckVerdict::Pass << QString();
    QTest::newRow("whole frame, multi-byte")
            << frameWith("25", baUtf8) << ZuCheckVerdict::Pass << QString();
    QTest::newRow("shortest frame") << frameWith("5", "") << ZuCheckVerdict::Pass << QString();
    // The field counts towards the length it states, so a third digit moves the right value from
    // 13 to 14.
    QTest::newRow("leading zeros")
            << frameWith("014", "SYN-ACK") << ZuCheckVerdict::Warn << "not plain digits";
    QTest::newRow("plus sign") << frameWith("+14", "SYN-ACK") << ZuCheckVerdict::Warn
                               << "not plain digits";
    QTest::newRow("counts characters")
            << frameWith("20", baUtf8) << ZuCheckVerdict::Fail << "counts characters";
    QTest::newRow("counts the payload")
            << frameWith("7", "SYN-ACK") << ZuCheckVerdict::Fail << "counts only the payload";
    QTest::newRow("counts payload characters") << frameWith("14", baUtf8) << ZuCheckVerdict::Fail
                                               << "counts only the payload's characters";
    // 11 is 3 + 1 + 7: marker, '#' and payload without the two digits.
    QTest::newRow("forgets its digits")
            << frameWith("11", "SYN-ACK") << ZuCheckVerdict::Fail << "its own digits";
    // The payload is one byte shorter here, so 13 would be the right size, 3 + 3 + 1 + 6, and the
    // sign is the only mistake.
    QTest::newRow("minus sign") << frameWith("-13", "SYN-AC") << ZuCheckVerdict::Fail
                                << "does not convert";
    QTest::newRow("newline after the frame")
            << QByteArray(frameWith("13", "SYN-ACK") + "\r\n") << ZuCheckVerdict::Fail
            << "2 stray byte(s) after the frame";
    // The frame has 13 bytes, and none of the miscounts above gives 14 for this payload, so the
    // general message is expected.
    QTest::newRow("one too many") << frameWith("14", "SYN-ACK") << ZuCheckVerdict::Fail
                                  << "frame length is wrong";
}

void TestCheckStream::checkLength()
{
    QFETCH(QByteArray, frame);
    QFETCH(ZuCheckVerdict, verdict);
    QFETCH(QString, mistake);

    const auto listHeaders = ZuCheckStream::headers(frame);
    // QCOMPARE leaves the slot on failure, so first() below is never called on an empty list.
    QCOMPARE(listHeaders.size(), 1);
    const ZuCheckResult result = ZuCheckStream::checkLength(frame, listHeaders.first());
    QCOMPARE(result.verdict, verdict);
    // An empty mistake is contained in any message, so Pass rows test the verdict alone.
    QVERIFY2(result.strMessage.contains(mistake), qPrintable(result.strMessage));
}

// The expected end is the offset just past the first frame, or -1 while it cannot be told yet. It
// depends on the bytes that arrived and not just on the declared length, so a frame with a wrong
// length still comes out whole.
void TestCheckStream::frameEnd_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<bool>("closed");
    QTest::addColumn<int>("end");

    QTest::newRow("exact frame") << QByteArray("FCS13#SYN-ACK") << false << 13;
    QTest::newRow("incomplete frame") << QByteArray("FCS13#SYN-A") << false << -1;
    // 13 bytes are declared and 11 are here. Once the stream is closed no more can come, so the
    // end is 11 instead of -1.
    QTest::newRow("incomplete, then closed") << QByteArray("FCS13#SYN-A") << true << 11;
    QTest::newRow("next header") << QByteArray("FCS13#SYN-ACKFCS5#") << false << 13;
    // The last two bytes may be the start of another FCS, so they are not added to the frame: 13,
    // not 15.
    QTest::newRow("next marker still arriving") << QByteArray("FCS13#SYN-ACKFC") << false << 13;
    // Cutting at 7 would leave two bytes of payload; the frame runs on to 3 + 1 + 1 + 7 = 12
    // instead.
    QTest::newRow("declared short, rest visible") << QByteArray("FCS7#SYN-ACK") << false << 12;
    QTest::newRow("empty payload") << QByteArray("FCS5#") << false << 5;
    // The header alone takes 5 bytes, so a declared 4 cannot be the end; all 10 bytes belong to
    // the frame.
    QTest::newRow("declared shorter than its header") << QByteArray("FCS4#0001#") << false << 10;
    QTest::newRow("length does not convert") << QByteArray("FCS-13#0001#") << false << 12;
    QTest::newRow("header incomplete") << QByteArray("FCS13") << false << -1;
}

void TestCheckStream::frameEnd()
{
    QFETCH(QByteArray, stream);
    QFETCH(bool, closed);
    QFETCH(int, end);

    const auto listHeaders = ZuCheckStream::headers(stream);
    // Without a '#' there is no header, hence no frame whose end could be asked for; such a row
    // must expect -1.
    if (listHeaders.isEmpty()) {
        QCOMPARE(end, -1);
        return;
    }
    QCOMPARE(ZuCheckStream::frameEnd(stream, listHeaders, 0, closed), end);
}

// Wrong case or another separator is a Warn, since the id can still be read; missing padding or a
// different id is a Fail.
void TestCheckStream::checkId_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("id");
    QTest::addColumn<ZuCheckVerdict>("verdict");
    QTest::addColumn<QString>("mistake");

    QTest::newRow("lower case") << QByteArray("01ff#{}") << 0x1ff << ZuCheckVerdict::Pass
                                << QString();
    QTest::newRow("upper case") << QByteArray("01FF#{}") << 0x1ff << ZuCheckVerdict::Warn
                                << "upper case";
    QTest::newRow("other separator")
            << QByteArray("0001:{}") << 1 << ZuCheckVerdict::Warn << "not '#'";
    QTest::newRow("no padding") << QByteArray("1#{}") << 1 << ZuCheckVerdict::Fail
                                << "zero padding";
    // Zero is an id like the others: the complaint must be about its padding, not about a missing
    // id.
    QTest::newRow("no padding, id zero")
            << QByteArray("0#{\"echo\":1}") << 0 << ZuCheckVerdict::Fail << "zero padding";
    QTest::newRow("another id") << QByteArray("0002#{}") << 1 << ZuCheckVerdict::Fail
                                << "reads as id 0002";
    // Text that does not convert is reported as 0000. The expected id is 1, so the row cannot
    // match by accident.
    QTest::newRow("not hexadecimal")
            << QByteArray("zzzz#{}") << 1 << ZuCheckVerdict::Fail << "reads as id 0000";
}

// Each payload also goes through looseId, which must find the id despite a wrong spelling. The
// rows starting with 0002 and zzzz must not yield the expected id; a new row of that sort has to
// be added to the condition at the end.
void TestCheckStream::checkId()
{
    QFETCH(QByteArray, payload);
    QFETCH(int, id);
    QFETCH(ZuCheckVerdict, verdict);
    QFETCH(QString, mistake);

    const ZuCheckResult result = ZuCheckEnvelope::checkId(payload, id);
    QCOMPARE(result.verdict, verdict);
    QVERIFY2(result.strMessage.contains(mistake), qPrintable(result.strMessage));
    // Cases about something else still find the answer.
    QCOMPARE(ZuCheckEnvelope::looseId(payload) == id,
             !payload.startsWith("zzzz") && !payload.startsWith("0002"));
}

// The body is what follows the '#'. Being valid JSON is not enough: an object or array passes, a
// bare string or number fails.
void TestCheckStream::checkBody_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<ZuCheckVerdict>("verdict");
    QTest::addColumn<QString>("mistake");

    QTest::newRow("object") << QByteArray("0001#{\"echo\":\"x\"}") << ZuCheckVerdict::Pass
                            << QString();
    QTest::newRow("array") << QByteArray("0001#[1,2]") << ZuCheckVerdict::Pass << QString();
    // The raw: prefix alone is a complete body, while nothing at all after the '#' is a Fail.
    QTest::newRow("raw") << QByteArray("0001#raw:") << ZuCheckVerdict::Pass << QString();
    QTest::newRow("bare string") << QByteArray("0001#\"hello\"") << ZuCheckVerdict::Fail
                                 << "bare string";
    QTest::newRow("bare number") << QByteArray("0001#42") << ZuCheckVerdict::Fail << "bare number";
    QTest::newRow("raw in upper case")
            << QByteArray("0001#RAW:x") << ZuCheckVerdict::Fail << "not lower case";
    QTest::newRow("empty body") << QByteArray("0001#") << ZuCheckVerdict::Fail << "empty";
    QTest::newRow("plain text") << QByteArray("0001#hello") << ZuCheckVerdict::Fail
                                << "neither JSON";
}

void TestCheckStream::checkBody()
{
    QFETCH(QByteArray, payload);
    QFETCH(ZuCheckVerdict, verdict);
    QFETCH(QString, mistake);

    const ZuCheckResult result = ZuCheckEnvelope::checkBody(payload);
    QCOMPARE(result.verdict, verdict);
    QVERIFY2(result.strMessage.contains(mistake), qPrintable(result.strMessage));
}

// With server false, frames carry an id and are paired by it, in any order. With server true, they
// are bare text and are paired with the lines sent.
void TestCheckStream::ledger_data()
{
    QTest::addColumn<bool>("server");
    // ">N TEXT" sends line N, "xN" gives up its wait, "<PAYLOAD" takes a frame.
    QTest::addColumn<QStringList>("steps");
    // One letter per frame taken: Answer, Mismatched answer, Late, Unasked.
    QTest::addColumn<QString>("kinds");
    QTest::addColumn<QString>("why"); // the last unasked frame's reason names it

    QTest::newRow("each request answered once")
            << false << zuStrings({">1 a", ">2 b", "<0002#b", "<0001#a"}) << "AA" << QString();
    QTest::newRow("second answer") << false << zuStrings({">1 a", "<0001#a", "<0001#a"}) << "AU"
                                   << "a second answer to request 0001";
    QTest::newRow("id never sent") << false << zuStrings({">1 a", "<0201#a"}) << "U"
                                   << "id 0201 came";
    QTest::newRow("no id at all") << false << zuStrings({">1 a", "<hello"}) << "U"
                                  << "without a request id";
    // x1 ends the wait, so the first answer is Late. It still uses up the request, which makes the
    // next one Unasked.
    QTest::newRow("late answer after its wait ran out")
            << false << zuStrings({">1 a", "x1", "<0001#a", "<0001#a"}) << "LU"
            << "a second answer";
    // Sending under id 1 again opens it anew; otherwise the second frame would count as a second
    // answer.
    QTest::newRow("id sent again after the wrap")
            << false << zuStrings({">1 a", "<0001#a", ">1 b", "<0001#b"}) << "AA" << QString();
    QTest::newRow("unpadded id still finds its request")
            << false << zuStrings({">1 a", "<1#a"}) << "A" << QString();
    QTest::newRow("server: one frame per line")
            << true << zuStrings({">1 a", ">2 b", "<a", "<b"}) << "AA" << QString();
    QTest::newRow("server: same text twice, asked twice")
            << true << zuStrings({">1 a", ">2 a", "<a", "<a"}) << "AA" << QString();
    QTest::newRow("server: second frame while the next line waits")
            << true << zuStrings({">1 a", ">2 b", "<a", "<a", "<b"}) << "AUA"
            << "a second frame for the line";
    QTest::newRow("server: frame for no line") << true << zuStrings({"<a"}) << "U"
                                               << "a frame came for no line";
    QTest::newRow("server: other text") << true << zuStrings({">1 a", "<b"}) << "M" << QString();
}

void TestCheckStream::ledger()
{
    QFETCH(bool, server);
    QFETCH(QStringList, steps);
    QFETCH(QString, kinds);
    QFETCH(QString, why);

    ZuCheckLedger ledger(server);
    QString strKinds;
    QString strWhy;
    for (const QString &strStep : steps) {
        const QByteArray baRest = strStep.mid(1).toUtf8();
        if (strStep.startsWith(QLatin1Char('>'))) {
            // ">1 a" leaves "1 a": the blank is at 1, so the number is 1 and the text is a.
            // Further blanks stay in the text. The number is decimal, whereas the id in a frame is
            // hexadecimal.
            const int nSpace = baRest.indexOf(' ');
            ledger.sent(baRest.left(nSpace).toInt(), baRest.mid(nSpace + 1));
        } else if (strStep.startsWith(QLatin1Char('x'))) {
            ledger.givenUp(baRest.toInt());
        } else {
            const ZuCheckLedger::Entry entry = ledger.take(baRest);
            // There is no default: a kind without a case would add no letter, and the comparison
            // with kinds would fail.
            switch (entry.kind) {
            case ZuCheckLedger::Kind::Answer:
                // A mismatched answer is not a kind of its own but an Answer that carries a
                // reason.
                strKinds += entry.strWhy.isEmpty() ? QLatin1Char('A') : QLatin1Char('M');
                break;
            case ZuCheckLedger::Kind::Late:
                strKinds += QLatin1Char('L');
                break;
            case ZuCheckLedger::Kind::Unasked:
                strKinds += QLatin1Char('U');
                strWhy = entry.strWhy;
                break;
            }
        }
    }
    QCOMPARE(strKinds, kinds);
    // Only unasked frames set strWhy, so a row without one must leave why empty.
    QVERIFY2(strWhy.contains(why), qPrintable(strWhy));
}

// The blank, tab and sign rows state the size the frame really has, as in ++15 for 3 + 4 + 1 + 7,
// so the spelling alone decides whether it is refused.
void TestCheckStream::readersAgree_data()
{
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<QByteArray>("payload");

    QTest::newRow("exact") << QByteArray("13") << QByteArray("SYN-ACK");
    // Read as decimal 13, this is one more than the 3 + 5 + 1 + 3 = 12 bytes sent, so the row
    // expects Incomplete.
    QTest::newRow("leading zeros") << QByteArray("00013") << QByteArray("SYN");
    QTest::newRow("blank before") << QByteArray(" 14") << QByteArray("SYN-ACK");
    QTest::newRow("blank after") << QByteArray("14 ") << QByteArray("SYN-ACK");
    QTest::newRow("tab before") << QByteArray("\t14") << QByteArray("SYN-ACK");
    QTest::newRow("plus sign") << QByteArray("+14") << QByteArray("SYN-ACK");
    QTest::newRow("two plus signs") << QByteArray("++15") << QByteArray("SYN-ACK");
    QTest::newRow("minus sign") << QByteArray("-14") << QByteArray("SYN-ACK");
    QTest::newRow("blank inside") << QByteArray("1 4") << QByteArray("SYN-ACK");
    QTest::newRow("hex") << QByteArray("0xd") << QByteArray("SYN-ACK");
    QTest::newRow("too short for its header") << QByteArray("4") << QByteArray("SYN-ACK");
    QTest::newRow("just its header") << QByteArray("5") << QByteArray();
    QTest::newRow("empty field") << QByteArray() << QByteArray("SYN-ACK");
    QTest::newRow("letters") << QByteArray("abc") << QByteArray("SYN-ACK");
    // This is 4294967296 + 13, which would shrink to 13 if cut to 32 bits. The next row is INT_MAX
    // + 1, the smallest length refused for its size.
    QTest::newRow("past 32 bits") << QByteArray("4294967309") << QByteArray("SYN-ACK");
    QTest::newRow("past the signed length") << QByteArray("2147483648") << QByteArray("SYN-ACK");
    QTest::newRow("longer than sent") << QByteArray("40") << QByteArray("SYN-ACK");
}

// The checker's own reader stands beside the library's as an independent
// oracle; on every length field both must accept the same frames, of the
// same length and payload, and refuse the same others.
void TestCheckStream::readersAgree()
{
    QFETCH(QByteArray, field);
    QFETCH(QByteArray, payload);
    const QByteArray baStream = ZuTestFrame::withField(field, payload);

    ZuFrameReader reader;
    reader.append(baStream);
    const ZuFrameReader::Status status = reader.next();

    const QList<ZuCheckStream::Header> listHeaders = ZuCheckStream::headers(baStream);
    // The field plus the three-byte marker and the '#': 6 for "13", and 4 for an empty field.
    const qint64 nHeader = field.size() + 4;
    qint64 nDeclared = 0;
    // Without a header nDeclared stays 0, which is below any nHeader, so the library's reader is
    // then expected to be Blocked.
    if (!listHeaders.isEmpty()) {
        QCOMPARE(listHeaders.first().nStart, 0);
        QCOMPARE(listHeaders.first().nPayloadStart, int(nHeader));
        nDeclared = listHeaders.first().nDeclared;
    }
    // A length the library can hold and that covers its own header is a frame
    // to both; the library waits for the rest of one not all here yet.
    const bool bUsable = nDeclared >= nHeader && nDeclared <= INT_MAX;
    if (!bUsable) {
        QCOMPARE(status, ZuFrameReader::Status::Blocked);
    } else if (nDeclared > baStream.size()) {
        // For "40" the stream holds 13 bytes: the reader must wait, yet already know the length it
        // waits for.
        QCOMPARE(status, ZuFrameReader::Status::Incomplete);
        QCOMPARE(qint64(reader.declaredLength()), nDeclared);
    } else {
        QCOMPARE(status, ZuFrameReader::Status::Frame);
        QCOMPARE(qint64(reader.frameLength()), nDeclared);
        // The explicit size keeps the comparison independent of a terminating zero. For "5" with
        // no payload, both sides are empty.
        QCOMPARE(QByteArray(reader.payload(), reader.payloadSize()),
                 baStream.mid(int(nHeader), int(nDeclared - nHeader)));
    }
}

// Makes a main() with a QCoreApplication, so no display is needed. The moc file has to be included
// after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestCheckStream)
#include "tst_checkstream.moc"
