// SPDX-License-Identifier: MIT
// The request book against a short reference model, over random sequences of
// request (some with a deadline), cancel, answers (right, stray, late),
// hand-overs to a handle, timeouts, reconnects and disconnects, driven the way
// the client drives it. After every step: the
// taken ids, the request on the wire, the queue and its bytes agree with the
// model. Throughout: no id is handed out while taken, at most one request is
// on the wire, every accepted request ends exactly once, and a sent request's
// id stays taken until its answer or its connection's end. At the end, after
// a disconnect, every request has ended and every id is free. Handles: the
// book keeps one exactly while its request is pending, and every transition
// that ends such a request hands back that handle, once.

#include "ZuFuzzCheck.h"
#include "client/ZuReplyCore.h"
#include "client/ZuRequestBook.h"

#include <cstdint>
#include <vector>

namespace {

constexpr short kIds = ZuRequestBook::kIdCount;

using Handle = ZuRequestBook::Handle;

// A handle that only stands for one: the book never finishes it.
class ZuFuzzCore : public ZuReplyCore
{
public:
    void finish(const ZuReplyResult &) override { ZU_FUZZ_CHECK(false); }
};

class Model
{
public:
    enum class State {
        Queued,        // waiting, id taken
        Wire,          // sent, waiting for its answer
        WireCancelled, // sent, then cancelled: ended, id taken until the answer or the connection's end
        TimedOut,      // dropped by the timeout: ended, id taken until its late answer
        HandedOver, // answered to its handle: ended, id taken until its signal
        Gone        // ended, id free
    };
    struct Request {
        short nId;
        qint64 nBytes;
        State nState;
        int nEnds;          // how often it ended: answered, cancelled, dropped or timed out
        qint64 nDeadlineAt; // -1: none
        int nDeadlineMs;
        Handle pHandle;      // null for a request made without one
        int nHandleEnds = 0; // how often the book handed pHandle back
    };

    explicit Model(const uint8_t *pData, size_t nSize)
        : m_pData(pData)
        , m_nSize(nSize)
    {
    }

    void run()
    {
        while (m_nPos < m_nSize) {
            switch (byte() % 12) {
            case 0:
            case 1:
            case 2:
                request();
                break;
            case 3:
                cancel();
                break;
            case 4:
                answerRight();
                break;
            case 5:
                answer(short(int(byte()) * 2 + (byte() & 1) - 1));
                break; // any id, -1 included
            case 6:
                answerLate();
                break;
            case 7:
                timeout();
                break;
            case 8:
                reconnect();
                break;
            case 9:
                connect();
                break;
            case 10:
                byte() % 4 == 0 ? disconnect() : limit();
                break;
            case 11:
                byte() % 2 == 0 ? handOver() : void(signalHandedOver());
                break;
            }
            // The full comparison costs a pass over every id: after each step
            // while few requests are open, every eighth step once many are.
            if (m_active.size() < 64 || ++m_nSteps % 8 == 0)
                check();
        }
        // The owner emits every handed-over answer's signal before the disconnect's.
        while (signalHandedOver()) {
        }
        disconnect();
        check();
        for (const Request &request : m_requests) {
            ZU_FUZZ_CHECK(request.nEnds == 1);
            // Every handle was given back, exactly once.
            ZU_FUZZ_CHECK(request.nHandleEnds == (request.pHandle ? 1 : 0));
        }
        for (short nId = 0; nId < kIds; ++nId)
            ZU_FUZZ_CHECK(!m_book.isTaken(nId));
    }

private:
    uint8_t byte() { return m_nPos < m_nSize ? m_pData[m_nPos++] : 0; }

    static qint64 lineBytes(int nLength) { return qint64(5 + nLength) * 2; }

    int holder(short nId) const
    {
        for (int n : m_active) {
            const Request &request = m_requests[size_t(n)];
            if (request.nId == nId && request.nState != State::Gone)
                return n;
        }
        return -1;
    }
    // The request holding each id, -1 for a free one.
    std::vector<int> holders() const
    {
        std::vector<int> table(size_t(kIds), -1);
        for (int n : m_active) {
            const Request &request = m_requests[size_t(n)];
            if (request.nState != State::Gone)
                table[size_t(request.nId)] = n;
        }
        return table;
    }
    int wire() const
    {
        int nWire = -1;
        for (int n : m_active) {
            const State nState = m_requests[size_t(n)].nState;
            if (nState == State::Wire || nState == State::WireCancelled) {
                ZU_FUZZ_CHECK(nWire < 0); // at most one request on the wire
                nWire = n;
            }
        }
        return nWire;
    }
    int queued() const
    {
        int nQueued = 0;
        for (int n : m_active)
            nQueued += isQueued(m_requests[size_t(n)].nState);
        return nQueued;
    }
    static bool isQueued(State nState) { return nState == State::Queued || nState == State::Wire; }

