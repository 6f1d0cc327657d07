// SPDX-License-Identifier: MIT
// The request book driven directly: each row is a script of operations and
// the decisions the book must answer with, step by step.

#include "client/ZuReplyCore.h"
#include "client/ZuRequestBook.h"

#include <QtTest/QtTest>

namespace {

// Runs one step and says what the book decided, in the words the rows use.
// The book is connected unless "offline" said otherwise; the clock stands at
// the last time a step gave.
//   req[:n]       add a text of n characters (default 1): its id, or "refused <why>"
//   dreq:ms       add a text with a deadline of ms from now: as req
//   hreq, dhreq:ms  the same through a handle, named h1, h2... in order: its name
//   reqs:n, hreqs:n  add n texts: the last result, or the first refusal
//   churn:n       add n texts and cancel each: "ok"
//   offline, online   the connection is gone, or up (online sends): "ok"
//   at:t          the clock stands at t: "ok"
//   cancel:id     "true" or "false";   hcancel:n   a handle's own cancel by hn;
//   strangercancel    the same by a handle the book never had: "ok"
//   answer:id     "unexpected", "cancelled" or "deliver"
//   begin         "emit" or "skip";   end:id   "ok"
//   handover:id, handoverfree:id   hand the answer to its handle, with or
//                 without a signal to wait for: "ok" or "refused";   endhand:id   "ok"
//   reconnect, disconnect   "ok" (both leave the book offline)
//   timeout:ms, maxbytes:n  "ok"
//   check:t       at t: "none", "wait <ms>", or "expired <id> reported|silent"
//                 for each dropped from the wire, then " dropped <ids>" and
//                 " handles <names>" for queued ones past their deadline
//   endtimeout    the host heard of the timeout: "ok"
//   taken:id      "taken" or "free";   wire   the id on the wire, -1 when none
//   queue         the queued ids, "," joined, -1 for a handle's without one yet
//   bytes         the queued bytes;   handles   how many handles wait
//   handle:id     whether a handle waits for id on the wire: "yes" or "no"
// A step's Steps add " send <id>" per line written and " pressure on|off"
// when a byte mark was crossed; a step that hands handles back adds their
// names: cancel, begin and handover as " hn", disconnect as " hn,...", check
// as " expired hn" for the expired ones.
class ZuNullCore : public ZuReplyCore
{
public:
    // The scripts only look at which handle the book gives back, so a result has nowhere to go.
    void finish(const ZuReplyResult &) override { }
};

// Turns the text of a step into one call on the book and its answer back into text. The book does
// not look up the connection or the time itself: both live here and are passed with the calls that
// need them, which makes each row repeatable.
class Script
{
public:
    QString step(const QString &strStep)
    {
        // "dreq:50" splits into the operation and the number 50. A step without a number gives 0
        // here, since value() returns an empty string for a missing part.
        const QStringList parts = strStep.split(QLatin1Char(':'));
        const QString strOp = parts.value(0);
        const qint64 nArg = parts.value(1).toLongLong();
        // The same number can be an id, a count or a time. The narrowed copy is used only by steps
        // that take an id, so a time such as 100000 does no harm.
        const short nId = short(nArg);
        if (strOp == QLatin1String("req"))
            return add(parts.size() > 1 ? int(nArg) : 1, false, 0);
        if (strOp == QLatin1String("dreq"))
            return add(1, false, int(nArg));
        if (strOp == QLatin1String("hreq"))
            return add(1, true, 0);
        if (strOp == QLatin1String("dhreq"))
            return add(1, true, int(nArg));
        if (strOp == QLatin1String("reqs") || strOp == QLatin1String("hreqs")) {
            QString strLast;
            // Only the last result is returned, so what the earlier adds sent is not shown:
            // "reqs:7" on an empty book answers "7", although the first of them went out. The loop
            // ends at the first refusal, which is then the answer.
            for (qint64 i = 0; i < nArg; ++i) {
                strLast = add(1, strOp == QLatin1String("hreqs"), 0);
                if (strLast.startsWith(QLatin1String("refused")))
                    break;
            }
            return strLast;
        }
        if (strOp == QLatin1String("churn")) {
            for (qint64 i = 0; i < nArg; ++i) {
                // Each round uses up one id and frees it again, which moves the next id forward
                // without filling the queue. This works while the request stays queued, because a
                // cancelled request on the wire would keep its id.
                const auto added = m_book.add(QStringLiteral("x"), {}, 0, m_bConnected, m_nNow);
                if (added.nRequest < 0
                    || !m_book.cancel(added.nRequest, m_bConnected, m_nNow).bDone)
                    return QStringLiteral("failed at %1").arg(i);
            }
            return QStringLiteral("ok");
        }
        if (strOp == QLatin1String("offline")) {
            // Changes only the flag passed to later calls; the book is not told. The "disconnect"
            // step is the one that reports the loss to the book.
            m_bConnected = false;
            return QStringLiteral("ok");
        }
        if (strOp == QLatin1String("online")) {
            m_bConnected = true;
            // The book may hold requests queued while offline, so the first of them can go out as
            // soon as the connection is up.
            return QStringLiteral("ok") + told(m_book.connected(m_nNow));
        }
        if (strOp == QLatin1String("at")) {
            m_nNow = nArg;
            return QStringLiteral("ok");
        }
        if (strOp == QLatin1String("handle"))
            return m_book.hasHandle(nId) ? QStringLiteral("yes") : QStringLiteral("no");
        if (strOp == QLatin1String("handles"))
            return QString::number(m_book.handleCount());
        if (strOp == QLatin1String("hcancel") || strOp == QLatin1String("strangercancel")) {
            const ZuReplyCore *pCore = strOp == QLatin1String("hcancel")
                    ? m_listHandles.value(int(nArg) - 1).get()
                    : std::make_shared<ZuNullCore>().get();
            // Unlike a cancel by id, this names no handle in its answer: the caller is the handle
            // and needs nothing given back.
            return QStringLiteral("ok") + told(m_book.cancelHandle(pCore, m_bConnected, m_nNow));
        }
        if (strOp == QLatin1String("cancel")) {
            // The answer is put together in a fixed order, first the outcome, then the handle,
            // then the steps, as in "true h1 send 2". The rows rely on this order.
            const auto cancelled = m_book.cancel(nId, m_bConnected, m_nNow);
            return (cancelled.bDone ? QStringLiteral("true") : QStringLiteral("false"))
                    + named(cancelled.pHandle) + told(cancelled.steps);
        }
        if (strOp == QLatin1String("answer"))
            return answer(nId);
        if (strOp == QLatin1String("begin")) {
            // Stays empty when the request was made by id or its handle was already given back by
            // a cancel, and named() then adds nothing.
            ZuRequestBook::Handle pTaken;
            const bool bEmit = m_book.beginDelivery(&pTaken);
            return (bEmit ? QStringLiteral("emit") : QStringLiteral("skip")) + named(pTaken);
        }
        if (strOp == QLatin1String("end"))
            return QStringLiteral("ok") + told(m_book.endDelivery(nId, m_bConnected, m_nNow));
        if (strOp == QLatin1String("handover") || strOp == QLatin1String("handoverfree")) {
            // The flag says whether the id stays taken until endHandOver(). "handoverfree" passes
            // false and the id is free at once.
            const auto handed =
                    m_book.handOver(nId, strOp == QLatin1String("handover"), m_bConnected, m_nNow);
            return (handed.bTaken ? QStringLiteral("ok") : QStringLiteral("refused"))
                    + named(handed.pHandle) + told(handed.steps);
        }
        if (strOp == QLatin1String("endhand"))
            return QStringLiteral("ok") + told(m_book.endHandOver(nId, m_bConnected, m_nNow));
        if (strOp == QLatin1String("endtimeout"))
            return QStringLiteral("ok") + told(m_book.endTimeout(m_bConnected, m_nNow));
        if (strOp == QLatin1String("reconnect")) {
            // Unlike "disconnect", this gives back no handles and no steps: the requests stay in
            // the book and wait for the next "online".
            m_book.reconnect();
            m_bConnected = false;
            return QStringLiteral("ok");
        }
        if (strOp == QLatin1String("disconnect")) {
            m_bConnected = false;
            ZuRequestBook::Steps steps;
            // Returns the handles whose requests were dropped, so the caller can still finish
            // them. The steps come through the pointer because losing the queue can also end the
            // backpressure.
            const QList<ZuRequestBook::Handle> listHandles = m_book.disconnected(&steps);
            return QStringLiteral("ok") + names(listHandles) + told(steps);
        }
        if (strOp == QLatin1String("timeout")) {
            m_book.setAnswerTimeout(int(nArg));
            return QStringLiteral("ok");
        }
        if (strOp == QLatin1String("maxbytes"))
            return QStringLiteral("ok") + told(m_book.setMaxQueuedBytes(nArg));
        if (strOp == QLatin1String("check")) {
            // Also moves the clock for the steps that follow, as "at" does.
            m_nNow = nArg;
            return check();
        }
        if (strOp == QLatin1String("taken"))
            return m_book.isTaken(nId) ? QStringLiteral("taken") : QStringLiteral("free");
        if (strOp == QLatin1String("wire"))
            return QString::number(m_book.wire());
        if (strOp == QLatin1String("queue"))
            return ids(m_book.queue());
        if (strOp == QLatin1String("delivering"))
            return QString::number(m_book.delivering());
        if (strOp == QLatin1String("bytes"))
            return QString::number(m_book.queuedBytes());
        // No row expects this text, so a misspelt step fails its row instead of passing unnoticed.
        return QStringLiteral("unknown step ") + strStep;
    }

private:
    QString add(int nSize, bool bHandle, int nDeadlineMs)
    {
        ZuRequestBook::Handle pHandle;
        if (bHandle)
            pHandle = std::make_shared<ZuNullCore>();
        // The text is nSize times the letter x. Only its length matters, for the byte bound.
        const ZuRequestBook::Added added = m_book.add(QString(nSize, QLatin1Char('x')), pHandle,
                                                      nDeadlineMs, m_bConnected, m_nNow);
        // A refusal returns before the handle is listed, so refused handles get no number and the
        // next accepted one follows on without a gap.
        switch (added.nRefusal) {
        case ZuRequestBook::Refusal::None:
            break;
        case ZuRequestBook::Refusal::QueueFull:
            return QStringLiteral("refused full");
        case ZuRequestBook::Refusal::TooManyBytes:
            return QStringLiteral("refused bytes");
        case ZuRequestBook::Refusal::NoFreeId:
            return QStringLiteral("refused ids");
        case ZuRequestBook::Refusal::NotConnected:
            return QStringLiteral("refused offline");
        }
        if (!pHandle)
            return QString::number(added.nRequest) + told(added.steps);
        // Must come before named(), which finds the number of a handle by its place in this list.
        m_listHandles.append(pHandle);
        return named(pHandle).trimmed() + told(added.steps);
    }

