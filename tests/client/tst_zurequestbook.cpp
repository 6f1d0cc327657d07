// SPDX-License-Identifier: MIT
// The request book driven directly: each row is a script of operations and
// the decisions the book must answer with, step by step.

#include "client/ZuReplyCore.h"
#include "client/ZuRequestBook.h"

#include <QtTest/QtTest>

namespace {

// Runs one step and says what the book decided, in the words the rows use.
//   req[:n]       add a text of n characters (default 1): its id, or "refused <why>"
//   reqs:n        add n texts: the last id, or "refused <why>" at the first refusal
//   churn:n       add n texts and cancel each: "ok"
//   send[:t]      try to send at time t with a connection: "send <id>" or "none"
//   offline       try to send without a connection: "send <id>" or "none"
//   settle:id     settle with no connection: "kept" or "withdrawn"
//   cancel:id     "true" or "false"
//   answer:id     "unexpected", "stale", "cancelled" or "deliver"
//   begin         "emit" or "skip";   end:id   "ok"
//   reconnect, disconnect               "ok"
//   timeout:ms, maxbytes:n              "ok"
//   check:t       "none", "wait <ms>" or "expired <id> reported|silent", then
//                 " dropped <ids>" for queued requests past their deadline
//   deadline:id:ms[:t]  give id a deadline of ms from t (default 0): "ok"
//   handover:id, handoverfree:id   hand the answer to its handle, with or
//                 without a signal to wait for: "ok" or "refused";   endhand:id   "ok"
//   taken:id      "taken" or "free";   wire   the id on the wire, -1 when none
//   queue         the queued ids, "," joined;   bytes   the queued bytes
//   hreq          add a text with a handle, named h<id>: as req
//   handle:id     whether a handle waits for id: "yes" or "no"
//   hcancel:id, strangercancel:id   a handle's own cancel, by h<id> or by a
//                 handle the book never had: "ok"
// A step that hands handles back adds them: cancel, begin and handover as
// " h<id>", disconnect as " h<id>,...", check as " handles <names>" for the
// dropped ones and " expired h<id>".
class ZuNullCore : public ZuReplyCore
{
public:
    void finish(const ZuReplyResult &) override { }
};

class Script
{
public:
    QString step(const QString &strStep)
    {
        const QStringList parts = strStep.split(QLatin1Char(':'));
        const QString strOp = parts.value(0);
        const qint64 nArg = parts.value(1).toLongLong();
        const short nId = short(nArg);
        if (strOp == QLatin1String("req"))
            return add(parts.size() > 1 ? int(nArg) : 1);
        if (strOp == QLatin1String("hreq"))
            return add(1, true);
        if (strOp == QLatin1String("handle"))
            return m_book.hasHandle(nId) ? QStringLiteral("yes") : QStringLiteral("no");
        if (strOp == QLatin1String("hcancel") || strOp == QLatin1String("strangercancel")) {
            const ZuReplyCore *pCore = strOp == QLatin1String("hcancel")
                    ? m_hashHandles.value(nId).get()
                    : std::make_shared<ZuNullCore>().get();
            m_book.cancelHandle(nId, pCore);
            return QStringLiteral("ok");
        }
        if (strOp == QLatin1String("reqs")) {
            QString strLast;
            for (qint64 i = 0; i < nArg; ++i) {
                strLast = add(1);
                if (strLast.startsWith(QLatin1String("refused")))
                    break;
            }
            return strLast;
        }
        if (strOp == QLatin1String("churn")) {
            for (qint64 i = 0; i < nArg; ++i) {
                const short nNew = m_book.add(QStringLiteral("x"));
                if (nNew < 0 || !m_book.cancel(nNew))
                    return QStringLiteral("failed at %1").arg(i);
            }
            return QStringLiteral("ok");
        }
        if (strOp == QLatin1String("send") || strOp == QLatin1String("offline")) {
            const auto send = m_book.next(strOp == QLatin1String("send"), nArg);
            return send ? QStringLiteral("send %1").arg(send->nRequest) : QStringLiteral("none");
        }
        if (strOp == QLatin1String("settle"))
            return m_book.settle(nId, false) ? QStringLiteral("kept") : QStringLiteral("withdrawn");
        ZuRequestBook::Handle pTaken;
        if (strOp == QLatin1String("cancel")) {
            const bool bDone = m_book.cancel(nId, &pTaken);
            return (bDone ? QStringLiteral("true") : QStringLiteral("false")) + named(pTaken);
        }
        if (strOp == QLatin1String("answer"))
            return answer(nId);
        if (strOp == QLatin1String("begin")) {
            const bool bEmit = m_book.beginDelivery(&pTaken);
            return (bEmit ? QStringLiteral("emit") : QStringLiteral("skip")) + named(pTaken);
        }
        if (strOp == QLatin1String("end"))
            m_book.endDelivery(nId);
        else if (strOp == QLatin1String("deadline"))
            m_book.setDeadline(nId, parts.value(3).toLongLong(), parts.value(2).toInt());
        else if (strOp == QLatin1String("handover") || strOp == QLatin1String("handoverfree")) {
            const bool bTaken = m_book.handOver(nId, strOp == QLatin1String("handover"), &pTaken);
            return (bTaken ? QStringLiteral("ok") : QStringLiteral("refused")) + named(pTaken);
        } else if (strOp == QLatin1String("endhand"))
            m_book.endHandOver(nId);
        else if (strOp == QLatin1String("reconnect"))
            m_book.reconnect();
        else if (strOp == QLatin1String("disconnect"))
            return QStringLiteral("ok") + names(m_book.disconnected());
        else if (strOp == QLatin1String("timeout"))
            m_book.setAnswerTimeout(int(nArg));
        else if (strOp == QLatin1String("maxbytes"))
            m_book.setMaxQueuedBytes(nArg);
        else if (strOp == QLatin1String("check"))
            return check(nArg);
        else if (strOp == QLatin1String("taken"))
            return m_book.isTaken(nId) ? QStringLiteral("taken") : QStringLiteral("free");
        else if (strOp == QLatin1String("wire"))
            return QString::number(m_book.wire());
        else if (strOp == QLatin1String("queue"))
            return queue();
        else if (strOp == QLatin1String("delivering"))
            return QString::number(m_book.delivering());
        else if (strOp == QLatin1String("bytes"))
            return QString::number(m_book.queuedBytes());
        else
            return QStringLiteral("unknown step ") + strStep;
        return QStringLiteral("ok");
    }

private:
    QString add(int nSize, bool bHandle = false)
    {
        ZuRequestBook::Refusal nRefusal = ZuRequestBook::Refusal::None;
        ZuRequestBook::Handle pHandle;
        if (bHandle)
            pHandle = std::make_shared<ZuNullCore>();
        const short nNew = m_book.add(QString(nSize, QLatin1Char('x')), &nRefusal, pHandle);
        switch (nRefusal) {
        case ZuRequestBook::Refusal::None:
            if (pHandle)
                m_hashHandles.insert(nNew, pHandle);
            return QString::number(nNew);
        case ZuRequestBook::Refusal::QueueFull:
            return QStringLiteral("refused full");
        case ZuRequestBook::Refusal::TooManyBytes:
            return QStringLiteral("refused bytes");
        case ZuRequestBook::Refusal::NoFreeId:
            return QStringLiteral("refused ids");
        }
        return QString();
    }

