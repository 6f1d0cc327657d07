// SPDX-License-Identifier: MIT
#include "ZuRequestBook.h"

#include <QtCore/QLatin1String>

#include <algorithm>

namespace {

short nextId(short nId)
{
    return nId >= ZuRequestBook::kIdCount - 1 ? 0 : static_cast<short>(nId + 1);
}

bool isValidId(short nId)
{
    return nId >= 0 && nId < ZuRequestBook::kIdCount;
}

// What a request's line holds in memory: "%04x#" and the text, in UTF-16.
qint64 lineBytes(const QString &strData)
{
    return qint64(5 + strData.size()) * qint64(sizeof(QChar));
}

// "%04x#" followed by the text, without a formatting pass per request.
QString wireText(short nRequest, const QString &strData)
{
    static const char kHex[] = "0123456789abcdef";
    const char szPrefix[] = {'0', kHex[(nRequest >> 8) & 0xf], kHex[(nRequest >> 4) & 0xf],
                             kHex[nRequest & 0xf], '#'};
    QString strText;
    strText.reserve(int(sizeof szPrefix) + strData.size());
    strText.append(QLatin1String(szPrefix, int(sizeof szPrefix)));
    strText.append(strData);
    return strText;
}

} // namespace

ZuRequestBook::ZuRequestBook() = default;

short ZuRequestBook::takeFreeId()
{
    // One full pass at most: every id may be marked.
    for (int nTried = 0; nTried < kIdCount; ++nTried) {
        m_nId = nextId(m_nId);
        if (!m_bUsed[m_nId]) {
            m_bUsed[m_nId] = true;
            return m_nId;
        }
    }
    return -1;
}

ZuRequestBook::Added ZuRequestBook::add(const QString &strData, Handle pHandle, int nDeadlineMs,
                                        bool bConnected, qint64 nNow)
{
    Added added;
    const auto refuse = [&added](Refusal nRefusal) {
        added.nRefusal = nRefusal;
        return added;
    };
    const bool bById = !pHandle;
    if (bById && m_nIdRequests >= kIdCount)
        return refuse(Refusal::QueueFull);
    const qint64 nBytes = lineBytes(strData);
    if (m_nQueuedBytes + nBytes > m_nMaxQueuedBytes)
        return refuse(Refusal::TooManyBytes);
    // Nothing outstanding would take it once a connection comes, so the
    // caller learns now that it went nowhere.
    if (!bConnected && m_listWire.isEmpty() && m_nTimingOut == 0)
        return refuse(Refusal::NotConnected);

    Entry entry;
    entry.bById = bById;
    entry.nBytes = nBytes;
    if (bById) {
        entry.nRequest = takeFreeId();
        if (entry.nRequest < 0)
            return refuse(Refusal::NoFreeId);
        entry.strData = wireText(entry.nRequest, strData);
        ++m_nIdRequests;
    } else {
        entry.strData = strData;
        entry.pHandle = std::move(pHandle);
    }
    const qint64 nSerial = ++m_nSerial;
    if (nDeadlineMs > 0) {
        entry.nDeadlineAt = nNow + nDeadlineMs;
        entry.nDeadlineMs = nDeadlineMs;
        m_setDeadlines.insert({entry.nDeadlineAt, nSerial});
        added.steps.bArmTimer = true;
    }
    if (bById)
        m_hashQueuedIds.insert(entry.nRequest, nSerial);
    else
        m_hashQueuedHandles.insert(entry.pHandle.get(), nSerial);
    added.nRequest = entry.nRequest;
    m_nQueuedBytes += nBytes;
    m_mapQueue.emplace(nSerial, std::move(entry));

    const bool bArm = added.steps.bArmTimer;
    added.steps = pump(bConnected, nNow);
    added.steps.bArmTimer |= bArm;
    return added;
}

ZuRequestBook::Steps ZuRequestBook::connected(qint64 nNow)
{
    return pump(true, nNow);
}