    QString answer(short nId)
    {
        // The steps belong to the same answer because an answer frees the wire, and the next
        // queued request can go out with it: "deliver send 2".
        const ZuRequestBook::Answered answered = m_book.answer(nId, m_bConnected, m_nNow);
        QString strKind;
        switch (answered.nAnswer) {
        case ZuRequestBook::Answer::Unexpected:
            strKind = QStringLiteral("unexpected");
            break;
        case ZuRequestBook::Answer::Cancelled:
            strKind = QStringLiteral("cancelled");
            break;
        case ZuRequestBook::Answer::Deliver:
            strKind = QStringLiteral("deliver");
            break;
        }
        return strKind + told(answered.steps);
    }

    QString check()
    {
        // One check can do several things at once: expire the request on the wire, drop queued
        // ones past their deadline and say how long to wait for the next deadline.
        const ZuRequestBook::Timeout timeout = m_book.checkTimeout(m_nNow);
        QStringList listParts;
        for (const ZuRequestBook::Expired &expired : timeout.listExpired) {
            listParts << QStringLiteral("expired %1 %2")
                                 .arg(expired.nRequest)
                                 .arg(expired.bReport ? QStringLiteral("reported")
                                                      : QStringLiteral("silent"));
        }
        // The waiting time is shown only when nothing expired on the wire. A negative wait means
        // that no timer is needed and reads "none". Either word may still be followed by dropped
        // ids, as in "wait 65 dropped 3".
        if (listParts.isEmpty())
            listParts << (timeout.nWait >= 0 ? QStringLiteral("wait %1").arg(timeout.nWait)
                                             : QStringLiteral("none"));
        QString strKind = listParts.join(QLatin1Char(' '));
        if (!timeout.listDropped.isEmpty())
            strKind += QStringLiteral(" dropped ") + ids(timeout.listDropped);
        // No blank follows the word because names() starts with one.
        if (!timeout.listDroppedHandles.isEmpty())
            strKind += QStringLiteral(" handles") + names(timeout.listDroppedHandles);
        // A second pass, so that expired handles come after the dropped ones: "expired 1 reported
        // dropped 2 handles h2 expired h1".
        for (const ZuRequestBook::Expired &expired : timeout.listExpired) {
            if (expired.pHandle)
                strKind += QStringLiteral(" expired") + named(expired.pHandle);
        }
        return strKind + told(timeout.steps);
    }