    QString answer(short nId)
    {
        switch (m_book.answer(nId)) {
        case ZuRequestBook::Answer::Unexpected:
            return QStringLiteral("unexpected");
        case ZuRequestBook::Answer::Stale:
            return QStringLiteral("stale");
        case ZuRequestBook::Answer::Cancelled:
            return QStringLiteral("cancelled");
        case ZuRequestBook::Answer::Deliver:
            return QStringLiteral("deliver");
        }
        return QString();
    }

    QString check(qint64 nNow)
    {
        const ZuRequestBook::Timeout timeout = m_book.checkTimeout(nNow);
        QString strKind;
        switch (timeout.nKind) {
        case ZuRequestBook::Timeout::None:
            strKind = QStringLiteral("none");
            break;
        case ZuRequestBook::Timeout::Wait:
            strKind = QStringLiteral("wait %1").arg(timeout.nWait);
            break;
        case ZuRequestBook::Timeout::Expired:
            strKind = QStringLiteral("expired %1 %2")
                              .arg(timeout.nRequest)
                              .arg(timeout.bReport ? QStringLiteral("reported")
                                                   : QStringLiteral("silent"));
            break;
        }
        if (!timeout.listDropped.isEmpty())
            strKind += QStringLiteral(" dropped ") + ids(timeout.listDropped);
        if (!timeout.listDroppedHandles.isEmpty())
            strKind += QStringLiteral(" handles") + names(timeout.listDroppedHandles);
        if (timeout.pExpired)
            strKind += QStringLiteral(" expired") + named(timeout.pExpired);
        return strKind;
    }

