// SPDX-License-Identifier: MIT
#include "ZuTestStrings.h"
#include "wire/ZuFrameReader.h"

#include <QtTest/QtTest>

#include <cstring>
#include <memory>

using Status = ZuFrameReader::Status;

// Both enums travel through QTest data tables as QVariant values, and addColumn() and QFETCH need
// the metatype declared before they can be used with them.
Q_DECLARE_METATYPE(ZuFrameReader::Status)
Q_DECLARE_METATYPE(ZuFrameReader::Blocker)

namespace {

// Drives the reader the way the socket does: every read is appended, frames
// are consumed by moving a head offset, and the buffer is compacted once per read.
class ZuReaderDriver
{
public:
    // Returns the status that ended the loop, so a caller sees Incomplete or Blocked and never
    // Frame, even when the read completed several frames.
    Status read(const QByteArray &baChunk)
    {
        m_reader.append(baChunk);
        Status status;
        // next() is asked again after each frame because one read may hold many. The loop ends
        // once the rest is a partial frame, nothing at all, or bytes that block.
        while ((status = m_reader.next()) == Status::Frame) {
            // The payload is turned into text before consume(), since the pointer refers to the
            // frame at the head of the reader's buffer.
            m_listMessages.append(
                    ZuFrameReader::payloadText(m_reader.payload(), m_reader.payloadSize()));
            m_reader.consume();
        }
        m_reader.compact();
        return status;
    }

    // Makes a deep copy of the bytes not yet consumed, so the result can be compared without
    // depending on the reader's buffer.
    QByteArray held() const { return QByteArray(m_reader.held(), m_reader.heldSize()); }

    QStringList m_listMessages;
    ZuFrameReader m_reader;
};

// Takes the size explicitly because a QByteArray built from a bare literal stops at the first zero
// byte, and several cases here need a zero in the middle.
QByteArray bytes(const char *pData, int nSize)
{
    return QByteArray(pData, nSize);
}

// The same, for a reader that keeps a preview of each payload: what it
// recorded of each frame, and the most bytes it held after any read.
struct ZuPreviewDriver {
    // The limit is set before any byte is appended, so it holds from the first frame on.
    explicit ZuPreviewDriver(int nPreview) { reader.setPreviewLimit(nPreview); }

    Status read(const QByteArray &baChunk)
    {
        reader.append(baChunk);
        Status status;
        while ((status = reader.next()) == Status::Frame) {
            // previewSize() bounds the bytes that may be read from payload(), while payloadSize()
            // is the full length of the payload. With a limit of 16 and a payload of 1000000
            // bytes, 16 bytes and the number 1000000 are recorded.
            listPreviews.append(QByteArray(reader.payload(), reader.previewSize()));
            listSizes.append(reader.payloadSize());
            reader.consume();
        }
        reader.compact();
        // Measured after compact(), so this is what stays in the reader between reads, not the
        // peak inside one read.
        nMaxHeld = qMax(nMaxHeld, reader.heldSize());
        return status;
    }

    ZuFrameReader reader;
    QByteArrayList listPreviews;
    QList<int> listSizes;
    int nMaxHeld = 0;
};

// Builds a valid frame whose length covers the whole of it: marker, digits, separator and payload.
// The payload "end" gives "FCS8#end", and "hello" gives "FCS11#hello".
QByteArray frameOf(const QByteArray &baPayload)
{
    // "FCS" + digits + "#" + payload, the digits counting themselves.
    const int nOther = 4 + baPayload.size();
    // The search starts at the smallest possible total, with one digit. For five payload bytes
    // nOther is 9: 10 fails since 2 + 9 is 11, then 11 fits. Each step closes the gap by one, or
    // by nothing where a digit is added, so the search cannot jump past the answer.
    int nLength = nOther + 1;
    while (QByteArray::number(nLength).size() + nOther != nLength)
        ++nLength;
    return "FCS" + QByteArray::number(nLength) + '#' + baPayload;
}

} // namespace

// Qt Test runs a slot once for each row that the slot of the same name ending in _data put into
// its table; the slots without such a partner run once and build their input themselves.
class TestZuFrameReader : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void reads_data();
    void reads();
    void anySplitGivesTheSameMessages();
    void longHeaderArrivingByteByByte();
    void burstOfSmallFramesInOneRead();
    void payloadText_data();
    void payloadText();
    void preview_data();
    void preview();
    void previewAgreesWithWholeFrames();
    void blocker_data();
    void blocker();
};

