// SPDX-License-Identifier: MIT
#ifndef ZUREQUESTBOOK_H
#define ZUREQUESTBOOK_H

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

class ZuReplyCore;

// The request client's bookkeeping: request ids, the queue and its byte bound,
// the requests on the wire, cancellation, the hand-over of an answer to the
// host, the handles waiting for answers and the answer timeout. Pure state: no
// socket, thread, lock or clock, so tests and fuzzers can drive it directly;
// the caller serialises the calls and passes the time, in ms of a monotonic
// clock, and whether a connection can take a line. Every call that can let a
// request go out returns the Steps to carry out, so that the caller never
// decides itself when the queue moves.
//
// Requests made by id (the host is given the id at once) take their id when
// queued, so at most kIdCount of them wait; requests made through a handle
// take theirs only when they go on the wire, so their queue is bounded by its
// bytes alone. An id is never reused while an answer for it may still come.
class ZuRequestBook
{
public:
    ZuRequestBook();

    static constexpr short kIdCount = 512;
    static constexpr qint64 kDefaultMaxQueuedBytes = 64 * 1024 * 1024;
    // Requests on the wire at once; every structure below holds a list of them.
    static constexpr int kMaxInFlight = 1;

    // What waits for a request made through a handle. The book only keeps it;
    // whoever a transition hands it to finishes it.
    using Handle = std::shared_ptr<ZuReplyCore>;

    // Why add refused a request.
    enum class Refusal {
        None,
        QueueFull,    // kIdCount requests by id are queued or on the wire
        TooManyBytes, // the text would take the queue beyond maxQueuedBytes()
        NoFreeId,     // every id is taken (requests by id only)
        NotConnected  // nothing is outstanding and no connection can take it
    };

    // A request to write to the connection.
    struct Send {
        short nRequest;
        QString strLine; // "%04x#" and the text, without the line break
        bool bTimed;     // an answer timeout or a deadline runs for it
        Handle pHandle;  // the handle that waits for it, which now learns its id
    };

    // What the caller carries out after a call, in this order.
    struct Steps {
        QList<Send> listSend;   // lines to write now, in this order
        bool bArmTimer = false; // what is timed changed: the timer is set afresh
        // The queue crossed a mark of its byte bound: true when it passed the
        // high one, false when it fell to the low one.
        std::optional<bool> bBackpressure;
    };

    // What add did.
    struct Added {
        short nRequest = -1; // a request by id's id; -1 for a handle's or a refusal
        Refusal nRefusal = Refusal::None;
        Steps steps;
    };

    // What an arrived answer means.
    enum class Answer {
        Unexpected, // for no request on the wire, or a timed-out one's late answer: report it
        Cancelled,  // for the request on the wire, which was cancelled: nothing to deliver
        Deliver     // hand it to the host between beginDelivery and endDelivery
    };
    struct Answered {
        Answer nAnswer = Answer::Unexpected;
        Steps steps; // the next request leaves before this answer is handed over
    };

    // What handOver did.
    struct HandedOver {
        bool bTaken = false;
        Handle pHandle;
        Steps steps;
    };

    // What a cancel did.
    struct Cancelled {
        bool bDone = false; // no answer for it will be delivered
        Handle pHandle;     // its handle, which the caller finishes
        Steps steps;
    };

    // A request on the wire that the answer timeout or its deadline dropped.
    struct Expired {
        short nRequest = -1;
        bool bReport = false; // false when that request had been cancelled
        int nTimeout = 0;     // the limit that ran out: its deadline, or the answer timeout
        Handle pHandle;
    };

    // What the answer timeout check found.
    struct Timeout {
        // Requests on the wire dropped: their ids stay taken until their late
        // answer, and their place on the wire until endTimeout, so that the
        // host hears of them before anything else is written.
        QList<Expired> listExpired;
        // Queued requests whose deadline passed, taken off the queue: the ids
        // of those made by id (now free) and the handles of the others.
        QList<short> listDropped;
        QList<Handle> listDroppedHandles;
        qint64 nWait = -1; // ms until the next check, -1 when nothing is timed
        Steps steps;       // the backpressure mark only: nothing is written here
    };

    // Queues strData (no line break in it), to go out when the wire has room.
    // With pHandle it is a handle's request, without an id until written;
    // without, it takes a free id now, which Added carries. nDeadlineMs > 0
    // bounds it from nNow instead of the answer timeout: queued past it, it is
    // taken off the queue; on the wire, it is dropped as by the answer timeout.
    // Refused when nothing is outstanding and bConnected is false, so that it
    // never goes out later on a connection the caller did not see; nothing of a
    // refused request is kept.
    Added add(const QString &strData, Handle pHandle, int nDeadlineMs, bool bConnected,
              qint64 nNow);
    // A connection can take lines now.
    Steps connected(qint64 nNow);
    // Forgets a request by its id; a request on the wire keeps its id until its
    // answer arrives or its connection ends.
    Cancelled cancel(short nRequest, bool bConnected, qint64 nNow);
    // A handle's own cancel: its request is forgotten if pCore still waits;
    // nothing is handed back, the handle knows.
    Steps cancelHandle(const ZuReplyCore *pCore, bool bConnected, qint64 nNow);