    // " h<id>" for a handle hreq made for id, "" for none.
    QString named(const ZuRequestBook::Handle &pHandle) const
    {
        if (!pHandle)
            return QString();
        for (auto it = m_hashHandles.cbegin(); it != m_hashHandles.cend(); ++it) {
            if (it.value() == pHandle)
                return QStringLiteral(" h%1").arg(it.key());
        }
        return QStringLiteral(" unknown handle");
    }

    QString names(const QList<ZuRequestBook::Handle> &listHandles) const
    {
        QStringList listText;
        for (const ZuRequestBook::Handle &pHandle : listHandles)
            listText << named(pHandle).trimmed();
        return listText.isEmpty() ? QString() : QLatin1Char(' ') + listText.join(QLatin1Char(','));
    }

    static QString ids(const QList<short> &listIds)
    {
        QStringList listText;
        for (short nId : listIds)
            listText << QString::number(nId);
        return listText.join(QLatin1Char(','));
    }

    QString queue() const { return ids(m_book.queue()); }

    ZuRequestBook m_book;
    QHash<short, ZuRequestBook::Handle> m_hashHandles; // by the id hreq got
};

QStringList steps(const char *pText)
{
    QStringList list = QString::fromLatin1(pText).split(QLatin1Char(';'));
    for (QString &str : list)
        str = str.trimmed();
    return list;
}

} // namespace

class TestZuRequestBook : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void script_data();
    void script();
    void lineCarriesItsId();
};