// Each row gives the reads in order, the messages they must produce, the bytes that must remain
// unconsumed and the status after the last read. The length in a header counts the whole frame, so
// "FCS8#one" is 3 + 1 + 1 + 3 bytes.
void TestZuFrameReader::reads_data()
{
    QTest::addColumn<QByteArrayList>("listReads");
    QTest::addColumn<QStringList>("listMessages");
    QTest::addColumn<QByteArray>("baLeft");
    QTest::addColumn<Status>("status");

    const QByteArray baOne = "FCS8#one";
    const QByteArray baTwo = "FCS8#two";

    QTest::newRow("whole frame") << QByteArrayList{"FCS11#hello"} << zuStrings({"hello"})
                                 << QByteArray() << Status::Incomplete;
    QTest::newRow("frame split across reads")
            << QByteArrayList{"FC", "S1", "1#hel", "lo"} << zuStrings({"hello"}) << QByteArray()
            << Status::Incomplete;
    QTest::newRow("frames batched in one read")
            << QByteArrayList{baOne + "FCS11#three" + baTwo} << zuStrings({"one", "three", "two"})
            << QByteArray() << Status::Incomplete;
    // The first frame is delivered at once, and the eight bytes of the unfinished one stay from
    // its marker on, because it is only consumed whole.
    QTest::newRow("batched with a partial frame behind")
            << QByteArrayList{baOne + "FCS11#he"} << zuStrings({"one"}) << QByteArray("FCS11#he")
            << Status::Incomplete;
    QTest::newRow("handshake payload is only a payload here")
            << QByteArrayList{"FCS13#SYN-ACK"} << zuStrings({"SYN-ACK"}) << QByteArray()
            << Status::Incomplete;

    // The payload is 7 characters but 10 bytes, so the total is 6 + 10 = 16. Counting characters
    // would give 13 and cut the text short.
    QTest::newRow("length counts UTF-8 bytes") << QByteArrayList{"FCS16#h\xc3\xa9llo \xe2\x82\xac"}
                                               << QStringList{QStringLiteral("h\u00e9llo \u20ac")}
                                               << QByteArray() << Status::Incomplete;
    // The two bytes of one character come in different reads. Conversion must wait for the whole
    // payload, or each half would turn into a replacement character.
    QTest::newRow("multi-byte character split across reads")
            << QByteArrayList{"FCS12#h\xc3", "\xa9llo"} << QStringList{QStringLiteral("h\u00e9llo")}
            << QByteArray() << Status::Incomplete;

    // The header alone, "FCS5#", is five bytes, which leaves a payload of zero bytes. That is
    // still a message and must be reported as one.
    QTest::newRow("length 5 is an empty message")
            << QByteArrayList{QByteArray("FCS5#") + "FCS6#x"} << zuStrings({"", "x"})
            << QByteArray() << Status::Incomplete;
    // The extra zero is a header byte and counts towards the total: 3 + 3 + 1 + 6 = 13. The plus
    // sign and the spaces in the next rows count the same way.
    QTest::newRow("length with leading zero")
            << QByteArrayList{"FCS013#abcdef"} << zuStrings({"abcdef"}) << QByteArray()
            << Status::Incomplete;
    QTest::newRow("length with plus sign")
            << QByteArrayList{"FCS+13#abcdef"} << zuStrings({"abcdef"}) << QByteArray()
            << Status::Incomplete;
    QTest::newRow("length with spaces around")
            << QByteArrayList{"FCS 13 #abcde"} << zuStrings({"abcde"}) << QByteArray()
            << Status::Incomplete;
    // Qt 5 reads Unicode white space around the digits too, and so does the reader on Qt 6.
    QTest::newRow("length with Unicode spaces around")
            << QByteArrayList{"FCS\xC2\xA0"
                              "13\xE2\x80\x83#ab"}
            << zuStrings({"ab"}) << QByteArray() << Status::Incomplete;
    // The literal is split before "13" because a hex escape in C++ takes in every hex digit that
    // follows it.
    QTest::newRow("length with a Unicode minus blocks") << QByteArrayList{"FCS\xE2\x88\x92"
                                                                          "13#abc"}
                                                        << QStringList()
                                                        << QByteArray("FCS\xE2\x88\x92"
                                                                      "13#abc")
                                                        << Status::Blocked;
    // A length that can never become valid must give Blocked rather than Incomplete, since no
    // later byte could repair it. All the bytes stay held.
    QTest::newRow("negative length blocks") << QByteArrayList{"FCS-13#abcdef"} << QStringList()
                                            << QByteArray("FCS-13#abcdef") << Status::Blocked;
    QTest::newRow("decimal length blocks") << QByteArrayList{"FCS13.0#abcde"} << QStringList()
                                           << QByteArray("FCS13.0#abcde") << Status::Blocked;
    QTest::newRow("length 0 blocks") << QByteArrayList{"FCS0#abc"} << QStringList()
                                     << QByteArray("FCS0#abc") << Status::Blocked;
    QTest::newRow("empty length blocks") << QByteArrayList{"FCS#abc"} << QStringList()
                                         << QByteArray("FCS#abc") << Status::Blocked;

    // The zero byte ends the text only. The frame is still consumed by its length of 10, so the
    // next one is found right behind the "d".
    QTest::newRow("zero byte ends the message, next frame still read")
            << QByteArrayList{bytes("FCS10#ab\0d", 10) + "FCS8#end"} << zuStrings({"ab", "end"})
            << QByteArray() << Status::Incomplete;

    // The field reads as 8, yet the zero byte still counts as part of the header: six header bytes
    // and two of payload make 8.
    QTest::newRow("zero byte ends the length field")
            << QByteArrayList{bytes("FCS8\0#ab", 8) + baOne} << zuStrings({"ab", "one"})
            << QByteArray() << Status::Incomplete;

    // The reader does not search ahead for the next marker; one wrong byte at the head stops it,
    // although "FCS5#" behind it would be a whole frame.
    QTest::newRow("stray byte before the marker blocks")
            << QByteArrayList{"xFCS5#"} << QStringList() << QByteArray("xFCS5#") << Status::Blocked;
    QTest::newRow("stray byte after a frame blocks the rest")
            << QByteArrayList{baOne + "x" + baTwo} << zuStrings({"one"}) << QByteArray("x" + baTwo)
            << Status::Blocked;
    QTest::newRow("lower-case marker blocks")
            << QByteArrayList{"fcs5#"} << QStringList() << QByteArray("fcs5#") << Status::Blocked;
    // Bytes appended after a block are kept but not looked at, so a good frame behind the bad head
    // gives no message.
    QTest::newRow("blocked head keeps later reads behind it")
            << QByteArrayList{"xyz", baOne} << QStringList() << QByteArray("xyz" + baOne)
            << Status::Blocked;

    // A correct beginning of the marker may still be completed, so it waits, whereas a wrong byte
    // blocks at once.
    QTest::newRow("F waits") << QByteArrayList{"F"} << QStringList() << QByteArray("F")
                             << Status::Incomplete;
    QTest::newRow("FC waits") << QByteArrayList{"FC"} << QStringList() << QByteArray("FC")
                              << Status::Incomplete;
    QTest::newRow("marker completed by later reads")
            << QByteArrayList{"F", "C", "S13#SYN-ACK"} << zuStrings({"SYN-ACK"}) << QByteArray()
            << Status::Incomplete;
    // More digits may follow, so without the separator the length is not known yet.
    QTest::newRow("header without # waits") << QByteArrayList{"FCS12"} << QStringList()
                                            << QByteArray("FCS12") << Status::Incomplete;
    QTest::newRow("header completed by a later read")
            << QByteArrayList{"FCS12", "#012345"} << zuStrings({"012345"}) << QByteArray()
            << Status::Incomplete;

    // A length of 12 leaves 12 - 6 = 6 payload bytes, which gives "SYN-AC". The "K" then stands
    // where a marker must begin and blocks the good frame behind it.
    QTest::newRow("length one short truncates, then the leftover blocks")
            << QByteArrayList{"FCS12#SYN-ACK", baOne} << zuStrings({"SYN-AC"})
            << QByteArray("K" + baOne) << Status::Blocked;

    QTest::newRow("length below its header blocks") << QByteArrayList{"FCS1#abc"} << QStringList()
                                                    << QByteArray("FCS1#abc") << Status::Blocked;
    QTest::newRow("length one below its header blocks")
            << QByteArrayList{"FCS4#"} << QStringList() << QByteArray("FCS4#") << Status::Blocked;
    // "FCS5#" is a valid empty message, but here the header itself takes six bytes and the length
    // says five.
    QTest::newRow("leading zero pushes the header past its length")
            << QByteArrayList{"FCS05#"} << QStringList() << QByteArray("FCS05#") << Status::Blocked;
    QTest::newRow("length above 2147483647 blocks")
            << QByteArrayList{"FCS2147483648#abc"} << QStringList()
            << QByteArray("FCS2147483648#abc") << Status::Blocked;
    QTest::newRow("largest unsigned length blocks")
            << QByteArrayList{"FCS4294967295#abc"} << QStringList()
            << QByteArray("FCS4294967295#abc") << Status::Blocked;
    // This is 2^32 + 13, which would turn into 13 if it were cut to 32 bits.
    QTest::newRow("length beyond 32 bits blocks")
            << QByteArrayList{"FCS4294967309#abc"} << QStringList()
            << QByteArray("FCS4294967309#abc") << Status::Blocked;
    // The largest length a signed 32-bit number can hold is accepted, so the reader waits for the
    // payload instead of blocking.
    QTest::newRow("length 2147483647 waits")
            << QByteArrayList{"FCS2147483647#abc"} << QStringList()
            << QByteArray("FCS2147483647#abc") << Status::Incomplete;
}

