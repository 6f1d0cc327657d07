// SPDX-License-Identifier: MIT
#ifndef ZUREQUESTBOOK_H
#define ZUREQUESTBOOK_H

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <memory>
#include <optional>

class ZuReplyCore;

// The request client's bookkeeping: request ids, the queue and its byte bound,
// the request on the wire, cancellation, the hand-over of an answer to the
// host, the handles waiting for answers and the answer timeout. Pure state: no socket, thread, lock or clock,
// so tests and fuzzers can drive it directly; the caller serialises the calls
// and passes the time, in ms of a monotonic clock, where it matters.
class ZuRequestBook
{
public:
    ZuRequestBook();

    static constexpr short kIdCount = 512;
    static constexpr qint64 kDefaultMaxQueuedBytes = 64 * 1024 * 1024;

    // What waits for a request made through a handle. The book only keeps it;
    // whoever a transition hands it to finishes it.
    using Handle = std::shared_ptr<ZuReplyCore>;

    // Why add refused a request.
    enum class Refusal {
        None,
        QueueFull,    // kIdCount requests are queued
        TooManyBytes, // the text would take the queue beyond maxQueuedBytes()
        NoFreeId      // every id is taken
    };

    // A request to write to the connection.
    struct Send {
        short nRequest;
        QString strLine; // "%04x#" and the text, without the line break
        bool bTimed;     // an answer timeout runs for it
    };

    // What an arrived answer means.
    enum class Answer {
        Unexpected, // for no request on the wire, or a timed-out one's late answer: report it
        Stale,      // of a replaced connection, for nothing pending: ignore it silently
        Cancelled,  // for the request on the wire, which was cancelled: nothing to deliver
        Deliver     // hand it to the host between beginDelivery and endDelivery
    };

    // What the answer timeout check found.
    struct Timeout {
        enum Kind {
            None,   // nothing timed, nothing to do
            Wait,   // not yet: check again in nWait ms
            Expired // the request on the wire was dropped; its id stays taken
        };
        Kind nKind = None;
        qint64 nWait = 0;
        short nRequest = -1;
        bool bReport = false; // false when that request had been cancelled
        int nTimeout = 0;     // the limit that ran out: its deadline, or the answer timeout
        // Queued requests whose deadline passed, taken off the queue with
        // their ids freed, whatever nKind says.
        QList<short> listDropped;
        QList<Handle> listDroppedHandles; // the handles among them, in the same order
        Handle pExpired;                  // the handle of the request that expired
    };

    // Takes a free id for strData and queues it, with pHandle waiting for its
    // answer when not null; -1 and the reason when refused, and then nothing of
    // it is kept. strData holds no line break.
    short add(const QString &strData, Refusal *pRefusal = nullptr, Handle pHandle = Handle());
    // Gives the request add just took a deadline of nMs from nNow, which then
    // bounds it instead of the answer timeout: queued past it, it is taken off
    // the queue; on the wire, it is dropped as by the answer timeout.
    void setDeadline(short nRequest, qint64 nNow, int nMs);
    // Puts the queue's head on the wire at nNow when nothing is outstanding,
    // the queue is not empty and bConnected says a connection can take it.
    std::optional<Send> next(bool bConnected, qint64 nNow);
    // After add and an attempt to send it: whether nRequest stays accepted. It is
    // withdrawn, its id freed, when nothing is outstanding, it is still queued
    // and no connection could take it, so that it never goes out later under an
    // id the caller did not receive; its handle is dropped with it.
    bool settle(short nRequest, bool bConnected);
    // Forgets a request; true when no answer for it will be delivered, and then
    // its handle, if any, goes to *pHandle. A request on the wire keeps its id
    // until its answer arrives or its connection ends.
    bool cancel(short nRequest, Handle *pHandle = nullptr);
    // A handle's own cancel: its request is forgotten if pCore still waits for
    // nRequest; nothing is handed back, the handle knows.
    void cancelHandle(short nRequest, const ZuReplyCore *pCore);