    // What Steps asks the caller to do, in the words of the rows.
    static QString told(const ZuRequestBook::Steps &steps)
    {
        QString strText;
        // Sends come before pressure, whatever the order inside the book, so the rows can be
        // written one way.
        for (const ZuRequestBook::Send &send : steps.listSend)
            strText += QStringLiteral(" send %1").arg(send.nRequest);
        // The outer test asks whether a mark was crossed at all, the inner value in which
        // direction. Leaving out the dereference would report "on" for both.
        if (steps.bBackpressure)
            strText += *steps.bBackpressure ? QStringLiteral(" pressure on")
                                            : QStringLiteral(" pressure off");
        return strText;
    }

    // " hn" for the nth handle made, "" for none.
    QString named(const ZuRequestBook::Handle &pHandle) const
    {
        if (!pHandle)
            return QString();
        // Compares pointers, so this finds the very same handle. One the script did not make shows
        // up as "unknown handle" and fails the row.
        const int nIndex = m_listHandles.indexOf(pHandle);
        return nIndex < 0 ? QStringLiteral(" unknown handle")
                          : QStringLiteral(" h%1").arg(nIndex + 1);
    }

    QString names(const QList<ZuRequestBook::Handle> &listHandles) const
    {
        QStringList listText;
        for (const ZuRequestBook::Handle &pHandle : listHandles)
            listText << named(pHandle).trimmed();
        // The leading blank comes with the names, so an empty list adds nothing to the answer.
        return listText.isEmpty() ? QString() : QLatin1Char(' ') + listText.join(QLatin1Char(','));
    }