void TestZuFrameReader::reads()
{
    QFETCH(QByteArrayList, listReads);
    QFETCH(QStringList, listMessages);
    QFETCH(QByteArray, baLeft);
    QFETCH(Status, status);

    ZuReaderDriver driver;
    // Only the status of the last read is compared; what earlier reads did shows in the messages
    // and the held bytes.
    Status last = Status::Incomplete;
    for (const QByteArray &baRead : qAsConst(listReads))
        last = driver.read(baRead);

    QCOMPARE(driver.m_listMessages, listMessages);
    QCOMPARE(driver.held(), baLeft);
    QCOMPARE(last, status);
    // Reading again without new bytes changes nothing.
    QCOMPARE(driver.read(QByteArray()), status);
    QCOMPARE(driver.m_listMessages, listMessages);
    QCOMPARE(driver.held(), baLeft);
}

void TestZuFrameReader::anySplitGivesTheSameMessages()
{
    // The six frames mix an empty message, a leading zero, a plus sign, spaces, a zero byte and
    // multi-byte characters. They add up to 62 bytes, so the cuts fall in every kind of field.
    const QByteArray baStream = QByteArray("FCS5#") + "FCS013#abcdef" + "FCS+9#\xe2\x82\xac"
            + bytes("FCS10#ab\0d", 10) + "FCS 13 #SYN-A" + "FCS12#h\xc3\xa9llo";
    const QStringList listMessages{QStringLiteral(""),       QStringLiteral("abcdef"),
                                   QStringLiteral("\u20ac"), QStringLiteral("ab"),
                                   QStringLiteral("SYN-A"),  QStringLiteral("h\u00e9llo")};

    // Two reads, cut at every position.
    for (int nCut = 0; nCut <= baStream.size(); ++nCut) {
        ZuReaderDriver driver;
        driver.read(baStream.left(nCut));
        // The status must be Incomplete for every cut, as the loop in the driver runs on until the
        // buffer is empty. Cuts at 0 and at the end also cover an empty read.
        QCOMPARE(driver.read(baStream.mid(nCut)), Status::Incomplete);
        QCOMPARE(driver.m_listMessages, listMessages);
        QVERIFY(driver.held().isEmpty());
    }

    // One byte per read.
    ZuReaderDriver driver;
    for (int i = 0; i < baStream.size(); ++i)
        QCOMPARE(driver.read(baStream.mid(i, 1)), Status::Incomplete);
    QCOMPARE(driver.m_listMessages, listMessages);
    QVERIFY(driver.held().isEmpty());
}

