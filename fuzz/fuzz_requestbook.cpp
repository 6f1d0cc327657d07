// SPDX-License-Identifier: MIT
// The request book against a short reference model, over random sequences of
// requests by id and through handles (some with a deadline), cancels by id and
// by handle, answers (right, stray, late, twice), hand-overs to a handle,
// timeouts and the host's hearing of them, reconnects, connections coming and
// going, and byte bounds, driven the way the client drives it: every line the
// book's steps say to write is checked against what the model expects to go
// out next. After every step: the taken ids, the requests on the wire, the
// queue and its bytes, the handles and the backpressure mark agree with the
// model. Throughout: no id is handed out while taken, no more requests are
// on the wire than the book allows, nothing is written while a timed-out
// request's place is held, every accepted request ends exactly once, and a
// written request's id stays taken until its answer or its connection's end.
// At the end, after a disconnect, every request has ended, every handle was
// handed back once and every id is free.

#include "ZuFuzzCheck.h"
#include "client/ZuReplyCore.h"
#include "client/ZuRequestBook.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <vector>

namespace {

constexpr short kIds = ZuRequestBook::kIdCount;
// The holder of an id whose answer is being handed over: no request's index,
// however many requests a run makes.
constexpr int kDelivered = std::numeric_limits<int>::max();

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
        Queued,        // waiting; a request by id holds its id
        Wire,          // written, waiting for its answer
        WireCancelled, // written, then cancelled: ended, id taken until the answer or the connection's end
        TimedOut,   // dropped by the timeout: ended, id taken until its late answer
        HandedOver, // answered to its handle: ended, id taken until its signal
        Gone        // ended, id free
    };
    struct Request {
        short nId;
        bool bById;
        qint64 nBytes;
        State nState;
        int nEnds;          // how often it ended: answered, cancelled, dropped or timed out
        qint64 nDeadlineAt; // -1: none
        int nDeadlineMs;
        qint64 nSentAt;
        Handle pHandle;      // null for a request made by id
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
            switch (byte() % 13) {
            case 0:
            case 1:
            case 2:
                request();
                break;
            case 3:
                byte() % 2 == 0 ? cancel() : cancelHandle();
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
                endTimeout();
                break;
            case 9:
                byte() % 2 == 0 ? reconnect() : connect();
                break;
            case 10:
                byte() % 4 == 0 ? disconnect() : limit();
                break;
            case 11:
                byte() % 2 == 0 ? handOver() : void(signalHandedOver());
                break;
            case 12:
                m_bConnected = byte() % 2 == 0 ? false : m_bConnected;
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
            ZU_FUZZ_CHECK(request.nHandleEnds == (request.pHandle ? 1 : 0));
        }
        for (short nId = 0; nId < kIds; ++nId)
            ZU_FUZZ_CHECK(!m_book.isTaken(nId));
    }