    static QString ids(const QList<short> &listIds)
    {
        QStringList listText;
        for (short nId : listIds)
            listText << QString::number(nId);
        return listText.join(QLatin1Char(','));
    }

    ZuRequestBook m_book;
    // Entries are never removed, even after the book has let a handle go. This keeps the numbers
    // fixed and the objects alive, so a new handle cannot get the address of an old one.
    QList<ZuRequestBook::Handle> m_listHandles; // h1, h2... in the order made
    bool m_bConnected = true;
    // In milliseconds, and moved only by "at" and "check".
    qint64 m_nNow = 0;
};

// Splits at semicolons and keeps empty pieces. An empty piece is a real expectation, the answer of
// "queue" when nothing is queued, so a stray semicolon adds a step and breaks the equal counts
// that script() checks.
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

    // Script and expectation go through the same split, so the nth answer belongs to the nth step.
    const auto row = [](const char *pName, const char *pScript, const char *pExpected) {
        QTest::newRow(pName) << steps(pScript) << steps(pExpected);
    };

    // Ids and sending.
    row("ids start at 1 and one request is on the wire", "req; req; wire; queue",
        "1 send 1; 2; 1; 2");
    // With nothing on the wire and no connection there is nothing to wait behind. The refusal
    // leaves no trace: id 1 stays free and no bytes are counted.
    row("a request nothing waits for is refused without a connection",
        "offline; req; hreq; wire; queue; bytes; taken:1; handles",
        "ok; refused offline; refused offline; -1; ; 0; free; 0");
    // The difference from the row above is request 1, still on the wire when the connection goes;
    // request 2 queues behind it.
    row("a request behind the one on the wire is kept without a connection",
        "req; offline; req; queue", "1 send 1; ok; 2; 2");
    // The wire is free as soon as the answer comes, so 2 goes out before 1 is delivered. Id 1
    // stays taken until end:1, so it cannot be given to a new request while its answer is being
    // handed over.
    row("the answer sends the next and frees its id after the hand-over",
        "req; req; answer:1; taken:1; begin; end:1; taken:1",
        "1 send 1; 2; deliver send 2; taken; emit; ok; free");
    // The answer to 1 arrives offline and is delivered, but cannot pull 2 out of the queue. That
    // waits for "online".
    row("the queue goes out when the connection comes",
        "req; offline; req; answer:1; begin; end:1; online; wire",
        "1 send 1; ok; 2; deliver; emit; ok; ok send 2; 2");