void TestZuFrameReader::longHeaderArrivingByteByByte()
{
    // 20000 leading zeros, then the total length 20016 = 3 + 20005 + 1 + 7.
    const QByteArray baFrame = "FCS" + QByteArray(20000, '0') + "20016#SYN-ACK";
    QCOMPARE(baFrame.size(), 20016);
    // This is 20008: the three marker bytes and the 20005 bytes of the length field come before
    // it.
    const int nHash = baFrame.indexOf('#');

    ZuReaderDriver driver;
    // The last byte is left out here, so that the check below can show that no message comes
    // before the frame is complete.
    for (int i = 0; i < baFrame.size() - 1; ++i) {
        QCOMPARE(driver.read(baFrame.mid(i, 1)), Status::Incomplete);
        // The search for "#" resumes where it stopped instead of starting over.
        if (i >= 3 && i < nHash)
            QCOMPARE(driver.m_reader.scanned(), i + 1);
    }
    QVERIFY(driver.m_listMessages.isEmpty());
    driver.read(baFrame.right(1));
    QCOMPARE(driver.m_listMessages, zuStrings({"SYN-ACK"}));
    QVERIFY(driver.held().isEmpty());
}

void TestZuFrameReader::burstOfSmallFramesInOneRead()
{
    // Numbers up to 99999 fit the six digits, so all frames have the same size and the burst is
    // about 1.2 MB.
    const int nFrames = 100000;
    QByteArray baBurst;
    for (int i = 0; i < nFrames; ++i) {
        // Six-digit payloads make every frame "FCS12#" plus six bytes.
        baBurst += "FCS12#" + QByteArray::number(i).rightJustified(6, '0');
    }
    // The length 9 asks for four payload bytes and only two are there.
    baBurst += "FCS9#ab"; // an incomplete tail stays at the head of the buffer

    ZuReaderDriver driver;
    QCOMPARE(driver.read(baBurst), Status::Incomplete);
    QCOMPARE(driver.m_listMessages.size(), nFrames);
    for (int i = 0; i < nFrames; ++i)
        QCOMPARE(driver.m_listMessages.at(i),
                 QString::number(i).rightJustified(6, QLatin1Char('0')));
    QCOMPARE(driver.held(), QByteArray("FCS9#ab"));
}