private:
    uint8_t byte() { return m_nPos < m_nSize ? m_pData[m_nPos++] : 0; }

    static qint64 lineBytes(int nLength) { return qint64(5 + nLength) * 2; }
    static qint64 highMark(qint64 nMax) { return nMax / 4 * 3; }
    static qint64 lowMark(qint64 nMax) { return nMax / 2; }

    Request &at(int n) { return m_requests[size_t(n)]; }
    const Request &at(int n) const { return m_requests[size_t(n)]; }

    // The request holding each id, -1 for a free one.
    std::vector<int> holders() const
    {
        std::vector<int> table(size_t(kIds), -1);
        for (int n : m_active) {
            const Request &request = at(n);
            if (request.nState != State::Gone && request.nId >= 0) {
                ZU_FUZZ_CHECK(table[size_t(request.nId)] < 0); // one holder per id
                table[size_t(request.nId)] = n;
            }
        }
        if (m_nDelivering >= 0)
            table[size_t(m_nDelivering)] = kDelivered; // the answer being handed over
        return table;
    }
    int holder(short nId) const
    {
        if (nId < 0 || nId >= kIds)
            return -1;
        const int n = holders()[size_t(nId)];
        return n == kDelivered ? -1 : n;
    }
    bool anyIdFree() const
    {
        for (int n : holders()) {
            if (n < 0)
                return true;
        }
        return false;
    }
    std::vector<int> wires() const
    {
        std::vector<int> list;
        for (int n : m_active) {
            if (at(n).nState == State::Wire || at(n).nState == State::WireCancelled)
                list.push_back(n);
        }
        return list;
    }
    int wireOf(short nId) const
    {
        for (int n : wires()) {
            if (at(n).nId == nId)
                return n;
        }
        return -1;
    }
    qint64 bytes() const
    {
        qint64 nBytes = 0;
        for (int n : m_active) {
            if (at(n).nState == State::Queued || at(n).nState == State::Wire)
                nBytes += at(n).nBytes;
        }
        return nBytes;
    }
    int idRequests() const
    {
        int nCount = 0;
        for (int n : m_active) {
            const State nState = at(n).nState;
            nCount += at(n).bById
                    && (nState == State::Queued || nState == State::Wire
                        || nState == State::WireCancelled);
        }
        return nCount;
    }

    void end(int n, State nState)
    {
        Request &request = at(n);
        ++request.nEnds;
        ZU_FUZZ_CHECK(request.nEnds == 1);
        request.nState = nState;
    }
    // A transition gave back pHandle for request n (null: none).
    void tookHandle(int n, const Handle &pHandle)
    {
        Request &request = at(n);
        ZU_FUZZ_CHECK(pHandle == request.pHandle);
        if (pHandle) {
            ++request.nHandleEnds;
            ZU_FUZZ_CHECK(request.nHandleEnds == 1);
        }
    }
    void dequeue(int n) { m_queue.erase(std::find(m_queue.begin(), m_queue.end(), n)); }
    void prune()
    {
        std::vector<int> active;
        for (int n : m_active) {
            if (at(n).nState != State::Gone)
                active.push_back(n);
        }
        m_active.swap(active);
    }

    // What a call's steps said: each line must be the one the model expects
    // to go out next, and no more may go out than have room; then the mark.
    void steps(const ZuRequestBook::Steps &steps)
    {
        int nSent = 0;
        while (m_bConnected && !m_queue.empty() && !m_bTimingOut
               && int(wires().size()) < ZuRequestBook::kMaxInFlight) {
            const int nHead = m_queue.front();
            Request &head = at(nHead);
            if (head.nId < 0 && !anyIdFree())
                break; // a handle's request waits for an id
            ZU_FUZZ_CHECK(nSent < steps.listSend.size());
            const ZuRequestBook::Send &send = steps.listSend.at(nSent++);
            if (head.nId >= 0) {
                ZU_FUZZ_CHECK(send.nRequest == head.nId);
            } else {
                ZU_FUZZ_CHECK(send.nRequest >= 0 && send.nRequest < kIds);
                ZU_FUZZ_CHECK(holder(send.nRequest) < 0 && send.nRequest != m_nDelivering);
                head.nId = send.nRequest;
            }
            ZU_FUZZ_CHECK(send.pHandle == head.pHandle);
            ZU_FUZZ_CHECK(send.strLine.startsWith(QString::asprintf("%04x#", send.nRequest)));
            ZU_FUZZ_CHECK(send.bTimed == (m_book.answerTimeout() > 0 || head.nDeadlineAt >= 0));
            head.nState = State::Wire;
            head.nSentAt = m_nNow;
            m_queue.pop_front();
        }
        ZU_FUZZ_CHECK(nSent == steps.listSend.size());
        marks(steps);
    }
    void marks(const ZuRequestBook::Steps &steps)
    {
        const qint64 nBytes = bytes();
        const qint64 nMax = m_book.maxQueuedBytes();
        std::optional<bool> bExpected;
        if (!m_bBackpressure && nBytes > 0 && nBytes >= highMark(nMax))
            bExpected = true;
        else if (m_bBackpressure && nBytes <= lowMark(nMax))
            bExpected = false;
        ZU_FUZZ_CHECK(steps.bBackpressure == bExpected);
        if (bExpected)
            m_bBackpressure = *bExpected;
        ZU_FUZZ_CHECK(m_book.hasBackpressure() == m_bBackpressure);
    }

    void request()
    {
        const uint8_t nShape = byte();
        const int nLength = nShape % 48;
        const bool bById = !(nShape & 0x80);
        Handle pHandle;
        if (!bById)
            pHandle = std::make_shared<ZuFuzzCore>();
        const uint8_t nDeadline = byte();
        const int nMs = nDeadline & 0x80 ? 1 + (nDeadline & 0x3f) : 0;
        const ZuRequestBook::Added added =
                m_book.add(QString(nLength, QLatin1Char('r')), pHandle, nMs, m_bConnected, m_nNow);
        if (added.nRefusal != ZuRequestBook::Refusal::None) {
            ZU_FUZZ_CHECK(added.nRequest < 0 && added.steps.listSend.isEmpty());
            ZU_FUZZ_CHECK(!pHandle || pHandle.use_count() == 1); // nothing of it is kept
            switch (added.nRefusal) {
            case ZuRequestBook::Refusal::QueueFull:
                ZU_FUZZ_CHECK(bById && idRequests() >= kIds);
                break;
            case ZuRequestBook::Refusal::TooManyBytes:
                ZU_FUZZ_CHECK(bytes() + lineBytes(nLength) > m_book.maxQueuedBytes());
                break;
            case ZuRequestBook::Refusal::NotConnected:
                ZU_FUZZ_CHECK(!m_bConnected && wires().empty() && !m_bTimingOut);
                break;
            case ZuRequestBook::Refusal::NoFreeId:
                ZU_FUZZ_CHECK(bById && !anyIdFree());
                break;
            case ZuRequestBook::Refusal::None:
                break;
            }
            return;
        }
        // Accepted only when no refusal applied.
        ZU_FUZZ_CHECK(!(bById && idRequests() >= kIds));
        ZU_FUZZ_CHECK(bytes() + lineBytes(nLength) <= m_book.maxQueuedBytes());
        ZU_FUZZ_CHECK(m_bConnected || !wires().empty() || m_bTimingOut);
        if (bById) {
            ZU_FUZZ_CHECK(added.nRequest >= 0 && added.nRequest < kIds);
            ZU_FUZZ_CHECK(holder(added.nRequest) < 0 && added.nRequest != m_nDelivering);
        } else {
            ZU_FUZZ_CHECK(added.nRequest == -1);
        }
        m_requests.push_back({added.nRequest, bById, lineBytes(nLength), State::Queued, 0,
                              nMs > 0 ? m_nNow + nMs : -1, nMs, 0, pHandle});
        const int n = int(m_requests.size()) - 1;
        m_active.push_back(n);
        m_queue.push_back(n);
        steps(added.steps);
    }

    // An id that is taken most of the time, any id otherwise.
    short pickId()
    {
        const uint8_t nPick = byte();
        if (!m_active.empty() && nPick % 4 != 0) {
            const short nId = at(m_active[nPick % m_active.size()]).nId;
            if (nId >= 0)
                return nId;
        }
        return short(int(byte()) * 2 + (nPick & 1));
    }

    void cancel()
    {
        const short nId = pickId();
        const int n = holder(nId);
        const bool bDelivering = nId >= 0 && nId == m_nDelivering;
        const ZuRequestBook::Cancelled cancelled = m_book.cancel(nId, m_bConnected, m_nNow);
        if (bDelivering) {
            ZU_FUZZ_CHECK(!cancelled.bDone); // outside a delivery there is none under way
            return;
        }
        if (n < 0) {
            ZU_FUZZ_CHECK(!cancelled.bDone && !cancelled.pHandle);
            steps(cancelled.steps);
            return;
        }
        switch (at(n).nState) {
        case State::Queued:
            ZU_FUZZ_CHECK(cancelled.bDone);
            tookHandle(n, cancelled.pHandle);
            end(n, State::Gone);
            dequeue(n);
            prune();
            break;
        case State::Wire:
            ZU_FUZZ_CHECK(cancelled.bDone);
            tookHandle(n, cancelled.pHandle);
            end(n, State::WireCancelled);
            break;
        default:
            ZU_FUZZ_CHECK(!cancelled.bDone && !cancelled.pHandle);
        }
        steps(cancelled.steps);
    }

    // A handle's own cancel, of any handle made so far or of a stranger.
    void cancelHandle()
    {
        const uint8_t nPick = byte();
        int n = -1;
        for (int nActive : m_active) {
            if (at(nActive).pHandle && nPick % 8 != 0) {
                n = nActive;
                if (nPick % 3 == 0)
                    break;
            }
        }
        const Handle pStranger = std::make_shared<ZuFuzzCore>();
        const ZuReplyCore *pCore = n >= 0 ? at(n).pHandle.get() : pStranger.get();
        const ZuRequestBook::Steps cancelSteps = m_book.cancelHandle(pCore, m_bConnected, m_nNow);
        if (n >= 0) {
            // The handle knows of its own cancel: nothing is handed back.
            switch (at(n).nState) {
            case State::Queued:
                ++at(n).nHandleEnds;
                end(n, State::Gone);
                dequeue(n);
                prune();
                break;
            case State::Wire:
                ++at(n).nHandleEnds;
                end(n, State::WireCancelled);
                break;
            default:
                break;
            }
        }
        steps(cancelSteps);
    }

    void answerRight()
    {
        const std::vector<int> listWire = wires();
        answer(listWire.empty() ? short(-1) : at(listWire[byte() % listWire.size()]).nId);
    }

    void answerLate()
    {
        for (int n : m_active) {
            if (at(n).nState == State::TimedOut) {
                answer(at(n).nId);
                return;
            }
        }
        answer(pickId());
    }

    void answer(short nId)
    {
        const int n = holder(nId);
        const State nState = n >= 0 ? at(n).nState : State::Gone;
        const ZuRequestBook::Answered answered = m_book.answer(nId, m_bConnected, m_nNow);
        if (nState == State::TimedOut) {
            ZU_FUZZ_CHECK(answered.nAnswer == ZuRequestBook::Answer::Unexpected);
            at(n).nState = State::Gone;
            prune();
        } else if (nState == State::WireCancelled) {
            ZU_FUZZ_CHECK(answered.nAnswer == ZuRequestBook::Answer::Cancelled);
            at(n).nState = State::Gone;
            prune();
        } else if (nState == State::Wire) {
            ZU_FUZZ_CHECK(answered.nAnswer == ZuRequestBook::Answer::Deliver);
            at(n).nState = State::Gone;
            m_nDelivering = nId;
            prune();
            steps(answered.steps); // the next request leaves before the hand-over
            deliver(n);
            return;
        } else {
            // Queued, handed over, or nobody's: no request on the wire asked for it.
            ZU_FUZZ_CHECK(answered.nAnswer == ZuRequestBook::Answer::Unexpected);
        }
        steps(answered.steps);
    }

    // The hand-over, with a cancel from another thread before or during it.
    void deliver(int n)
    {
        const short nId = at(n).nId;
        ZU_FUZZ_CHECK(m_book.isTaken(nId) && m_book.delivering() == nId);
        const uint8_t nWhen = byte() % 3;
        if (nWhen == 0) {
            const ZuRequestBook::Cancelled cancelled = m_book.cancel(nId, m_bConnected, m_nNow);
            ZU_FUZZ_CHECK(cancelled.bDone);
            tookHandle(n, cancelled.pHandle);
            steps(cancelled.steps);
        }
        Handle pDelivered;
        const bool bEmit = m_book.beginDelivery(&pDelivered);
        ZU_FUZZ_CHECK(bEmit == (nWhen != 0));
        if (bEmit)
            tookHandle(n, pDelivered);
        else
            ZU_FUZZ_CHECK(!pDelivered);
        if (nWhen == 1) {
            const ZuRequestBook::Cancelled late = m_book.cancel(nId, m_bConnected, m_nNow);
            ZU_FUZZ_CHECK(!late.bDone && !late.pHandle);
        }
        ++at(n).nEnds; // answered, or cancelled before the emission
        ZU_FUZZ_CHECK(at(n).nEnds == 1);
        m_nDelivering = -1;
        steps(m_book.endDelivery(nId, m_bConnected, m_nNow));
    }

    // When a request on the wire expires: its own deadline, else the answer timeout.
    qint64 expiry(int n) const
    {
        if (at(n).nDeadlineAt >= 0)
            return at(n).nDeadlineAt;
        return m_book.answerTimeout() > 0 ? at(n).nSentAt + m_book.answerTimeout() : -1;
    }
    qint64 firstExpiry() const
    {
        qint64 nFirst = -1;
        for (int n : m_active) {
            const State nState = at(n).nState;
            qint64 nAt = -1;
            if (nState == State::Wire || nState == State::WireCancelled)
                nAt = expiry(n);
            else if (nState == State::Queued)
                nAt = at(n).nDeadlineAt;
            if (nAt >= 0 && (nFirst < 0 || nAt < nFirst))
                nFirst = nAt;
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
        ZU_FUZZ_CHECK(m_book.remaining(m_nNow)
                      == (nFirst < 0 ? -1 : qMax<qint64>(0, nFirst - m_nNow)));
        const std::vector<int> listWire = wires();
        const ZuRequestBook::Timeout timeout = m_book.checkTimeout(m_nNow);

        // Queued requests past their deadline are taken off, never written.
        QList<short> listDropped;
        QList<Handle> listHandles;
        std::vector<int> listDroppedRequests;
        for (int n : m_queue) {
            if (at(n).nDeadlineAt >= 0 && at(n).nDeadlineAt <= m_nNow)
                listDroppedRequests.push_back(n);
        }
        // The book drops them in the order of their deadlines, then of arrival.
        std::stable_sort(listDroppedRequests.begin(), listDroppedRequests.end(),
                         [this](int a, int b) { return at(a).nDeadlineAt < at(b).nDeadlineAt; });
        for (int n : listDroppedRequests) {
            if (at(n).pHandle) {
                listHandles.append(at(n).pHandle);
                tookHandle(n, at(n).pHandle);
            } else {
                listDropped.append(at(n).nId);
            }
            end(n, State::Gone);
            dequeue(n);
        }
        ZU_FUZZ_CHECK(timeout.listDroppedHandles == listHandles);
        ZU_FUZZ_CHECK(std::is_permutation(timeout.listDropped.begin(), timeout.listDropped.end(),
                                          listDropped.begin(), listDropped.end()));

        int nExpired = 0;
        for (int n : listWire) {
            const qint64 nAt = expiry(n);
            if (nAt < 0 || m_nNow < nAt)
                continue;
            ZU_FUZZ_CHECK(nExpired < timeout.listExpired.size());
            const ZuRequestBook::Expired &expired = timeout.listExpired.at(nExpired++);
            ZU_FUZZ_CHECK(expired.nRequest == at(n).nId);
            ZU_FUZZ_CHECK(expired.nTimeout
                          == (at(n).nDeadlineAt >= 0 ? at(n).nDeadlineMs : m_book.answerTimeout()));
            const bool bCancelled = at(n).nState == State::WireCancelled;
            ZU_FUZZ_CHECK(expired.bReport == !bCancelled);
            if (bCancelled) {
                ZU_FUZZ_CHECK(!expired.pHandle); // went with the cancel
                at(n).nState = State::TimedOut;
            } else {
                tookHandle(n, expired.pHandle);
                end(n, State::TimedOut);
            }
            m_bTimingOut = true;
        }
        ZU_FUZZ_CHECK(nExpired == timeout.listExpired.size());
        prune();
        const qint64 nLater = firstExpiry();
        ZU_FUZZ_CHECK(timeout.nWait == (nLater < 0 ? -1 : qMax<qint64>(0, nLater - m_nNow)));
        ZU_FUZZ_CHECK(timeout.steps.listSend.isEmpty()); // nothing before the host has heard
        marks(timeout.steps);
    }

    void endTimeout()
    {
        const ZuRequestBook::Steps endSteps = m_book.endTimeout(m_bConnected, m_nNow);
        m_bTimingOut = false;
        steps(endSteps);
    }

    // The answer to a handle's request on the wire goes straight to it, with
    // or without a signal to wait for; anything else is refused.
    void handOver()
    {
        const std::vector<int> listWire = wires();
        const short nId = byte() % 8 == 0 || listWire.empty()
                ? pickId()
                : at(listWire[byte() % listWire.size()]).nId;
        const bool bAwait = byte() % 2 == 0;
        const int n = wireOf(nId);
        const ZuRequestBook::HandedOver handed = m_book.handOver(nId, bAwait, m_bConnected, m_nNow);
        const bool bExpected = n >= 0 && at(n).nState == State::Wire && at(n).pHandle;
        ZU_FUZZ_CHECK(handed.bTaken == bExpected);
        if (!handed.bTaken) {
            ZU_FUZZ_CHECK(!handed.pHandle && handed.steps.listSend.isEmpty());
            marks(handed.steps);
            return;
        }
        tookHandle(n, handed.pHandle);
        end(n, bAwait ? State::HandedOver : State::Gone);
        prune();
        steps(handed.steps);
        ZU_FUZZ_CHECK(!m_book.cancel(nId, m_bConnected, m_nNow).bDone);
    }

    // The owner emits the signal of the oldest handed-over answer.
    bool signalHandedOver()
    {
        for (int n : m_active) {
            if (at(n).nState == State::HandedOver) {
                at(n).nState = State::Gone;
                const short nId = at(n).nId;
                prune();
                steps(m_book.endHandOver(nId, m_bConnected, m_nNow));
                return true;
            }
        }
        return false;
    }

    // connectToHost: the requests on the wire go to the queue's front, in
    // their order; the new connection is not up until connect().
    void reconnect()
    {
        m_book.reconnect();
        m_bConnected = false;
        m_bTimingOut = false;
        std::vector<int> listAgain;
        for (int n : wires()) {
            if (at(n).nState == State::Wire)
                listAgain.push_back(n);
        }
        for (auto it = listAgain.rbegin(); it != listAgain.rend(); ++it) {
            at(*it).nState = State::Queued;
            m_queue.push_front(*it);
        }
        for (int n : m_active) {
            const State nState = at(n).nState;
            if (nState == State::WireCancelled || nState == State::TimedOut
                || nState == State::HandedOver)
                at(n).nState = State::Gone;
        }
        prune();
    }

    void connect()
    {
        m_bConnected = true;
        steps(m_book.connected(m_nNow));
    }

    void disconnect()
    {
        ZuRequestBook::Steps disconnectSteps;
        const QList<Handle> listHandles = m_book.disconnected(&disconnectSteps);
        m_bConnected = false;
        m_bTimingOut = false;
        // The handles of the pending requests: those on the wire, then the queue's.
        QList<Handle> listExpected;
        for (int n : wires()) {
            if (at(n).nState == State::Wire && at(n).pHandle) {
                listExpected.append(at(n).pHandle);
                tookHandle(n, at(n).pHandle);
            }
        }
        for (int n : m_queue) {
            if (at(n).pHandle) {
                listExpected.append(at(n).pHandle);
                tookHandle(n, at(n).pHandle);
            }
        }
        ZU_FUZZ_CHECK(listHandles == listExpected);
        for (int n : m_active) {
            Request &request = at(n);
            if (request.nState == State::Queued || request.nState == State::Wire)
                end(n, State::Gone);
            // A handed-over answer keeps its id until its signal.
            if (request.nState != State::HandedOver)
                request.nState = State::Gone;
        }
        m_queue.clear();
        prune();
        marks(disconnectSteps);
    }

    void limit()
    {
        static const qint64 kLimits[] = {ZuRequestBook::kDefaultMaxQueuedBytes, 400, 120, 0};
        marks(m_book.setMaxQueuedBytes(kLimits[byte() % 4]));
    }

    void check() const
    {
        const std::vector<int> table = holders();
        for (short nId = 0; nId < kIds; ++nId)
            ZU_FUZZ_CHECK(m_book.isTaken(nId) == (table[size_t(nId)] >= 0));
        const std::vector<int> listWire = wires();
        ZU_FUZZ_CHECK(int(listWire.size()) <= ZuRequestBook::kMaxInFlight);
        ZU_FUZZ_CHECK(m_book.wire() == (listWire.empty() ? -1 : at(listWire.front()).nId));
        QList<short> listQueue;
        int nHandles = 0;
        for (int n : m_queue) {
            ZU_FUZZ_CHECK(at(n).nState == State::Queued);
            listQueue.append(at(n).nId);
            nHandles += at(n).pHandle ? 1 : 0;
        }
        for (int n : listWire) {
            const bool bWaits = at(n).nState == State::Wire && at(n).pHandle;
            ZU_FUZZ_CHECK(m_book.hasHandle(at(n).nId) == bWaits);
            nHandles += bWaits ? 1 : 0;
        }
        ZU_FUZZ_CHECK(m_book.queue() == listQueue);
        ZU_FUZZ_CHECK(m_book.queuedCount() == int(m_queue.size()));
        ZU_FUZZ_CHECK(m_book.handleCount() == nHandles);
        ZU_FUZZ_CHECK(m_book.queuedBytes() == bytes());
        for (int n : m_active) {
            ZU_FUZZ_CHECK(m_book.isTimedOut(at(n).nId) == (at(n).nState == State::TimedOut));
            ZU_FUZZ_CHECK(m_book.isHandedOver(at(n).nId) == (at(n).nState == State::HandedOver));
        }
        ZU_FUZZ_CHECK(m_book.delivering() == -1);
        ZU_FUZZ_CHECK(m_book.hasBackpressure() == m_bBackpressure);
    }

    const uint8_t *m_pData;
    size_t m_nSize;
    size_t m_nPos = 0;
    unsigned m_nSteps = 0;
    ZuRequestBook m_book;
    std::vector<Request> m_requests; // every request the book accepted, in order
    std::vector<int> m_active;       // those not gone
    std::deque<int> m_queue;         // the queued ones, in the order they go out
    short m_nDelivering = -1;
    bool m_bConnected = true;
    bool m_bTimingOut = false; // checkTimeout dropped a request, endTimeout has not come
    bool m_bBackpressure = false;
    qint64 m_nNow = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    Model(pData, nSize).run();
    return 0;
}