    // Timeouts and late answers.
    row("late answer after a timeout is unexpected and frees its id",
        "timeout:100; req; req; check:50; check:100; taken:1; endtimeout; answer:1; taken:1; "
        "answer:2",
        "ok; 1 send 1; 2; wait 50; expired 1 reported; taken; ok send 2; unexpected; free; "
        "deliver");
    // Request 1 expires and the wire reads -1, yet 2 stays queued and can still be cancelled. By
    // the time "endtimeout" lifts the hold, nothing is left to send.
    row("nothing is written until the host has heard of the timeout",
        "timeout:10; req; req; check:10; wire; queue; cancel:2; endtimeout; wire",
        "ok; 1 send 1; 2; expired 1 reported; -1; 2; true; ok; -1");
    // Id 1 stays taken although nobody wants the answer any more, because a late one could
    // otherwise be matched to a new request.
    row("a cancelled request times out without a report",
        "timeout:10; req; cancel:1; check:10; taken:1",
        "ok; 1 send 1; true; expired 1 silent; taken");
    // The first check finds a request on the wire but no timeout set, the second a timeout but an
    // empty wire. Neither needs a timer.
    row("no timer without a timeout or a request on the wire",
        "req; check:100000; timeout:5; answer:1; check:100000",
        "1 send 1; none; ok; deliver; none");

    // Deadlines per request.
    row("a queued request past its deadline is taken off, never sent",
        "req; dreq:50; check:10; check:50; taken:2; queue; answer:1",
        "1 send 1; 2; wait 40; none dropped 2; free; ; deliver");
    // The deadline of 30 ms wins over the answer timeout of 1000 ms: at 29 the wait is 1 ms and at
    // 30 the request expires.
    row("a deadline on the wire expires as the answer timeout does, and first",
        "timeout:1000; dreq:30; check:29; check:30; taken:1; answer:1; taken:1",
        "ok; 1 send 1; wait 1; expired 1 reported; taken; unexpected; free");
    // Request 2 is added at 0 with 50 ms and sent at 40. At 49 the wait is 1 ms; counted from the
    // send it would be 41.
    row("a deadline counts from the call, not from the send",
        "req; dreq:50; at:40; answer:1; check:49; check:50",
        "1 send 1; 2; ok; deliver send 2; wait 1; expired 2 reported");
    // Request 2 is due at 90 and request 3 at 5 + 20 = 25. At 10 the wait is 25 - 10 = 15; at 25
    // request 3 is dropped and the wait for 2 is 90 - 25 = 65.
    row("the earliest of several queued deadlines is awaited",
        "req; dreq:90; at:5; dreq:20; check:10; check:25; queue",
        "1 send 1; 2; ok; 3; wait 15; wait 65 dropped 3; 2");

    // Answers handed straight to their handle.
    row("a handed-over answer keeps its id until its signal",
        "hreq; req; handover:1; taken:1; queue; cancel:1; answer:1; endhand:1; taken:1",
        "h1 send 1; 2; ok h1 send 2; taken; ; false; unexpected; ok; free");
    // No "endhand" is needed here: the id is free and the bytes are back to 0 right after the
    // hand-over.
    row("a handed-over answer nobody waits a signal for frees its id at once",
        "hreq; handoverfree:1; taken:1; wire; bytes", "h1 send 1; ok h1; free; -1; 0");
    // Request 2 is refused because it is still queued, 7 because no such request exists, and 1
    // because its cancel already gave the handle back. The refusals leave 1 on the wire.
    row("only a handle's request on the wire, uncancelled, is handed over",
        "hreq; req; handover:2; handover:7; cancel:1; handover:1; wire",
        "h1 send 1; 2; refused; refused; true h1; refused; 1");
    row("a request made by id is not handed over", "req; handover:1", "1 send 1; refused");
    // Request 2 goes out with the answer to 1 and is handed over while 1 still waits for its
    // delivery. The later cancel of 1 works and its emission is skipped, so the two paths keep
    // separate state.
    row("a hand-over leaves a delivery under way alone",
        "req; hreq; answer:1; handover:2; cancel:1; begin; end:1",
        "1 send 1; h1; deliver send 2; ok h1; true; skip; ok");
    // Ids start again at 0 after a disconnect, but 1 stays taken until "endhand", since the
    // receiver of that answer has yet to signal.
    row("disconnect keeps a handed-over id until its signal",
        "hreq; handover:1; disconnect; taken:1; online; req; endhand:1; taken:1",
        "h1 send 1; ok h1; ok; taken; ok; 0 send 0; ok; free");
    // In contrast to the row above, a reconnect frees the id without waiting for the signal.
    row("reconnect frees a handed-over id", "hreq; handover:1; reconnect; taken:1",
        "h1 send 1; ok h1; ok; free");