    void end(int n, State nState)
    {
        Request &request = m_requests[size_t(n)];
        ++request.nEnds;
        ZU_FUZZ_CHECK(request.nEnds == 1);
        request.nState = nState;
    }
    // A transition gave back pHandle for request n (null: none).
    void tookHandle(int n, const Handle &pHandle)
    {
        Request &request = m_requests[size_t(n)];
        ZU_FUZZ_CHECK(pHandle == request.pHandle);
        if (pHandle) {
            ++request.nHandleEnds;
            ZU_FUZZ_CHECK(request.nHandleEnds == 1);
        }
    }
    void release(int n)
    {
        m_requests[size_t(n)].nState = State::Gone;
        prune();
    }
    void prune()
    {
        std::vector<int> active;
        for (int n : m_active) {
            if (m_requests[size_t(n)].nState != State::Gone)
                active.push_back(n);
        }
        m_active.swap(active);
    }

    // The client's request: add, try to send, settle.
    void request()
    {
        const uint8_t nShape = byte();
        const int nLength = nShape % 48;
        Handle pHandle;
        if (nShape & 0x80)
            pHandle = std::make_shared<ZuFuzzCore>();
        ZuRequestBook::Refusal nRefusal;
        const short nId = m_book.add(QString(nLength, QLatin1Char('r')), &nRefusal, pHandle);
        qint64 nBytes = 0;
        for (int n : m_active) {
            if (isQueued(m_requests[size_t(n)].nState))
                nBytes += m_requests[size_t(n)].nBytes;
        }
        if (nId < 0) {
            ZU_FUZZ_CHECK(!pHandle || pHandle.use_count() == 1); // nothing of it is kept
            switch (nRefusal) {
            case ZuRequestBook::Refusal::QueueFull:
                ZU_FUZZ_CHECK(queued() >= kIds);
                break;
            case ZuRequestBook::Refusal::TooManyBytes:
                ZU_FUZZ_CHECK(nBytes + lineBytes(nLength) > m_book.maxQueuedBytes());
                break;
            case ZuRequestBook::Refusal::NoFreeId:
                for (int nHolder : holders())
                    ZU_FUZZ_CHECK(nHolder >= 0);
                break;
            case ZuRequestBook::Refusal::None:
                ZU_FUZZ_CHECK(false);
            }
            return;
        }
        ZU_FUZZ_CHECK(nRefusal == ZuRequestBook::Refusal::None);
        ZU_FUZZ_CHECK(nId >= 0 && nId < kIds);
        ZU_FUZZ_CHECK(holder(nId) < 0); // never handed out while taken
        m_requests.push_back({nId, lineBytes(nLength), State::Queued, 0, -1, 0, pHandle});
        const int n = int(m_requests.size()) - 1;
        m_active.push_back(n);
        const uint8_t nDeadline = byte();
        if (nDeadline & 0x80) {
            const int nMs = 1 + (nDeadline & 0x3f);
            m_book.setDeadline(nId, m_nNow, nMs);
            m_requests[size_t(n)].nDeadlineAt = m_nNow + nMs;
            m_requests[size_t(n)].nDeadlineMs = nMs;
        }
        send();
        if (!m_book.settle(nId, m_bConnected)) {
            // Refused after all: the caller got -1, so it never counted as accepted.
            ZU_FUZZ_CHECK(!m_bConnected && wire() < 0);
            ZU_FUZZ_CHECK(!pHandle || pHandle.use_count() == 2); // the model's and this one
            release(n);
            m_requests.pop_back();
        }
    }

    void send()
    {
        const int nWire = wire();
        const auto sent = m_book.next(m_bConnected, m_nNow);
        int nHead = -1;
        for (int n : m_active) {
            if (isQueued(m_requests[size_t(n)].nState)) {
                nHead = n;
                break;
            }
        }
        if (nWire >= 0 || !m_bConnected || nHead < 0) {
            ZU_FUZZ_CHECK(!sent);
            return;
        }
        ZU_FUZZ_CHECK(sent && sent->nRequest == m_requests[size_t(nHead)].nId);
        ZU_FUZZ_CHECK(sent->strLine.startsWith(QString::asprintf("%04x#", sent->nRequest)));
        ZU_FUZZ_CHECK(
                sent->bTimed
                == (m_book.answerTimeout() > 0 || m_requests[size_t(nHead)].nDeadlineAt >= 0));
        m_requests[size_t(nHead)].nState = State::Wire;
        m_nSentAt = m_nNow;
    }