ZuRequestBook::Steps ZuRequestBook::pump(bool bConnected, qint64 nNow)
{
    Steps steps;
    while (bConnected && !m_mapQueue.empty() && m_listWire.size() + m_nTimingOut < kMaxInFlight) {
        const auto it = m_mapQueue.begin();
        Entry &head = it->second;
        if (head.nRequest < 0) {
            // A handle's request takes its id now; with none free it waits
            // until a late answer or a delivery frees one.
            head.nRequest = takeFreeId();
            if (head.nRequest < 0)
                break;
            head.strData = wireText(head.nRequest, head.strData);
        }
        Wire wire;
        wire.entry = takeQueued(it);
        wire.nSentAt = nNow;
        const bool bTimed = m_nAnswerTimeout > 0 || wire.entry.nDeadlineAt >= 0;
        steps.listSend.append(
                Send{wire.entry.nRequest, wire.entry.strData, bTimed, wire.entry.pHandle});
        steps.bArmTimer |= bTimed;
        m_listWire.append(std::move(wire));
    }
    return marks(std::move(steps));
}

ZuRequestBook::Steps ZuRequestBook::marks(Steps steps)
{
    if (!m_bBackpressure && m_nQueuedBytes > 0 && m_nQueuedBytes >= highMark(m_nMaxQueuedBytes)) {
        m_bBackpressure = true;
        steps.bBackpressure = true;
    } else if (m_bBackpressure && m_nQueuedBytes <= lowMark(m_nMaxQueuedBytes)) {
        m_bBackpressure = false;
        steps.bBackpressure = false;
    }
    return steps;
}

qint64 ZuRequestBook::highMark(qint64 nMaxQueuedBytes)
{
    return nMaxQueuedBytes / 4 * 3;
}

qint64 ZuRequestBook::lowMark(qint64 nMaxQueuedBytes)
{
    return nMaxQueuedBytes / 2;
}

bool ZuRequestBook::hasBackpressure() const
{
    return m_bBackpressure;
}

ZuRequestBook::Entry ZuRequestBook::takeQueued(std::map<qint64, Entry>::iterator it)
{
    Entry entry = std::move(it->second);
    if (entry.nRequest >= 0)
        m_hashQueuedIds.remove(entry.nRequest);
    if (entry.pHandle)
        m_hashQueuedHandles.remove(entry.pHandle.get());
    if (entry.nDeadlineAt >= 0)
        m_setDeadlines.erase({entry.nDeadlineAt, it->first});
    m_mapQueue.erase(it);
    return entry;
}

void ZuRequestBook::eraseQueued(std::map<qint64, Entry>::iterator it)
{
    const Entry entry = takeQueued(it);
    m_nQueuedBytes -= entry.nBytes;
    if (entry.bById)
        --m_nIdRequests;
    // Never written, so nothing can answer it: its id is free at once.
    if (entry.nRequest >= 0)
        m_bUsed[entry.nRequest] = false;
}

ZuRequestBook::Wire ZuRequestBook::takeWire(int nIndex)
{
    Wire wire = m_listWire.takeAt(nIndex);
    m_nQueuedBytes -= wire.entry.nBytes;
    wire.entry.nBytes = 0;
    if (wire.entry.bById)
        --m_nIdRequests;
    return wire;
}

void ZuRequestBook::requeueFront(Entry entry)
{
    const qint64 nSerial = m_mapQueue.empty() ? 0 : m_mapQueue.begin()->first - 1;
    if (entry.nRequest >= 0)
        m_hashQueuedIds.insert(entry.nRequest, nSerial);
    if (entry.pHandle)
        m_hashQueuedHandles.insert(entry.pHandle.get(), nSerial);
    if (entry.nDeadlineAt >= 0)
        m_setDeadlines.insert({entry.nDeadlineAt, nSerial});
    if (entry.bById)
        ++m_nIdRequests;
    m_nQueuedBytes += entry.nBytes;
    m_mapQueue.emplace(nSerial, std::move(entry));
}

int ZuRequestBook::wireIndex(short nRequest) const
{
    for (int nIndex = 0; nIndex < m_listWire.size(); ++nIndex) {
        if (m_listWire.at(nIndex).entry.nRequest == nRequest)
            return nIndex;
    }
    return -1;
}