    // An answer with id nRequest (-1 when it has none) arrived.
    Answer answer(short nRequest);
    // Just before the hand-over of the answer that answer() said to deliver:
    // false when it was cancelled meanwhile; from here on a cancel cannot stop
    // it. Its handle, if any, goes to *pHandle.
    bool beginDelivery(Handle *pHandle = nullptr);
    // The hand-over of nRequest's answer is over: its id is free.
    void endDelivery(short nRequest);
    // Instead of answer() and the delivery: the answer to nRequest, the
    // request on the wire, goes straight to its handle, leaving any delivery
    // under way alone. False, and nothing changed, unless nRequest is on the
    // wire and not cancelled. With bAwaitSignal its id stays taken until
    // endHandOver, when the host's signal for it has been emitted; otherwise
    // it is free now. A cancel cannot stop it any more. Its handle, if any,
    // goes to *pHandle.
    bool handOver(short nRequest, bool bAwaitSignal, Handle *pHandle = nullptr);
    // The signal for a handed-over answer has been emitted: its id is free.
    void endHandOver(short nRequest);

    // The connection is being replaced: the request on the wire goes out again
    // on the new one unless it was cancelled, and timed-out ids are free.
    void reconnect();
    // The connection was lost: every request, mark and text is dropped; the
    // handles that waited, in id order.
    QList<Handle> disconnected();
    // Takes every waiting handle, in id order, as the client ends.
    QList<Handle> takeHandles();

    // Ms left at nNow until the request on the wire times out or a queued
    // request's deadline passes, whichever is first; -1 when nothing is timed.
    qint64 remaining(qint64 nNow) const;
    // Drops the request on the wire when its deadline or answer timeout ran
    // out at nNow, and the queued requests whose deadline passed.
    Timeout checkTimeout(qint64 nNow);

    void setAnswerTimeout(int msecs);
    int answerTimeout() const;
    void setMaxQueuedBytes(qint64 nBytes);
    qint64 maxQueuedBytes() const;

    // State, for tests and fuzzers.
    bool isTaken(short nRequest) const;
    const QList<short> &queue() const;
    qint64 queuedBytes() const;
    // The request on the wire, -1 when nothing is outstanding.
    short wire() const;
    bool isTimedOut(short nRequest) const;
    // The answer being handed over, -1 when none.
    short delivering() const;
    // Whether nRequest's answer went to its handle and awaits endHandOver.
    bool isHandedOver(short nRequest) const;
    // Whether a handle waits for nRequest's answer.
    bool hasHandle(short nRequest) const;

private:
    // Nothing is on the wire any more.
    void clearWire();
    // Forgets a request's text and its bytes.
    void forgetText(short nRequest);
    // Takes nRequest's handle out of the table into *pHandle (dropped when null).
    void takeHandle(short nRequest, Handle *pHandle);
    // When the request on the wire expires, at nNow's clock; -1 when never.
    qint64 wireExpiry() const;

    bool m_bBusy = false;
    bool m_bUsed[kIdCount] = {}; // one mark per request id
    short m_nId = 0;
    QList<short> m_listQueue;
    QMap<short, QString> m_mapRequest; // the line of each queued request
    // The request on the wire while m_bBusy is set; its id stays marked after a
    // cancel, so that its late answer cannot complete another.
    short m_nWire = -1;
    bool m_bWireCancelled = false;
    qint64 m_nSentAt = 0; // when m_nWire was handed over
    // m_nWire's own deadline, taken along when it was handed over (-1: none).
    qint64 m_nWireDeadlineAt = -1;
    int m_nWireDeadlineMs = 0;
    // Requests dropped by the answer timeout whose late answer may still come:
    // their ids stay marked until then.
    QSet<short> m_setTimedOut;
    // The answer being handed to the host: its id stays taken until then, and a
    // cancel meanwhile stops it unless its emission has begun.
    short m_nDelivering = -1;
    bool m_bDeliveryCancelled = false;
    bool m_bEmitting = false;
    // Answers given to their handle whose signal the host has not had yet.
    QSet<short> m_setHandedOver;
    // The handles waiting for their request's answer, by request id: exactly
    // those of the pending requests (queued, on the wire uncancelled, or being
    // delivered) that were made through a handle.
    QHash<short, Handle> m_hashHandles;
    // Per id: when its deadline passes (-1: none) and how long it was.
    qint64 m_nDeadlineAt[kIdCount];
    int m_nDeadlineMs[kIdCount] = {};
    int m_nQueuedDeadlines = 0; // queued requests with a deadline, to skip the scan
    int m_nAnswerTimeout = 0;
    qint64 m_nQueuedBytes = 0; // of the texts in m_mapRequest
    qint64 m_nMaxQueuedBytes = kDefaultMaxQueuedBytes;
};

#endif // ZUREQUESTBOOK_H