    // Cancellation.
    row("cancel of a queued request frees its id", "req; req; cancel:2; taken:2; queue; cancel:2",
        "1 send 1; 2; true; free; ; false");
    // The second cancel answers false because the request is already cancelled. Its answer still
    // has to arrive to free the id and let request 2 out.
    row("cancel on the wire keeps the id until its answer",
        "req; req; cancel:1; cancel:1; taken:1; queue; answer:1; taken:1",
        "1 send 1; 2; true; false; taken; 2; cancelled send 2; free");
    // A cancel between the answer and "begin" turns the emission into "skip". The "end" step is
    // still needed to free the id.
    row("cancel during the hand-over stops the emission",
        "req; answer:1; cancel:1; cancel:1; begin; end:1; taken:1",
        "1 send 1; deliver; true; false; skip; ok; free");
    row("cancel once the emission began is too late", "req; answer:1; begin; cancel:1; end:1",
        "1 send 1; deliver; emit; false; ok");
    // There are 512 ids, 0 to 511. With 1 in delivery, 511 requests take 2 to 511 and then 0. The
    // next one is refused for lack of an id, and end:1 gives 1 back.
    row("the id being handed over is not given out again",
        "req; answer:1; reqs:511; req; end:1; req", "1 send 1; deliver; 0; refused ids; ok; 1");
    row("cancel of an unknown id", "cancel:5; cancel:-1; cancel:600", "false; false; false");
    // The queue shows -1 for a request that has no id yet. That is a mark and not an id, so
    // cancel:-1 finds nothing and only the handle itself can withdraw it.
    row("a handle's queued request has no id to be cancelled by",
        "req; hreq; queue; cancel:-1; hcancel:1; queue; handles",
        "1 send 1; h1; -1; false; ok; ; 0");

    // The byte bound, in UTF-16 bytes of "%04x#" and the text.
    row("byte bound refuses and frees",
        "maxbytes:20; req:5; req:0; bytes; cancel:1; bytes; req:5; req:0",
        "ok; 1 send 1 pressure on; refused bytes; 20; true pressure off; 0; 2 pressure on; "
        "refused bytes");
    // Five characters of text and five for the id and "#" make 10 characters or 20 bytes, the
    // whole bound. The answer brings the count to 0, and the same size fits again.
    row("answered request frees its bytes", "maxbytes:20; req:5; answer:1; req:5",
        "ok; 1 send 1 pressure on; deliver pressure off; 2 send 2 pressure on");
    // The requests take ids 1 to 511 and then 0. The one after that is refused because the queue
    // is full, which is reported ahead of the missing id.
    row("requests by id are bounded at the id count", "reqs:512; req", "0; refused full");
    // Each one-character text counts (5 + 1) * 2 = 12 bytes, so 2000 make 24,000. A bound of
    // 24,011 is one byte short of the next. Id 2 is free because queued handle requests hold no
    // id, which is how more than 512 can wait.
    row("handles' requests are bounded by their bytes alone",
        "hreqs:2000; handles; bytes; taken:2; maxbytes:24011; hreq",
        "h2000; 2000; 24000; free; ok pressure on; refused bytes");
    // The answer to 1 sends the second request, which gets id 2 at that moment. The third is still
    // without an id, so 3 reads as free.
    row("a handle's request takes its id when it goes out",
        "hreq; hreq; hreq; queue; answer:1; begin; end:1; wire; taken:3",
        "h1 send 1; h2; h3; -1,-1; deliver send 2; emit h1; ok; 2; free");
    // The timed-out id 1 and the 511 requests by id use up all 512 ids, so "endtimeout" cannot
    // send the handle's request at the head of the queue. The late answer to 1 frees that id, and
    // the waiting request goes out under it at once.
    row("a handle's request at the head waits for a free id",
        "timeout:10; req; hreq; check:10; reqs:511; endtimeout; wire; answer:1; wire",
        "ok; 1 send 1; h1; expired 1 reported; 0; ok; -1; unexpected send 1; 1");
    // At 12 bytes each, seven requests make 84, below three quarters of 120, which is 90. The
    // eighth makes 96 and raises the pressure. Cancels bring it to 84, 72 and 60, and it ends at
    // 60, exactly half. The last add returns to 72 without raising it: between the marks the state
    // stays as it was.
    row("backpressure rises at three quarters and falls at half",
        "maxbytes:120; reqs:7; req; cancel:8; cancel:7; cancel:6; req",
        "ok; 7; 8 pressure on; true; true; true pressure off; 9");
    // Four requests hold 48 bytes. A bound of 60 puts the upper mark at 45, so pressure rises; a
    // bound of 1000 puts the lower mark at 500 and it falls again.
    row("backpressure follows a new bound", "reqs:4; maxbytes:60; maxbytes:1000; disconnect",
        "4; ok pressure on; ok pressure off; ok");
    row("a disconnect ends backpressure", "maxbytes:120; hreqs:8; disconnect",
        "ok; h8 pressure on; ok h1,h2,h3,h4,h5,h6,h7,h8 pressure off");