ZuRequestBook::Cancelled ZuRequestBook::cancel(short nRequest, bool bConnected, qint64 nNow)
{
    Cancelled cancelled;
    if (nRequest >= 0 && nRequest == m_nDelivering) {
        // Its answer is on its way to the host: stopped before the emission;
        // once the emission is under way the caller cannot wait for it.
        if (m_bEmitting || m_bDeliveryCancelled)
            return cancelled;
        m_bDeliveryCancelled = true;
        cancelled.bDone = true;
        cancelled.pHandle = std::move(m_pDelivering);
        return cancelled;
    }
    const int nIndex = wireIndex(nRequest);
    if (nIndex >= 0) {
        Wire &wire = m_listWire[nIndex];
        if (wire.bCancelled)
            return cancelled;
        // Its id stays taken until the answer is in; its text is not needed again.
        wire.bCancelled = true;
        m_nQueuedBytes -= wire.entry.nBytes;
        wire.entry.nBytes = 0;
        wire.entry.strData.clear();
        cancelled.bDone = true;
        cancelled.pHandle = std::move(wire.entry.pHandle);
        cancelled.steps = marks(Steps());
        return cancelled;
    }
    const auto itId = m_hashQueuedIds.constFind(nRequest);
    if (nRequest < 0 || itId == m_hashQueuedIds.constEnd())
        return cancelled;
    const auto it = m_mapQueue.find(itId.value());
    cancelled.bDone = true;
    cancelled.pHandle = it->second.pHandle;
    eraseQueued(it);
    // Its id may be the one a handle's request at the head waits for.
    cancelled.steps = pump(bConnected, nNow);
    return cancelled;
}

ZuRequestBook::Steps ZuRequestBook::cancelHandle(const ZuReplyCore *pCore, bool bConnected,
                                                 qint64 nNow)
{
    const auto itQueued = m_hashQueuedHandles.constFind(pCore);
    if (itQueued != m_hashQueuedHandles.constEnd()) {
        eraseQueued(m_mapQueue.find(itQueued.value()));
        return pump(bConnected, nNow);
    }
    for (const Wire &wire : qAsConst(m_listWire)) {
        if (wire.entry.pHandle.get() == pCore)
            return cancel(wire.entry.nRequest, bConnected, nNow).steps;
    }
    if (m_pDelivering && m_pDelivering.get() == pCore)
        return cancel(m_nDelivering, bConnected, nNow).steps;
    return Steps();
}

ZuRequestBook::Answered ZuRequestBook::answer(short nRequest, bool bConnected, qint64 nNow)
{
    Answered answered;
    // A timed-out request's late answer frees its id and completes nothing.
    if (isValidId(nRequest) && m_setTimedOut.remove(nRequest)) {
        m_bUsed[nRequest] = false;
        answered.steps = pump(bConnected, nNow);
        return answered;
    }
    // No request on the wire asked for it (a stray frame, a second answer):
    // completing anything here would answer the wrong request.
    const int nIndex = wireIndex(nRequest);
    if (nIndex < 0)
        return answered;

    Wire wire = takeWire(nIndex);
    if (wire.bCancelled) {
        m_bUsed[nRequest] = false;
        answered.nAnswer = Answer::Cancelled;
    } else {
        // Its id stays taken while it is handed over, so that neither a new
        // request nor a cancel of another can be confused with it.
        m_nDelivering = nRequest;
        m_pDelivering = std::move(wire.entry.pHandle);
        m_bDeliveryCancelled = false;
        answered.nAnswer = Answer::Deliver;
    }
    answered.steps = pump(bConnected, nNow);
    return answered;
}

bool ZuRequestBook::beginDelivery(Handle *pHandle)
{
    m_bEmitting = !m_bDeliveryCancelled;
    Handle pTaken = std::move(m_pDelivering);
    if (m_bEmitting && pHandle)
        *pHandle = std::move(pTaken);
    return m_bEmitting;
}

ZuRequestBook::Steps ZuRequestBook::endDelivery(short nRequest, bool bConnected, qint64 nNow)
{
    m_bEmitting = false;
    m_nDelivering = -1;
    m_bDeliveryCancelled = false;
    m_pDelivering.reset();
    if (isValidId(nRequest))
        m_bUsed[nRequest] = false;
    return pump(bConnected, nNow);
}