void TestZuRequestBook::script_data()
{
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QStringList>("expected");

    const auto row = [](const char *pName, const char *pScript, const char *pExpected) {
        QTest::newRow(pName) << steps(pScript) << steps(pExpected);
    };

    // Ids, sending, settling.
    row("ids start at 1 and one request is on the wire", "req; req; send; send; wire; queue",
        "1; 2; send 1; none; 1; 1,2");
    row("no send without a connection", "req; offline; wire", "1; none; -1");
    row("a request no connection took is withdrawn", "req; settle:1; taken:1; queue; bytes",
        "1; withdrawn; free; ; 0");
    row("a request behind the one on the wire is kept", "req; send; req; settle:2",
        "1; send 1; 2; kept");
    row("the answer sends the next and frees its id after the hand-over",
        "req; req; send; answer:1; send; taken:1; begin; end:1; taken:1",
        "1; 2; send 1; deliver; send 2; taken; emit; ok; free");

    // Timeouts and late answers.
    row("late answer after a timeout is unexpected and frees its id",
        "timeout:100; req; send:0; req; check:50; check:100; taken:1; send:100; "
        "answer:1; taken:1; answer:2",
        "ok; 1; send 1; 2; wait 50; expired 1 reported; taken; send 2; "
        "unexpected; free; deliver");
    row("a cancelled request times out without a report",
        "timeout:10; req; send:0; cancel:1; check:10; taken:1",
        "ok; 1; send 1; true; expired 1 silent; taken");
    row("no timer without a timeout or a request on the wire",
        "req; send; check:100000; timeout:5; answer:1; check:100000",
        "1; send 1; none; ok; deliver; none");

    // Deadlines per request.
    row("a queued request past its deadline is taken off, never sent",
        "req; send:0; req; deadline:2:50; check:10; check:50; taken:2; queue; answer:1; send:60",
        "1; send 1; 2; ok; wait 40; none dropped 2; free; 1; deliver; none");
    row("a deadline on the wire expires as the answer timeout does, and first",
        "timeout:1000; req; deadline:1:30; send:0; check:29; check:30; taken:1; answer:1; taken:1",
        "ok; 1; ok; send 1; wait 1; expired 1 reported; taken; unexpected; free");
    row("a deadline counts from the call, not from the send",
        "req; req; deadline:2:50; send:0; check:40; answer:1; send:40; check:49; check:50",
        "1; 2; ok; send 1; wait 10; deliver; send 2; wait 1; expired 2 reported");
    row("the earliest of several queued deadlines is awaited",
        "req; send:0; req; deadline:2:90; req; deadline:3:20:5; check:10; check:25; queue",
        "1; send 1; 2; ok; 3; ok; wait 15; wait 65 dropped 3; 1,2");

    // Answers handed straight to their handle.
    row("a handed-over answer keeps its id until its signal",
        "req; req; send; handover:1; taken:1; queue; cancel:1; answer:1; send; endhand:1; taken:1",
        "1; 2; send 1; ok; taken; 2; false; stale; send 2; ok; free");
    row("a handed-over answer nobody waits a signal for frees its id at once",
        "req; send; handoverfree:1; taken:1; wire; bytes", "1; send 1; ok; free; -1; 0");
    row("only the request on the wire, uncancelled, is handed over",
        "req; req; send; handover:2; handover:7; cancel:1; handover:1; wire",
        "1; 2; send 1; refused; refused; true; refused; 1");
    row("a hand-over leaves a delivery under way alone",
        "req; req; send; answer:1; send; handover:2; cancel:1; begin; end:1",
        "1; 2; send 1; deliver; send 2; ok; true; skip; ok");
    row("disconnect keeps a handed-over id until its signal",
        "req; send; handover:1; disconnect; taken:1; req; endhand:1; taken:1",
        "1; send 1; ok; ok; taken; 0; ok; free");
    row("reconnect frees a handed-over id", "req; send; handover:1; reconnect; taken:1",
        "1; send 1; ok; ok; free");

    // Cancellation.
    row("cancel of a queued request frees its id",
        "req; send; req; cancel:2; taken:2; queue; cancel:2", "1; send 1; 2; true; free; 1; false");
    row("cancel on the wire keeps the id until its answer",
        "req; req; send; cancel:1; cancel:1; taken:1; queue; answer:1; taken:1; send",
        "1; 2; send 1; true; false; taken; 2; cancelled; free; send 2");
    row("cancel during the hand-over stops the emission",
        "req; send; answer:1; cancel:1; cancel:1; begin; end:1; taken:1",
        "1; send 1; deliver; true; false; skip; ok; free");
    row("cancel once the emission began is too late", "req; send; answer:1; begin; cancel:1; end:1",
        "1; send 1; deliver; emit; false; ok");
    row("the id being handed over is not given out again",
        "req; send; answer:1; reqs:511; req; end:1; req",
        "1; send 1; deliver; 0; refused ids; ok; 1");
    row("cancel of an unknown id", "cancel:5; cancel:-1; cancel:600", "false; false; false");

    // The byte bound, in UTF-16 bytes of "%04x#" and the text.
    row("byte bound refuses and frees",
        "maxbytes:20; req:5; req:0; bytes; cancel:1; bytes; req:5; req:0",
        "ok; 1; refused bytes; 20; true; 0; 2; refused bytes");
    row("answered request frees its bytes", "maxbytes:20; req:5; send; answer:1; req:5",
        "ok; 1; send 1; deliver; 2");
    row("queue bounded at the id count", "reqs:512; req", "0; refused full");

    // Stray ids.
    row("stray ids while a request is on the wire",
        "req; send; answer:7; answer:-1; answer:600; taken:1; wire",
        "1; send 1; unexpected; unexpected; unexpected; taken; 1");
    row("stray id with nothing outstanding is ignored", "answer:7; answer:-1; req; answer:9; queue",
        "stale; stale; 1; stale; 1");
    row("a replaced connection's answer completes the queued request",
        "req; send; reconnect; wire; answer:1; queue; send", "1; send 1; ok; -1; deliver; ; none");

    // Connections.
    row("disconnect drops all and restarts at id 0",
        "timeout:10; req; send:0; check:10; req; send:10; req; cancel:2; disconnect; "
        "taken:1; taken:2; taken:3; queue; bytes; wire; req",
        "ok; 1; send 1; expired 1 reported; 2; send 2; 3; true; ok; "
        "free; free; free; ; 0; -1; 0");
    row("disconnect during a hand-over keeps the id being handed over",
        "req; send; answer:1; begin; disconnect; taken:1; req; req; end:1; taken:1",
        "1; send 1; deliver; emit; ok; taken; 0; 2; ok; free");
    // Handles: kept exactly while their request is pending, then handed back by
    // the step that ends it.
    row("a cancel hands back the handle", "hreq; handle:1; cancel:1; handle:1; cancel:1",
        "1; yes; true h1; no; false");
    row("the delivery hands back the handle", "hreq; send; answer:1; begin; end:1; handle:1",
        "1; send 1; deliver; emit h1; ok; no");
    row("a cancel before the emission takes the handle",
        "hreq; send; answer:1; cancel:1; begin; end:1", "1; send 1; deliver; true h1; skip; ok");
    row("the hand-over hands back the handle", "hreq; send; handover:1; handle:1",
        "1; send 1; ok h1; no");
    row("a request without a handle hands back none", "req; send; handover:1", "1; send 1; ok");
    row("timeouts hand back the dropped and the expired handles",
        "timeout:10; hreq; hreq; req; deadline:2:5; deadline:3:5; send:0; check:10",
        "ok; 1; 2; 3; ok; ok; send 1; expired 1 reported dropped 2,3 handles h2 expired h1");
    row("a cancelled request on the wire expires without its handle",
        "timeout:10; hreq; send:0; cancel:1; check:10", "ok; 1; send 1; true h1; expired 1 silent");
    row("disconnect hands back every waiting handle in id order",
        "hreq; req; hreq; hreq; send; cancel:4; disconnect; handle:1; handle:3",
        "1; 2; 3; 4; send 1; true h4; ok h1,h3; no; no");
    row("a withdrawn request keeps no handle", "hreq; settle:1; handle:1; taken:1",
        "1; withdrawn; no; free");
    row("reconnect keeps a queued request's handle", "hreq; send; reconnect; handle:1; send",
        "1; send 1; ok; yes; send 1");
    row("a handle's cancel withdraws only its own request",
        "hreq; strangercancel:1; handle:1; hcancel:1; handle:1; taken:1",
        "1; ok; yes; ok; no; free");
    row("reconnect frees timed-out ids",
        "timeout:10; req; send:0; check:10; reconnect; taken:1; answer:1",
        "ok; 1; send 1; expired 1 reported; ok; free; stale");
    row("reconnect frees a cancelled request on the wire",
        "req; send; cancel:1; reconnect; taken:1; send", "1; send 1; true; ok; free; none");
    row("reconnect sends the request on the wire again", "req; send; reconnect; taken:1; send",
        "1; send 1; ok; taken; send 1");

    // Wrap-around.
    row("ids wrap around and skip a timed-out id",
        "timeout:10; req; send:0; check:10; churn:510; req; req",
        "ok; 1; send 1; expired 1 reported; ok; 0; 2");
    row("ids wrap around and skip the request on the wire", "req; send; churn:510; req; req",
        "1; send 1; ok; 0; 2");
    row("every id taken by timeouts and the queue",
        "timeout:10; req; send:0; check:10; reqs:511; req; reconnect; send:20; req",
        "ok; 1; send 1; expired 1 reported; 0; refused ids; ok; send 2; 1");
}