    // An id that is taken most of the time, any id otherwise.
    short pickId()
    {
        const uint8_t nPick = byte();
        if (!m_active.empty() && nPick % 4 != 0)
            return m_requests[size_t(m_active[nPick % m_active.size()])].nId;
        return short(int(byte()) * 2 + (nPick & 1));
    }

    void cancel()
    {
        const short nId = pickId();
        const int n = holder(nId);
        Handle pTaken;
        const bool bDone = m_book.cancel(nId, &pTaken);
        if (n < 0) {
            ZU_FUZZ_CHECK(!bDone && !pTaken);
            return;
        }
        if (bDone)
            tookHandle(n, pTaken);
        else
            ZU_FUZZ_CHECK(!pTaken);
        switch (m_requests[size_t(n)].nState) {
        case State::Queued:
            ZU_FUZZ_CHECK(bDone);
            end(n, State::Gone);
            prune();
            break;
        case State::Wire:
            ZU_FUZZ_CHECK(bDone);
            end(n, State::WireCancelled);
            break;
        default:
            ZU_FUZZ_CHECK(!bDone);
        }
    }

    void answerRight()
    {
        const int nWire = wire();
        answer(nWire >= 0 ? m_requests[size_t(nWire)].nId : short(-1));
    }

    void answerLate()
    {
        for (int n : m_active) {
            if (m_requests[size_t(n)].nState == State::TimedOut) {
                answer(m_requests[size_t(n)].nId);
                return;
            }
        }
        answer(pickId());
    }

    void answer(short nId)
    {
        const int n = nId >= 0 && nId < kIds ? holder(nId) : -1;
        const int nWire = wire();
        const State nState = n >= 0 ? m_requests[size_t(n)].nState : State::Gone;
        const ZuRequestBook::Answer nAnswer = m_book.answer(nId);
        if (nState == State::TimedOut) {
            ZU_FUZZ_CHECK(nAnswer == ZuRequestBook::Answer::Unexpected);
            release(n);
        } else if (nWire >= 0 && n != nWire) {
            ZU_FUZZ_CHECK(nAnswer == ZuRequestBook::Answer::Unexpected);
        } else if (nState == State::WireCancelled) {
            ZU_FUZZ_CHECK(nAnswer == ZuRequestBook::Answer::Cancelled);
            release(n);
            send();
        } else if (nState == State::Wire || nState == State::Queued) {
            // The answer to the request on the wire, or a replaced connection's
            // answer to a request still queued.
            ZU_FUZZ_CHECK(nAnswer == ZuRequestBook::Answer::Deliver);
            deliver(n);
        } else {
            ZU_FUZZ_CHECK(nAnswer == ZuRequestBook::Answer::Stale);
        }
    }

    // The hand-over, with a cancel from another thread before or during it.
    void deliver(int n)
    {
        const short nId = m_requests[size_t(n)].nId;
        m_requests[size_t(n)].nState = State::Gone; // no longer queued, id still taken
        send();
        ZU_FUZZ_CHECK(m_book.isTaken(nId) && m_book.delivering() == nId);
        ZU_FUZZ_CHECK(m_book.hasHandle(nId) == bool(m_requests[size_t(n)].pHandle));
        const uint8_t nWhen = byte() % 3;
        Handle pTaken;
        if (nWhen == 0) {
            ZU_FUZZ_CHECK(m_book.cancel(nId, &pTaken));
            tookHandle(n, pTaken);
        }
        Handle pDelivered;
        const bool bEmit = m_book.beginDelivery(&pDelivered);
        ZU_FUZZ_CHECK(bEmit == (nWhen != 0));
        if (bEmit)
            tookHandle(n, pDelivered);
        else
            ZU_FUZZ_CHECK(!pDelivered);
        ZU_FUZZ_CHECK(!m_book.hasHandle(nId));
        if (nWhen == 1) {
            ZU_FUZZ_CHECK(!m_book.cancel(nId, &pTaken));
            ZU_FUZZ_CHECK(!pTaken);
        }
        ++m_requests[size_t(n)].nEnds; // answered, or cancelled before the emission
        ZU_FUZZ_CHECK(m_requests[size_t(n)].nEnds == 1);
        m_book.endDelivery(nId);
        prune();
    }