void TestZuFrameReader::payloadText_data()
{
    QTest::addColumn<QByteArray>("baPayload");
    QTest::addColumn<QString>("strText");

    // ASCII is converted 16 bytes at a time, so the cases sit around those blocks.
    const QByteArray baSixteen = "0123456789abcdef";
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("ASCII shorter than a block")
            << QByteArray("fifteen chars!!") << QStringLiteral("fifteen chars!!");
    QTest::newRow("ASCII of one block") << baSixteen << QString::fromLatin1(baSixteen);
    QTest::newRow("ASCII of blocks and a tail")
            << baSixteen + baSixteen + "{}" << QString::fromLatin1(baSixteen + baSixteen + "{}");
    QTest::newRow("DEL is ASCII") << QByteArray(17, '\x7f') << QString(17, QChar(0x7f));
    QTest::newRow("two-byte sequence in the second block") << baSixteen
                    + "x\xc3\xa9" << QString::fromLatin1(baSixteen) + QStringLiteral("x\u00e9");
    // The sequence takes bytes 14 to 17 and so lies across the border at byte 16; a conversion
    // that treated each block alone would break it.
    QTest::newRow("four-byte sequence across blocks")
            << QByteArray(14, 'a') + "\xf0\x9f\x98\x80z"
            << QString(14, QLatin1Char('a')) + QStringLiteral("\U0001F600z");
    QTest::newRow("non-ASCII in the tail") << baSixteen
                    + "\xe2\x82\xac" << QString::fromLatin1(baSixteen) + QStringLiteral("\u20ac");
    QTest::newRow("zero byte in the second block ends the text")
            << baSixteen + bytes("ab\0cd", 5) << QString::fromLatin1(baSixteen + "ab");
    // The zero is the very last byte, at index 33, and must be dropped from the text like one in
    // the middle.
    QTest::newRow("zero byte in the tail ends the text") << baSixteen + baSixteen
                    + bytes("x\0", 2) << QString::fromLatin1(baSixteen + baSixteen + "x");
    QTest::newRow("leading zero byte gives empty text") << bytes("\0abc", 4) << QString();
    QTest::newRow("invalid UTF-8 after ASCII is replaced") << baSixteen
                    + "\xff" << QString::fromLatin1(baSixteen) + QChar(QChar::ReplacementCharacter);
}

void TestZuFrameReader::payloadText()
{
    QFETCH(QByteArray, baPayload);
    QFETCH(QString, strText);

    // Exactly as long as the payload, so that a read past its end shows under ASan.
    const std::unique_ptr<char[]> pExact(new char[size_t(qMax(1, int(baPayload.size())))]);
    // The copy has no terminating zero behind it, which the data of a QByteArray would have, so
    // payloadText() must keep to the size it is given.
    std::memcpy(pExact.get(), baPayload.constData(), size_t(baPayload.size()));
    const QString strRead = ZuFrameReader::payloadText(pExact.get(), int(baPayload.size()));
    // A null and an empty QString compare equal, so this cannot tell them apart and a separate
    // check follows.
    QCOMPARE(strRead, strText);
    // An empty payload is an empty, not a null, text, as it always was.
    QVERIFY(!strRead.isNull());
}