ZuRequestBook::HandedOver ZuRequestBook::handOver(short nRequest, bool bAwaitSignal,
                                                  bool bConnected, qint64 nNow)
{
    HandedOver handed;
    const int nIndex = wireIndex(nRequest);
    if (nIndex < 0 || m_listWire.at(nIndex).bCancelled || !m_listWire.at(nIndex).entry.pHandle)
        return handed;
    Wire wire = takeWire(nIndex);
    handed.bTaken = true;
    handed.pHandle = std::move(wire.entry.pHandle);
    if (bAwaitSignal)
        m_setHandedOver.insert(nRequest);
    else
        m_bUsed[nRequest] = false;
    handed.steps = pump(bConnected, nNow);
    return handed;
}

ZuRequestBook::Steps ZuRequestBook::endHandOver(short nRequest, bool bConnected, qint64 nNow)
{
    if (m_setHandedOver.remove(nRequest))
        m_bUsed[nRequest] = false;
    return pump(bConnected, nNow);
}

void ZuRequestBook::reconnect()
{
    // An answer on the old connection cannot arrive on the new one, so the
    // requests on the wire go out again, first, once the new handshake
    // completes; a cancelled or timed-out one has nothing left to wait for.
    while (!m_listWire.isEmpty()) {
        const bool bCancelled = m_listWire.last().bCancelled;
        const qint64 nBytes = m_listWire.last().entry.nBytes;
        Wire wire = takeWire(m_listWire.size() - 1);
        if (bCancelled) {
            m_bUsed[wire.entry.nRequest] = false;
            continue;
        }
        wire.entry.nBytes = nBytes;
        requeueFront(std::move(wire.entry));
    }
    m_nTimingOut = 0;
    for (short nLate : qAsConst(m_setTimedOut))
        m_bUsed[nLate] = false;
    m_setTimedOut.clear();
    // The old connection's signals for handed-over answers are never emitted.
    for (short nHanded : qAsConst(m_setHandedOver))
        m_bUsed[nHanded] = false;
    m_setHandedOver.clear();
}

QList<ZuRequestBook::Handle> ZuRequestBook::disconnected(Steps *pSteps)
{
    QList<Handle> listHandles = takeHandles();
    m_listWire.clear();
    m_nTimingOut = 0;
    m_nId = -1;
    std::fill(std::begin(m_bUsed), std::end(m_bUsed), false);
    // An answer still being handed over (a slot's nested event loop can see
    // the disconnect) keeps its id until endDelivery, so that no new request
    // shares it.
    if (m_nDelivering >= 0)
        m_bUsed[m_nDelivering] = true;
    // So does an answer handed to its handle, until its signal is emitted,
    // which comes before the disconnect's.
    for (short nHanded : qAsConst(m_setHandedOver))
        m_bUsed[nHanded] = true;
    m_mapQueue.clear();
    m_hashQueuedIds.clear();
    m_hashQueuedHandles.clear();
    m_setDeadlines.clear();
    m_nIdRequests = 0;
    m_nQueuedBytes = 0;
    m_setTimedOut.clear();
    const Steps steps = marks(Steps());
    if (pSteps)
        *pSteps = steps;
    return listHandles;
}

QList<ZuRequestBook::Handle> ZuRequestBook::takeHandles()
{
    // In the order of the requests: the one being delivered, those on the
    // wire, then the queue's.
    QList<Handle> listHandles;
    if (m_pDelivering)
        listHandles.append(std::move(m_pDelivering));
    for (Wire &wire : m_listWire) {
        if (wire.entry.pHandle)
            listHandles.append(std::move(wire.entry.pHandle));
    }
    for (auto &queued : m_mapQueue) {
        if (queued.second.pHandle)
            listHandles.append(std::move(queued.second.pHandle));
    }
    m_hashQueuedHandles.clear();
    return listHandles;
}

qint64 ZuRequestBook::expiry(const Wire &wire) const
{
    if (wire.entry.nDeadlineAt >= 0)
        return wire.entry.nDeadlineAt;
    return m_nAnswerTimeout > 0 ? wire.nSentAt + m_nAnswerTimeout : -1;
}

