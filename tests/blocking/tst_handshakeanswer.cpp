// SPDX-License-Identifier: MIT
#include "blocking/ZuHandshakeTail.h"
#include "wire/ZuFrameReader.h"
#include "wire/ZuProtocol.h"
#include "wire/ZuWireFrame.h"

#include <QtTest/QtTest>

namespace {

// What the asynchronous connection decides: the first frame it cuts that
// reads as the answer completes the handshake; bytes that are no frame stop it.
bool asyncAccepts(const QList<QByteArray> &listReads)
{
    ZuFrameReader reader;
    for (const QByteArray &baRead : listReads) {
        reader.append(baRead);
        while (reader.next() == ZuFrameReader::Status::Frame) {
            const bool bAnswer =
                    ZuProtocol::isHandshakeAnswer(reader.payload(), reader.payloadSize());
            reader.consume();
            if (bAnswer)
                return true;
        }
        reader.compact();
    }
    return false;
}

// What the blocking handshake decides: after every read, whether the text so
// far ends in the answer.
bool blockingAccepts(const QList<QByteArray> &listReads)
{
    ZuHandshakeTail tail;
    for (const QByteArray &baRead : listReads) {
        tail.append(baRead);
        if (ZuProtocol::endsInHandshakeAnswer(tail.text()))
            return true;
    }
    return false;
}

QByteArray frame(const QByteArray &baPayload)
{
    return ZuWireFrame::encode(baPayload);
}

} // namespace

// One table of the bytes a companion may answer "SYN" with, and what each
// client does with them; both clients' rules live in ZuProtocol, and this is
// where a change to either shows.
class TestHandshakeAnswer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void bothClients_data();
    void bothClients();
};

void TestHandshakeAnswer::bothClients_data()
{
    QTest::addColumn<QList<QByteArray>>("listReads");
    QTest::addColumn<bool>("bAsync");
    QTest::addColumn<bool>("bBlocking");

    const QByteArray baAnswer = ZuWireFrame::handshakeAnswer();
    QTest::newRow("the answer frame") << QList<QByteArray>{baAnswer} << true << true;
    QTest::newRow("the answer frame split")
            << QList<QByteArray>{baAnswer.left(8), baAnswer.mid(8)} << true << true;
    QTest::newRow("answer frame, zero byte and more in the payload")
            << QList<QByteArray>{frame(QByteArray("SYN-ACK\0xyz", 11))} << true << true;
    QTest::newRow("answer frame behind a byte order mark")
            << QList<QByteArray>{frame("\xEF\xBB\xBFSYN-ACK")} << true << true;
    QTest::newRow("another frame, then the answer")
            << QList<QByteArray>{frame("hello"), baAnswer} << true << true;
    QTest::newRow("answer frame and another frame in one read")
            << QList<QByteArray>{baAnswer + frame("hi")} << true << false;
    QTest::newRow("bare text") << QList<QByteArray>{"SYN-ACK"} << false << true;
    QTest::newRow("stray byte before the frame")
            << QList<QByteArray>{"x" + baAnswer} << false << true;
    QTest::newRow("frame whose payload ends in the answer")
            << QList<QByteArray>{frame("hello SYN-ACK")} << false << true;
    QTest::newRow("bare text with a line break")
            << QList<QByteArray>{"SYN-ACK\n"} << false << false;
    QTest::newRow("payload with a line break")
            << QList<QByteArray>{frame("SYN-ACK\n")} << false << false;
    QTest::newRow("lower case") << QList<QByteArray>{frame("syn-ack")} << false << false;
    QTest::newRow("payload cut short") << QList<QByteArray>{frame("SYN-AC")} << false << false;
    QTest::newRow("frame not yet complete")
            << QList<QByteArray>{baAnswer.left(baAnswer.size() - 1)} << false << false;
    QTest::newRow("zero byte before the frame")
            << QList<QByteArray>{QByteArray(1, '\0') + baAnswer} << false << false;
    QTest::newRow("spaces around the answer")
            << QList<QByteArray>{frame(" SYN-ACK ")} << false << false;
}

void TestHandshakeAnswer::bothClients()
{
    QFETCH(QList<QByteArray>, listReads);
    QFETCH(bool, bAsync);
    QFETCH(bool, bBlocking);

    QCOMPARE(asyncAccepts(listReads), bAsync);
    QCOMPARE(blockingAccepts(listReads), bBlocking);
}

QTEST_GUILESS_MAIN(TestHandshakeAnswer)
#include "tst_handshakeanswer.moc"