    // When the request on the wire expires: its own deadline, else the answer timeout.
    qint64 wireExpiry(int nWire) const
    {
        if (nWire < 0)
            return -1;
        if (m_requests[size_t(nWire)].nDeadlineAt >= 0)
            return m_requests[size_t(nWire)].nDeadlineAt;
        return m_book.answerTimeout() > 0 ? m_nSentAt + m_book.answerTimeout() : -1;
    }

    // The earliest expiry, -1 when nothing is timed.
    qint64 firstExpiry() const
    {
        const int nWire = wire();
        qint64 nFirst = wireExpiry(nWire);
        for (int n : m_active) {
            const Request &request = m_requests[size_t(n)];
            if (request.nState == State::Queued && request.nDeadlineAt >= 0
                && (nFirst < 0 || request.nDeadlineAt < nFirst))
                nFirst = request.nDeadlineAt;
        }
        return nFirst;
    }

    void timeout()
    {
        const uint8_t nStep = byte();
        if (nStep & 0x80)
            m_book.setAnswerTimeout((nStep & 0x3) * 10);
        m_nNow += nStep & 0x1f;
        const qint64 nFirst = firstExpiry();
        const qint64 nRemaining = m_book.remaining(m_nNow);
        ZU_FUZZ_CHECK(nRemaining == (nFirst < 0 ? -1 : qMax<qint64>(0, nFirst - m_nNow)));
        const int nWire = wire();
        const qint64 nExpiry = wireExpiry(nWire);
        const ZuRequestBook::Timeout timeout = m_book.checkTimeout(m_nNow);

        // Queued requests past their deadline are taken off, never written.
        QList<short> listDropped;
        QList<Handle> listHandles;
        for (int n : m_active) {
            const Request &request = m_requests[size_t(n)];
            if (request.nState == State::Queued && request.nDeadlineAt >= 0
                && request.nDeadlineAt <= m_nNow) {
                listDropped.append(request.nId);
                if (request.pHandle) {
                    listHandles.append(request.pHandle);
                    tookHandle(n, request.pHandle);
                }
                end(n, State::Gone);
            }
        }
        prune();
        ZU_FUZZ_CHECK(timeout.listDropped == listDropped);
        ZU_FUZZ_CHECK(timeout.listDroppedHandles == listHandles);

        if (nExpiry < 0 || m_nNow < nExpiry) {
            ZU_FUZZ_CHECK(timeout.nKind != ZuRequestBook::Timeout::Expired);
            const qint64 nLater = firstExpiry();
            ZU_FUZZ_CHECK((timeout.nKind == ZuRequestBook::Timeout::Wait) == (nLater >= 0));
            if (nLater >= 0)
                ZU_FUZZ_CHECK(timeout.nWait == nLater - m_nNow);
            ZU_FUZZ_CHECK(!timeout.pExpired);
            return;
        }
        ZU_FUZZ_CHECK(timeout.nKind == ZuRequestBook::Timeout::Expired);
        ZU_FUZZ_CHECK(timeout.nRequest == m_requests[size_t(nWire)].nId);
        ZU_FUZZ_CHECK(timeout.nTimeout
                      == (m_requests[size_t(nWire)].nDeadlineAt >= 0
                                  ? m_requests[size_t(nWire)].nDeadlineMs
                                  : m_book.answerTimeout()));
        const bool bCancelled = m_requests[size_t(nWire)].nState == State::WireCancelled;
        ZU_FUZZ_CHECK(timeout.bReport == !bCancelled);
        if (bCancelled) {
            ZU_FUZZ_CHECK(!timeout.pExpired); // went with the cancel
            m_requests[size_t(nWire)].nState = State::TimedOut;
        } else {
            tookHandle(nWire, timeout.pExpired);
            end(nWire, State::TimedOut);
        }
        send();
    }

    // The answer to the request on the wire goes straight to its handle, with
    // or without a signal to wait for; anything else is refused.
    void handOver()
    {
        const int nWire = wire();
        const short nId = byte() % 8 == 0 || nWire < 0 ? pickId() : m_requests[size_t(nWire)].nId;
        const bool bAwait = byte() % 2 == 0;
        Handle pTaken;
        const bool bTaken = m_book.handOver(nId, bAwait, &pTaken);
        const bool bExpected = nWire >= 0 && m_requests[size_t(nWire)].nId == nId
                && m_requests[size_t(nWire)].nState == State::Wire;
        ZU_FUZZ_CHECK(bTaken == bExpected);
        if (!bTaken) {
            ZU_FUZZ_CHECK(!pTaken);
            return;
        }
        tookHandle(nWire, pTaken);
        ZU_FUZZ_CHECK(!m_book.cancel(nId));
        end(nWire, bAwait ? State::HandedOver : State::Gone);
        prune();
        send();
    }