qint64 ZuRequestBook::remaining(qint64 nNow) const
{
    qint64 nFirst = -1;
    for (const Wire &wire : m_listWire) {
        const qint64 nAt = expiry(wire);
        if (nAt >= 0 && (nFirst < 0 || nAt < nFirst))
            nFirst = nAt;
    }
    if (!m_setDeadlines.empty() && (nFirst < 0 || m_setDeadlines.begin()->first < nFirst))
        nFirst = m_setDeadlines.begin()->first;
    return nFirst < 0 ? -1 : qMax<qint64>(0, nFirst - nNow);
}

ZuRequestBook::Timeout ZuRequestBook::checkTimeout(qint64 nNow)
{
    Timeout timeout;
    while (!m_setDeadlines.empty() && m_setDeadlines.begin()->first <= nNow) {
        const auto it = m_mapQueue.find(m_setDeadlines.begin()->second);
        if (it->second.pHandle)
            timeout.listDroppedHandles.append(it->second.pHandle);
        else
            timeout.listDropped.append(it->second.nRequest);
        eraseQueued(it);
    }

    for (int nIndex = 0; nIndex < m_listWire.size();) {
        const qint64 nAt = expiry(m_listWire.at(nIndex));
        if (nAt < 0 || nNow < nAt) {
            ++nIndex;
            continue;
        }
        Wire wire = takeWire(nIndex);
        Expired expired;
        expired.nRequest = wire.entry.nRequest;
        // A cancelled request has nobody waiting for news of it.
        expired.bReport = !wire.bCancelled;
        expired.nTimeout = wire.entry.nDeadlineAt >= 0 ? wire.entry.nDeadlineMs : m_nAnswerTimeout;
        expired.pHandle = std::move(wire.entry.pHandle);
        // Its id stays taken until the late answer comes, which would otherwise
        // complete whichever request took the id next.
        m_setTimedOut.insert(expired.nRequest);
        ++m_nTimingOut;
        timeout.listExpired.append(std::move(expired));
    }
    timeout.nWait = remaining(nNow);
    timeout.steps = marks(Steps());
    return timeout;
}

ZuRequestBook::Steps ZuRequestBook::endTimeout(bool bConnected, qint64 nNow)
{
    m_nTimingOut = 0;
    Steps steps = pump(bConnected, nNow);
    // Queued deadlines still run whether or not the next request is timed.
    steps.bArmTimer = true;
    return steps;
}

void ZuRequestBook::setAnswerTimeout(int msecs)
{
    m_nAnswerTimeout = qMax(0, msecs);
}

int ZuRequestBook::answerTimeout() const
{
    return m_nAnswerTimeout;
}

ZuRequestBook::Steps ZuRequestBook::setMaxQueuedBytes(qint64 nBytes)
{
    m_nMaxQueuedBytes = qMax<qint64>(0, nBytes);
    return marks(Steps());
}

qint64 ZuRequestBook::maxQueuedBytes() const
{
    return m_nMaxQueuedBytes;
}

bool ZuRequestBook::isTaken(short nRequest) const
{
    return isValidId(nRequest) && m_bUsed[nRequest];
}

QList<short> ZuRequestBook::queue() const
{
    QList<short> listIds;
    for (const auto &queued : m_mapQueue)
        listIds.append(queued.second.nRequest);
    return listIds;
}

int ZuRequestBook::queuedCount() const
{
    return int(m_mapQueue.size());
}

qint64 ZuRequestBook::queuedBytes() const
{
    return m_nQueuedBytes;
}

short ZuRequestBook::wire() const
{
    return m_listWire.isEmpty() ? short(-1) : m_listWire.first().entry.nRequest;
}

bool ZuRequestBook::isTimedOut(short nRequest) const
{
    return m_setTimedOut.contains(nRequest);
}

short ZuRequestBook::delivering() const
{
    return m_nDelivering;
}

bool ZuRequestBook::isHandedOver(short nRequest) const
{
    return m_setHandedOver.contains(nRequest);
}

bool ZuRequestBook::hasHandle(short nRequest) const
{
    const int nIndex = wireIndex(nRequest);
    return nIndex >= 0 && m_listWire.at(nIndex).entry.pHandle;
}

int ZuRequestBook::handleCount() const
{
    int nCount = m_hashQueuedHandles.size() + (m_pDelivering ? 1 : 0);
    for (const Wire &wire : m_listWire)
        nCount += wire.entry.pHandle ? 1 : 0;
    return nCount;
}