    // Frames no request asked for.
    row("stray ids while a request is on the wire",
        "req; answer:7; answer:-1; answer:600; taken:1; wire",
        "1 send 1; unexpected; unexpected; unexpected; taken; 1");
    row("a frame with nothing on the wire is unexpected",
        "answer:7; answer:-1; req; answer:1; answer:1",
        "unexpected; unexpected; 1 send 1; deliver; unexpected");
    // After the reconnect, request 1 is queued again and not yet written on the new connection. A
    // frame with its id cannot be its answer and must not take it off the queue.
    row("a frame for a queued request not written is unexpected", "req; reconnect; answer:1; queue",
        "1 send 1; ok; unexpected; 1");
    row("a second answer after a hand-over is unexpected",
        "hreq; handover:1; answer:1; endhand:1; answer:1",
        "h1 send 1; ok h1; unexpected; ok; unexpected");

    // Connections.
    row("disconnect drops all and restarts at id 0",
        "timeout:10; req; check:10; endtimeout; req; req; cancel:3; disconnect; "
        "taken:1; taken:2; taken:3; queue; bytes; wire; online; req",
        "ok; 1 send 1; expired 1 reported; ok; 2 send 2; 3; true; ok; "
        "free; free; free; ; 0; -1; ok; 0 send 0");
    // The new connection gives out 0 and then 2, passing over 1, which is still being delivered.
    // end:1 then frees it although the connection it came from is gone.
    row("disconnect during a hand-over keeps the id being handed over",
        "req; answer:1; begin; disconnect; taken:1; online; req; req; end:1; taken:1",
        "1 send 1; deliver; emit; ok; taken; ok; 0 send 0; 2; ok; free");
    // Handles: kept exactly while their request is pending, then handed back by
    // the step that ends it.
    row("a cancel hands back the handle", "hreq; handle:1; cancel:1; handle:1; cancel:1",
        "h1 send 1; yes; true h1; no; false");
    row("the delivery hands back the handle", "hreq; answer:1; begin; end:1; handles",
        "h1 send 1; deliver; emit h1; ok; 0");
    row("a cancel before the emission takes the handle", "hreq; answer:1; cancel:1; begin; end:1",
        "h1 send 1; deliver; true h1; skip; ok");
    // The handle request h2 was still queued and had no id, so it shows up among the handles but
    // not among the dropped ids. Only request 2, made by id, is listed there.
    row("timeouts hand back the dropped and the expired handles",
        "timeout:10; hreq; dhreq:5; dreq:5; check:10",
        "ok; h1 send 1; h2; 2; expired 1 reported dropped 2 handles h2 expired h1");
    // The cancel already gave h1 back, so the expiry names no handle. This keeps a handle from
    // being finished twice.
    row("a cancelled request on the wire expires without its handle",
        "timeout:10; hreq; cancel:1; check:10", "ok; h1 send 1; true h1; expired 1 silent");
    // h3 was withdrawn before and is missing from the list. Request 2 was made by id and is
    // dropped without a handle to name.
    row("disconnect hands back every waiting handle in request order",
        "hreq; req; hreq; hreq; hcancel:3; disconnect; handles",
        "h1 send 1; 2; h2; h3; ok; ok h1,h2; 0");
    // The first request was already written and keeps id 1 when it returns to the queue; the
    // second never had one and still shows -1. "online" then sends 1 again, ahead of the other.
    row("reconnect keeps a handle's request, its id and its place",
        "hreq; hreq; reconnect; queue; handles; online", "h1 send 1; h2; ok; 1,-1; 2; ok send 1");
    // h2 is queued and disappears at once. h1 is on the wire, so its handle is gone but id 1 stays
    // taken until an answer comes.
    row("a handle's cancel withdraws only its own request",
        "hreq; hreq; strangercancel; hcancel:2; handles; queue; hcancel:1; handles; taken:1",
        "h1 send 1; h2; ok; ok; 1; ; ok; 0; taken");
    // Answers to the old connection's requests can no longer arrive, so there is no reason to hold
    // the id back.
    row("reconnect frees timed-out ids", "timeout:10; req; check:10; reconnect; taken:1; answer:1",
        "ok; 1 send 1; expired 1 reported; ok; free; unexpected");
    // A cancelled request is not put back in the queue, so "online" has nothing to send.
    row("reconnect frees a cancelled request on the wire",
        "req; cancel:1; reconnect; taken:1; online", "1 send 1; true; ok; free; ok");
    row("reconnect sends the request on the wire again", "req; reconnect; taken:1; online",
        "1 send 1; ok; taken; ok send 1");