    // The owner emits the signal of the oldest handed-over answer.
    bool signalHandedOver()
    {
        for (int n : m_active) {
            if (m_requests[size_t(n)].nState == State::HandedOver) {
                m_book.endHandOver(m_requests[size_t(n)].nId);
                release(n);
                return true;
            }
        }
        return false;
    }

    // connectToHost: the new connection is not up until connect().
    void reconnect()
    {
        m_book.reconnect();
        m_bConnected = false;
        for (int n : m_active) {
            Request &request = m_requests[size_t(n)];
            if (request.nState == State::Wire)
                request.nState = State::Queued;
            else if (request.nState == State::WireCancelled || request.nState == State::TimedOut
                     || request.nState == State::HandedOver)
                request.nState = State::Gone;
        }
        prune();
    }

    void connect()
    {
        m_bConnected = true;
        send();
    }

    void disconnect()
    {
        const QList<Handle> listHandles = m_book.disconnected();
        m_bConnected = false;
        // The handles of the pending requests, in id order.
        std::vector<int> table(size_t(kIds), -1);
        for (int n : m_active) {
            if (isQueued(m_requests[size_t(n)].nState) && m_requests[size_t(n)].pHandle)
                table[size_t(m_requests[size_t(n)].nId)] = n;
        }
        QList<Handle> listExpected;
        for (int n : table) {
            if (n >= 0) {
                listExpected.append(m_requests[size_t(n)].pHandle);
                tookHandle(n, m_requests[size_t(n)].pHandle);
            }
        }
        ZU_FUZZ_CHECK(listHandles == listExpected);
        for (int n : m_active) {
            Request &request = m_requests[size_t(n)];
            if (isQueued(request.nState))
                end(n, State::Gone);
            // A handed-over answer keeps its id until its signal.
            if (request.nState != State::HandedOver)
                request.nState = State::Gone;
        }
        prune();
    }

    void limit()
    {
        static const qint64 kLimits[] = {ZuRequestBook::kDefaultMaxQueuedBytes, 400, 120, 0};
        m_book.setMaxQueuedBytes(kLimits[byte() % 4]);
    }

    void check() const
    {
        const std::vector<int> table = holders();
        for (short nId = 0; nId < kIds; ++nId)
            ZU_FUZZ_CHECK(m_book.isTaken(nId) == (table[size_t(nId)] >= 0));
        const int nWire = wire();
        ZU_FUZZ_CHECK(m_book.wire() == (nWire >= 0 ? m_requests[size_t(nWire)].nId : -1));
        QList<short> queue;
        qint64 nBytes = 0;
        for (int n : m_active) {
            const Request &request = m_requests[size_t(n)];
            if (isQueued(request.nState)) {
                queue.append(request.nId);
                nBytes += request.nBytes;
            }
            ZU_FUZZ_CHECK(m_book.isTimedOut(request.nId) == (request.nState == State::TimedOut));
            ZU_FUZZ_CHECK(m_book.isHandedOver(request.nId)
                          == (request.nState == State::HandedOver));
            // Only a pending request keeps its handle in the book.
            ZU_FUZZ_CHECK(m_book.hasHandle(request.nId)
                          == (isQueued(request.nState) && request.pHandle));
        }
        for (short nId = 0; nId < kIds; ++nId) {
            if (table[size_t(nId)] < 0)
                ZU_FUZZ_CHECK(!m_book.hasHandle(nId));
        }
        ZU_FUZZ_CHECK(m_book.queue() == queue);
        ZU_FUZZ_CHECK(m_book.queuedBytes() == nBytes);
        ZU_FUZZ_CHECK(m_book.delivering() == -1);
    }

    const uint8_t *m_pData;
    size_t m_nSize;
    size_t m_nPos = 0;
    unsigned m_nSteps = 0;
    ZuRequestBook m_book;
    std::vector<Request> m_requests; // every request the book accepted, in order
    std::vector<int> m_active;       // those whose id is still taken
    bool m_bConnected = true;
    qint64 m_nNow = 0;
    qint64 m_nSentAt = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    Model(pData, nSize).run();
    return 0;
}