    // An answer with id nRequest (-1 when it has none) arrived.
    Answered answer(short nRequest, bool bConnected, qint64 nNow);
    // Just before the hand-over of the answer that answer() said to deliver:
    // false when it was cancelled meanwhile; from here on a cancel cannot stop
    // it. Its handle, if any, goes to *pHandle.
    bool beginDelivery(Handle *pHandle = nullptr);
    // The hand-over of nRequest's answer is over: its id is free.
    Steps endDelivery(short nRequest, bool bConnected, qint64 nNow);
    // Instead of answer() and the delivery: the answer to nRequest, on the
    // wire, goes straight to its handle. Not taken, and nothing changed,
    // unless nRequest is on the wire, not cancelled and made through a handle.
    // With bAwaitSignal its id stays taken until endHandOver, when the host's
    // signal for it has been emitted; otherwise it is free now.
    HandedOver handOver(short nRequest, bool bAwaitSignal, bool bConnected, qint64 nNow);
    // The signal for a handed-over answer has been emitted: its id is free.
    Steps endHandOver(short nRequest, bool bConnected, qint64 nNow);

    // The connection is being replaced: the requests on the wire go out again
    // on the new one unless they were cancelled, and timed-out ids are free.
    void reconnect();
    // The connection was lost: every request, mark and text is dropped; the
    // handles that waited, in the order of their requests.
    QList<Handle> disconnected(Steps *pSteps = nullptr);
    // Takes every waiting handle, in the order of their requests, as the client ends.
    QList<Handle> takeHandles();

    // Ms left at nNow until a request on the wire times out or a queued
    // request's deadline passes, whichever is first; -1 when nothing is timed.
    qint64 remaining(qint64 nNow) const;
    // Drops the requests on the wire whose deadline or answer timeout ran out
    // at nNow, and the queued requests whose deadline passed.
    Timeout checkTimeout(qint64 nNow);
    // The host has heard of what checkTimeout dropped: the wire has room again.
    Steps endTimeout(bool bConnected, qint64 nNow);

    void setAnswerTimeout(int msecs);
    int answerTimeout() const;
    Steps setMaxQueuedBytes(qint64 nBytes);
    qint64 maxQueuedBytes() const;
    // Whether the queue is past its high mark and has not fallen to its low one yet.
    bool hasBackpressure() const;
    static qint64 highMark(qint64 nMaxQueuedBytes);
    static qint64 lowMark(qint64 nMaxQueuedBytes);

    // State, for tests and fuzzers.
    bool isTaken(short nRequest) const;
    // The queued requests in order, not those on the wire: their ids, -1 for
    // a handle's request, which has none yet.
    QList<short> queue() const;
    int queuedCount() const;
    // Of the texts queued and on the wire.
    qint64 queuedBytes() const;
    // The request on the wire, -1 when nothing is outstanding.
    short wire() const;
    bool isTimedOut(short nRequest) const;
    // The answer being handed over, -1 when none.
    short delivering() const;
    // Whether nRequest's answer went to its handle and awaits endHandOver.
    bool isHandedOver(short nRequest) const;
    // Whether a handle waits for nRequest's answer on the wire.
    bool hasHandle(short nRequest) const;
    // Handles waiting, queued or on the wire.
    int handleCount() const;

private:
    // A request not answered yet.
    struct Entry {
        short nRequest = -1; // -1 for a handle's request until it is written
        QString strData;     // a request by id's whole line; a handle's text alone
        Handle pHandle;
        qint64 nDeadlineAt = -1;
        int nDeadlineMs = 0;
        qint64 nBytes = 0;
        bool bById = false; // made by id: counts against kIdCount while it waits
    };
    struct Wire {
        Entry entry;
        bool bCancelled = false; // its id stays taken until its answer is in
        qint64 nSentAt = 0;
    };

    short takeFreeId();
    // Puts queued requests on the wire while it has room, and notes whether
    // the byte marks were crossed; every call that returns Steps ends here.
    Steps pump(bool bConnected, qint64 nNow);
    // Notes whether the byte marks were crossed.
    Steps marks(Steps steps);
    // Takes a queued request off the queue and its indexes; its bytes stay counted.
    Entry takeQueued(std::map<qint64, Entry>::iterator it);
    // Forgets a queued request: its id, if any, is free.
    void eraseQueued(std::map<qint64, Entry>::iterator it);
    // Takes a request off the wire; its bytes are no longer counted.
    Wire takeWire(int nIndex);
    void requeueFront(Entry entry);
    int wireIndex(short nRequest) const;
    // When a request on the wire expires, at nNow's clock; -1 when never.
    qint64 expiry(const Wire &wire) const;

    bool m_bUsed[kIdCount] = {}; // one mark per request id
    short m_nId = 0;
    // The queue in order of arrival, by serial number.
    qint64 m_nSerial = 0;
    std::map<qint64, Entry> m_mapQueue;
    QHash<short, qint64> m_hashQueuedIds;                   // queued requests with an id
    QHash<const ZuReplyCore *, qint64> m_hashQueuedHandles; // queued handles' requests
    std::set<std::pair<qint64, qint64>> m_setDeadlines;     // queued requests' deadlines
    int m_nIdRequests = 0;                                  // requests by id queued or on the wire
    QList<Wire> m_listWire;
    // Places on the wire held by timed-out requests until endTimeout.
    int m_nTimingOut = 0;
    // Requests dropped by the answer timeout whose late answer may still come:
    // their ids stay marked until then.
    QSet<short> m_setTimedOut;
    // The answer being handed to the host: its id stays taken until then, and a
    // cancel meanwhile stops it unless its emission has begun.
    short m_nDelivering = -1;
    Handle m_pDelivering;
    bool m_bDeliveryCancelled = false;
    bool m_bEmitting = false;
    // Answers given to their handle whose signal the host has not had yet.
    QSet<short> m_setHandedOver;
    int m_nAnswerTimeout = 0;
    qint64 m_nQueuedBytes = 0; // of the texts queued and on the wire
    qint64 m_nMaxQueuedBytes = kDefaultMaxQueuedBytes;
    bool m_bBackpressure = false;
};

#endif // ZUREQUESTBOOK_H