    // Wrap-around.
    row("ids wrap around and skip a timed-out id",
        "timeout:10; req; check:10; req; churn:509; req; req",
        "ok; 1 send 1; expired 1 reported; 2; ok; 0; 3");
    // The 510 rounds use up ids 2 to 511. The next request gets 0, and the one after it passes
    // over 1, still on the wire, to 2.
    row("ids wrap around and skip the request on the wire", "req; churn:510; req; req",
        "1 send 1; ok; 0; 2");
    // With 1 timed out and 511 requests queued, no id is left. The reconnect frees 1, "online"
    // sends the head of the queue, request 2, and the next request gets 1.
    row("every id taken by timeouts and the queue",
        "timeout:10; req; check:10; reqs:511; req; reconnect; online; req",
        "ok; 1 send 1; expired 1 reported; 0; refused ids; ok; ok send 2; 1");
}

void TestZuRequestBook::script()
{
    QFETCH(QStringList, script);
    QFETCH(QStringList, expected);
    // Checked first, so that expected.at(i) below stays in range when a row has a step without an
    // answer.
    QCOMPARE(script.size(), expected.size());

    // A new book for each row, so no ids, clock or handles carry over.
    Script book;
    for (int i = 0; i < script.size(); ++i) {
        const QString strGot = book.step(script.at(i));
        // Stops at the first wrong step. Later steps build on the state it left, so their failures
        // would only hide the cause.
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
    // Driven without Script, because the rows show ids but neither the text of the line written
    // nor whether an answer timeout applies to it.
    ZuRequestBook book;
    const ZuRequestBook::Added ping = book.add(QStringLiteral("ping"), {}, 0, true, 0);
    QCOMPARE(ping.nRequest, short(1));
    QCOMPARE(ping.steps.listSend.size(), 1);
    // The id is written as four hex digits and "#" in front of the text.
    QCOMPARE(ping.steps.listSend.at(0).strLine, QStringLiteral("0001#ping"));
    // No answer timeout is set yet and the request has no deadline, so the sent line is not timed.
    // The line sent after setAnswerTimeout() is.
    QCOMPARE(ping.steps.listSend.at(0).bTimed, false);

    // The highest id, after a wrap-around that skips the one on the wire, and
    // a handle's request, which takes the next free id only as it goes out.
    book.setAnswerTimeout(5);
    // Ping stays on the wire as 1, so these rounds use ids 2 to 510 and leave 511 for the next
    // request.
    for (int i = 0; i < 509; ++i) {
        const short nId = book.add(QStringLiteral("x"), {}, 0, true, 0).nRequest;
        QVERIFY(book.cancel(nId, true, 0).bDone);
    }
    QCOMPARE(book.add(QStringLiteral("last"), {}, 0, true, 0).nRequest, short(511));
    QVERIFY(book.add(QStringLiteral("handle"), std::make_shared<ZuNullCore>(), 0, true, 0)
                    .steps.listSend.isEmpty());
    // A cancel on the wire sends nothing yet. The answer that follows is reported as cancelled and
    // pulls out the next request.
    QVERIFY(book.cancel(1, true, 0).bDone);
    const ZuRequestBook::Answered answered = book.answer(1, true, 0);
    QCOMPARE(answered.nAnswer, ZuRequestBook::Answer::Cancelled);
    QCOMPARE(answered.steps.listSend.size(), 1);
    // 511 is 01ff in hex.
    QCOMPARE(answered.steps.listSend.at(0).strLine, QStringLiteral("01ff#last"));
    QCOMPARE(answered.steps.listSend.at(0).bTimed, true);
    const ZuRequestBook::Answered last = book.answer(511, true, 0);
    QCOMPARE(last.steps.listSend.size(), 1);
    // The id after 511 is 0. It was free, and the handle's request takes it only now, as its line
    // is written.
    QCOMPARE(last.steps.listSend.at(0).strLine, QStringLiteral("0000#handle"));
}

// Needs no application object: the book gets time and connection as arguments, so no event loop or
// timer takes part.
QTEST_APPLESS_MAIN(TestZuRequestBook)

#include "tst_zurequestbook.moc"