// nMaxHeld is an upper bound for the whole row, not an exact value. Reads that bring header and
// payload together are allowed their full size; the rows with a header known beforehand prove that
// the rest is not stored.
void TestZuFrameReader::preview_data()
{
    QTest::addColumn<QByteArrayList>("listReads");
    QTest::addColumn<int>("nPreview");
    QTest::addColumn<QByteArrayList>("listPreviews");
    QTest::addColumn<QList<int>>("listSizes");
    QTest::addColumn<Status>("status");
    QTest::addColumn<int>("nMaxHeld"); // the most the reader may hold after a read

    const QByteArray baLarge = frameOf(QByteArray(1000000, 'x'));
    const QByteArray baSmall = frameOf("end");
    // "FCS1" alone first, so that the header is unknown when the first chunk comes.
    QByteArrayList listChunks{baLarge.left(4)};
    for (int nAt = 4; nAt < baLarge.size(); nAt += 4096)
        listChunks.append(baLarge.mid(nAt, 4096));
    const int nKept = 11 + 16; // "FCS1000011#" and the preview

    QTest::newRow("frame within the preview")
            << QByteArrayList{"FCS11#hello"} << 8 << QByteArrayList{"hello"} << QList<int>{5}
            << Status::Incomplete << 11;
    // The border case: all eight payload bytes fit the limit, so the preview is the whole payload.
    QTest::newRow("payload exactly the preview")
            << QByteArrayList{"FCS14#12345678"} << 8 << QByteArrayList{"12345678"} << QList<int>{8}
            << Status::Incomplete << 14;
    QTest::newRow("large frame in one read, a small one behind")
            << QByteArrayList{baLarge + baSmall} << 16 << QByteArrayList{QByteArray(16, 'x'), "end"}
            << QList<int>{1000000, 3} << Status::Incomplete << int(baLarge.size() + baSmall.size());
    // Once the header is known, the payload past the preview is counted, not kept.
    QTest::newRow("large frame in 4 KiB reads")
            << (listChunks + QByteArrayList{baSmall}) << 16
            << QByteArrayList{QByteArray(16, 'x'), "end"} << QList<int>{1000000, 3}
            << Status::Incomplete << nKept;
    QTest::newRow("large frame cut short")
            << QByteArrayList{baLarge.left(20), baLarge.mid(20, 50000)} << 16 << QByteArrayList()
            << QList<int>() << Status::Incomplete << nKept;
    // The 11 header bytes are what is held after the second read. The third read completes the
    // frame, so nothing of its payload stays.
    QTest::newRow("header split before a large payload")
            << QByteArrayList{"FC", "S1000011#", QByteArray(1000000, 'y'), "FCS8#two"} << 4
            << QByteArrayList{"yyyy", "two"} << QList<int>{1000000, 3} << Status::Incomplete << 13;
    QTest::newRow("stray byte after a large frame blocks")
            << QByteArrayList{baLarge + "x"} << 16 << QByteArrayList{QByteArray(16, 'x')}
            << QList<int>{1000000} << Status::Blocked << int(baLarge.size() + 1);
}

void TestZuFrameReader::preview()
{
    QFETCH(QByteArrayList, listReads);
    QFETCH(int, nPreview);
    QFETCH(QByteArrayList, listPreviews);
    QFETCH(QList<int>, listSizes);
    QFETCH(Status, status);
    QFETCH(int, nMaxHeld);

    ZuPreviewDriver driver(nPreview);
    Status last = Status::Incomplete;
    // Sums up what was fed in, for the row whose frame never completes: 20 + 50000 bytes must be
    // reported as received although at most 27 are held.
    qint64 nFed = 0;
    for (const QByteArray &baRead : qAsConst(listReads)) {
        last = driver.read(baRead);
        nFed += baRead.size();
    }
    QCOMPARE(driver.listPreviews, listPreviews);
    QCOMPARE(driver.listSizes, listSizes);
    QCOMPARE(last, status);
    QVERIFY2(driver.nMaxHeld <= nMaxHeld, qPrintable(QString::number(driver.nMaxHeld)));
    // A frame cut short counts every byte of it that came.
    if (listPreviews.isEmpty() && status == Status::Incomplete)
        QCOMPARE(driver.reader.receivedSize(), nFed);
}