void TestZuRequestBook::script()
{
    QFETCH(QStringList, script);
    QFETCH(QStringList, expected);
    QCOMPARE(script.size(), expected.size());

    Script book;
    for (int i = 0; i < script.size(); ++i) {
        const QString strGot = book.step(script.at(i));
        if (strGot != expected.at(i)) {
            const QByteArray baWhy = QStringLiteral("step %1 \"%2\": got \"%3\", expected \"%4\"")
                                             .arg(i + 1)
                                             .arg(script.at(i), strGot, expected.at(i))
                                             .toUtf8();
            QFAIL(baWhy.constData());
        }
    }
}

void TestZuRequestBook::lineCarriesItsId()
{
    ZuRequestBook book;
    QCOMPARE(book.add(QStringLiteral("ping")), short(1));
    const auto send = book.next(true, 0);
    QVERIFY(send);
    QCOMPARE(send->strLine, QStringLiteral("0001#ping"));
    QCOMPARE(send->bTimed, false);

    // The highest id, after a wrap-around that skips the one on the wire.
    book.setAnswerTimeout(5);
    for (int i = 0; i < 509; ++i)
        QVERIFY(book.cancel(book.add(QStringLiteral("x"))));
    QCOMPARE(book.add(QStringLiteral("last")), short(511));
    QVERIFY(book.cancel(1));
    QCOMPARE(book.answer(1), ZuRequestBook::Answer::Cancelled);
    const auto last = book.next(true, 0);
    QVERIFY(last);
    QCOMPARE(last->strLine, QStringLiteral("01ff#last"));
    QCOMPARE(last->bTimed, true);
}

QTEST_APPLESS_MAIN(TestZuRequestBook)

#include "tst_zurequestbook.moc"