// Any stream, split anywhere: the streaming reader sees the frames the whole-frame one does.
void TestZuFrameReader::previewAgreesWithWholeFrames()
{
    // A fixed seed gives the same stream and the same cuts on every run, so a failure can be
    // repeated.
    QRandomGenerator random(20270102);
    QByteArray baStream;
    QByteArrayList listPayloads;
    for (int i = 0; i < 300; ++i) {
        // Every seventh payload may have up to 69999 bytes, the others up to 299, so sizes fall on
        // both sides of the preview limit. The bytes start uninitialized and are all set by the
        // loop below.
        QByteArray baPayload(random.bounded(i % 7 == 0 ? 70000 : 300), Qt::Uninitialized);
        for (char &c : baPayload)
            c = char(random.bounded(256));
        listPayloads.append(baPayload);
        baStream += frameOf(baPayload);
    }
    for (int nRound = 0; nRound < 20; ++nRound) {
        ZuPreviewDriver driver(32);
        for (int nAt = 0; nAt < baStream.size();) {
            // Even rounds read 1 to 64 bytes at a time, which cuts inside headers and previews;
            // odd rounds read up to 100000, which can take in many frames at once. The last chunk
            // may reach past the end, where mid() simply returns less.
            const int nChunk = 1 + random.bounded(nRound % 2 == 0 ? 64 : 100000);
            QCOMPARE(driver.read(baStream.mid(nAt, nChunk)), Status::Incomplete);
            nAt += nChunk;
        }
        QCOMPARE(driver.listSizes.size(), listPayloads.size());
        for (int i = 0; i < listPayloads.size(); ++i) {
            QCOMPARE(driver.listSizes.at(i), listPayloads.at(i).size());
            // Raw bytes are compared, not text, so zero bytes and invalid UTF-8 in the random
            // payloads do not matter. A payload shorter than 32 bytes must come back whole.
            QCOMPARE(driver.listPreviews.at(i), listPayloads.at(i).left(32));
        }
    }
}

void TestZuFrameReader::blocker_data()
{
    QTest::addColumn<QByteArray>("baBytes");
    QTest::addColumn<ZuFrameReader::Blocker>("blocker");
    QTest::newRow("stray byte") << QByteArray("xFCS5#") << ZuFrameReader::Blocker::Marker;
    // The second byte already decides it; the reader must not wait for a third.
    QTest::newRow("stray second byte") << QByteArray("Fx") << ZuFrameReader::Blocker::Marker;
    // One length byte more than the limit blocks even though a separator might still come. The
    // limit must not fall below the 20005 length bytes that longHeaderArrivingByteByByte() sends,
    // or that test would block.
    QTest::newRow("no separator") << QByteArray(
            "FCS" + QByteArray(ZuFrameReader::kMaxHeaderScan + 1, '1'))
                                  << ZuFrameReader::Blocker::Separator;
    QTest::newRow("length does not convert")
            << QByteArray("FCSab#") << ZuFrameReader::Blocker::Length;
    // A number too large for the length is reported like text that is no number, not as a length
    // that is too short.
    QTest::newRow("length overflows")
            << QByteArray("FCS2147483648#") << ZuFrameReader::Blocker::Length;
    QTest::newRow("length below its header")
            << QByteArray("FCS4#") << ZuFrameReader::Blocker::ShortLength;
}

void TestZuFrameReader::blocker()
{
    QFETCH(QByteArray, baBytes);
    QFETCH(ZuFrameReader::Blocker, blocker);
    // Each row runs with a preview limit of 0 and of 16, since both ways of reading must stop at
    // the same place for the same reason.
    for (const int nPreview : {0, 16}) {
        ZuFrameReader reader;
        reader.setPreviewLimit(nPreview);
        reader.append(baBytes);
        QCOMPARE(reader.next(), Status::Blocked);
        QCOMPARE(reader.blocker(), blocker);
        // Nothing is consumed: the bytes it stopped at are all still there.
        QCOMPARE(QByteArray(reader.held(), reader.heldSize()), baBytes);
    }
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestZuFrameReader)

#include "tst_zuframereader.moc"
