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

// What a queued text holds in memory.
qint64 textBytes(const QString &strText)
{
    return qint64(strText.size()) * qint64(sizeof(QChar));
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

ZuRequestBook::ZuRequestBook()
{
    std::fill(std::begin(m_nDeadlineAt), std::end(m_nDeadlineAt), qint64(-1));
}

short ZuRequestBook::add(const QString &strData, Refusal *pRefusal, Handle pHandle)
{
    const auto refuse = [pRefusal](Refusal nRefusal) -> short {
        if (pRefusal)
            *pRefusal = nRefusal;
        return -1;
    };
    if (m_listQueue.size() >= kIdCount)
        return refuse(Refusal::QueueFull);
    const QString strWire = wireText(0, strData);
    if (m_nQueuedBytes + textBytes(strWire) > m_nMaxQueuedBytes)
        return refuse(Refusal::TooManyBytes);

    // One full pass at most: every id may be marked while the queue holds fewer.
    m_nId = nextId(m_nId);
    int nTried = 1;
    while (m_bUsed[m_nId]) {
        if (nTried == kIdCount)
            return refuse(Refusal::NoFreeId);
        m_nId = nextId(m_nId);
        ++nTried;
    }

    const short nRequest = m_nId;
    m_bUsed[nRequest] = true;
    m_listQueue.append(nRequest);
    m_mapRequest.insert(nRequest, wireText(nRequest, strData));
    m_nQueuedBytes += textBytes(strWire);
    if (pHandle)
        m_hashHandles.insert(nRequest, std::move(pHandle));
    if (pRefusal)
        *pRefusal = Refusal::None;
    return nRequest;
}

void ZuRequestBook::setDeadline(short nRequest, qint64 nNow, int nMs)
{
    if (nMs <= 0 || !m_mapRequest.contains(nRequest))
        return;
    if (m_nDeadlineAt[nRequest] < 0)
        ++m_nQueuedDeadlines;
    m_nDeadlineAt[nRequest] = nNow + nMs;
    m_nDeadlineMs[nRequest] = nMs;
}

std::optional<ZuRequestBook::Send> ZuRequestBook::next(bool bConnected, qint64 nNow)
{
    if (m_bBusy || m_listQueue.isEmpty() || !bConnected)
        return std::nullopt;
    const short nRequest = m_listQueue.first();
    m_bBusy = true;
    m_nWire = nRequest;
    m_bWireCancelled = false;
    m_nSentAt = nNow;
    m_nWireDeadlineAt = m_nDeadlineAt[nRequest];
    m_nWireDeadlineMs = m_nDeadlineMs[nRequest];
    return Send{nRequest, m_mapRequest.value(nRequest),
                m_nAnswerTimeout > 0 || m_nWireDeadlineAt >= 0};
}

bool ZuRequestBook::settle(short nRequest, bool bConnected)
{
    if (m_bBusy)
        return true;
    // Nothing outstanding: either no connected socket took the request, or it
    // was handed over and its answer has already been handled.
    const int nIndex = m_listQueue.indexOf(nRequest);
    if (nIndex < 0)
        return true;
    // Connected but not busy: an answer has just been taken and its handler's
    // dispatcher, or the handshake's, is about to send the queue's head.
    if (bConnected)
        return true;
    m_listQueue.removeAt(nIndex);
    m_bUsed[nRequest] = false;
    forgetText(nRequest);
    takeHandle(nRequest, nullptr);
    return false;
}

bool ZuRequestBook::cancel(short nRequest, Handle *pHandle)
{
    if (nRequest >= 0 && nRequest == m_nDelivering) {
        // Its answer is on its way to the host: stopped before the emission;
        // once the emission is under way the caller cannot wait for it.
        if (m_bEmitting || m_bDeliveryCancelled)
            return false;
        m_bDeliveryCancelled = true;
        takeHandle(nRequest, pHandle);
        return true;
    }
    const bool bOnWire = m_bBusy && nRequest == m_nWire;
    if (bOnWire) {
        if (m_bWireCancelled)
            return false;
        m_bWireCancelled = true; // its id stays taken until the answer is in
        m_listQueue.removeOne(nRequest);
    } else if (!m_listQueue.removeOne(nRequest)) {
        return false;
    } else {
        m_bUsed[nRequest] = false;
    }
    forgetText(nRequest);
    takeHandle(nRequest, pHandle);
    return true;
}

void ZuRequestBook::cancelHandle(short nRequest, const ZuReplyCore *pCore)
{
    const auto it = m_hashHandles.constFind(nRequest);
    if (it != m_hashHandles.constEnd() && it.value().get() == pCore)
        cancel(nRequest);
}

ZuRequestBook::Answer ZuRequestBook::answer(short nRequest)
{
    // A timed-out request's late answer frees its id and completes nothing.
    const bool bLate = isValidId(nRequest) && m_setTimedOut.remove(nRequest);
    if (bLate)
        m_bUsed[nRequest] = false;
    // Not the answer the connection is waiting for: resending or completing
    // anything here would answer the wrong request.
    if (bLate || (m_bBusy && nRequest != m_nWire))
        return Answer::Unexpected;

    // An answer of a replaced connection may arrive while nothing is outstanding;
    // if its request is still queued it completes it, or the queue would later
    // send that request's freed, empty text.
    const int nIndex = m_listQueue.indexOf(nRequest);
    if (!m_bBusy && nIndex < 0) {
        if (isValidId(nRequest) && nRequest != m_nDelivering && !m_setHandedOver.contains(nRequest))
            m_bUsed[nRequest] = false;
        forgetText(nRequest);
        return Answer::Stale;
    }

    const bool bCancelled = m_bBusy && m_bWireCancelled;
    clearWire();
    forgetText(nRequest);
    if (bCancelled || nIndex < 0) {
        if (isValidId(nRequest))
            m_bUsed[nRequest] = false;
        return Answer::Cancelled;
    }
    m_listQueue.removeAt(nIndex);
    // Its id stays taken while it is handed over, so that neither a new
    // request nor a cancel of another can be confused with it.
    m_nDelivering = nRequest;
    m_bDeliveryCancelled = false;
    return Answer::Deliver;
}

bool ZuRequestBook::beginDelivery(Handle *pHandle)
{
    m_bEmitting = !m_bDeliveryCancelled;
    if (m_bEmitting)
        takeHandle(m_nDelivering, pHandle);
    return m_bEmitting;
}

void ZuRequestBook::endDelivery(short nRequest)
{
    m_bEmitting = false;
    m_nDelivering = -1;
    m_bDeliveryCancelled = false;
    m_bUsed[nRequest] = false;
}

bool ZuRequestBook::handOver(short nRequest, bool bAwaitSignal, Handle *pHandle)
{
    if (!m_bBusy || nRequest != m_nWire || m_bWireCancelled)
        return false;
    clearWire();
    forgetText(nRequest);
    takeHandle(nRequest, pHandle);
    m_listQueue.removeOne(nRequest);
    if (bAwaitSignal)
        m_setHandedOver.insert(nRequest);
    else
        m_bUsed[nRequest] = false;
    return true;
}

void ZuRequestBook::endHandOver(short nRequest)
{
    if (m_setHandedOver.remove(nRequest))
        m_bUsed[nRequest] = false;
}

void ZuRequestBook::reconnect()
{
    // The outstanding request's answer cannot arrive on the new connection, so
    // the queue's head goes out again once the new handshake completes; a
    // cancelled or timed-out request on the old connection has nothing left to
    // wait for.
    if (m_bBusy && m_bWireCancelled)
        m_bUsed[m_nWire] = false;
    clearWire();
    for (short nLate : qAsConst(m_setTimedOut))
        m_bUsed[nLate] = false;
    m_setTimedOut.clear();
    // The old connection's signals for handed-over answers are never emitted.
    for (short nHanded : qAsConst(m_setHandedOver))
        m_bUsed[nHanded] = false;
    m_setHandedOver.clear();
}

QList<ZuRequestBook::Handle> ZuRequestBook::disconnected()
{
    clearWire();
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
    m_listQueue.clear();
    m_mapRequest.clear();
    std::fill(std::begin(m_nDeadlineAt), std::end(m_nDeadlineAt), qint64(-1));
    m_nQueuedDeadlines = 0;
    m_nQueuedBytes = 0;
    m_setTimedOut.clear();
    return takeHandles();
}

QList<ZuRequestBook::Handle> ZuRequestBook::takeHandles()
{
    // In id order rather than the hash's, so that the order does not vary from run to run.
    QList<short> listIds = m_hashHandles.keys();
    std::sort(listIds.begin(), listIds.end());
    QList<Handle> listHandles;
    listHandles.reserve(listIds.size());
    for (short nRequest : qAsConst(listIds))
        listHandles.append(m_hashHandles.value(nRequest));
    m_hashHandles.clear();
    return listHandles;
}

qint64 ZuRequestBook::wireExpiry() const
{
    if (!m_bBusy)
        return -1;
    if (m_nWireDeadlineAt >= 0)
        return m_nWireDeadlineAt;
    return m_nAnswerTimeout > 0 ? m_nSentAt + m_nAnswerTimeout : -1;
}

qint64 ZuRequestBook::remaining(qint64 nNow) const
{
    qint64 nFirst = wireExpiry();
    if (m_nQueuedDeadlines > 0) {
        for (short nRequest : m_listQueue) {
            const qint64 nAt = m_nDeadlineAt[nRequest];
            if (nAt >= 0 && !(m_bBusy && nRequest == m_nWire) && (nFirst < 0 || nAt < nFirst))
                nFirst = nAt;
        }
    }
    return nFirst < 0 ? -1 : qMax<qint64>(0, nFirst - nNow);
}

ZuRequestBook::Timeout ZuRequestBook::checkTimeout(qint64 nNow)
{
    Timeout timeout;
    if (m_nQueuedDeadlines > 0) {
        // Never written, so nothing can answer them: their ids are free at once.
        for (int nIndex = 0; nIndex < m_listQueue.size();) {
            const short nRequest = m_listQueue.at(nIndex);
            const qint64 nAt = m_nDeadlineAt[nRequest];
            if (nAt < 0 || nAt > nNow || (m_bBusy && nRequest == m_nWire)) {
                ++nIndex;
                continue;
            }
            m_listQueue.removeAt(nIndex);
            m_bUsed[nRequest] = false;
            forgetText(nRequest);
            timeout.listDropped.append(nRequest);
            Handle pHandle;
            takeHandle(nRequest, &pHandle);
            if (pHandle)
                timeout.listDroppedHandles.append(std::move(pHandle));
        }
    }

    const qint64 nExpiry = wireExpiry();
    if (nExpiry >= 0 && nNow >= nExpiry) {
        timeout.nKind = Timeout::Expired;
        timeout.nRequest = m_nWire;
        // A cancelled request has nobody waiting for news of it.
        timeout.bReport = !m_bWireCancelled;
        timeout.nTimeout = m_nWireDeadlineAt >= 0 ? m_nWireDeadlineMs : m_nAnswerTimeout;
        clearWire();
        // Its id stays taken until the late answer comes, which would otherwise
        // complete whichever request took the id next.
        m_setTimedOut.insert(timeout.nRequest);
        forgetText(timeout.nRequest);
        takeHandle(timeout.nRequest, &timeout.pExpired);
        m_listQueue.removeOne(timeout.nRequest);
    }

    const qint64 nWait = remaining(nNow);
    if (timeout.nKind == Timeout::None && nWait >= 0) {
        timeout.nKind = Timeout::Wait;
        timeout.nWait = nWait;
    }
    return timeout;
}

void ZuRequestBook::setAnswerTimeout(int msecs)
{
    m_nAnswerTimeout = qMax(0, msecs);
}

int ZuRequestBook::answerTimeout() const
{
    return m_nAnswerTimeout;
}

void ZuRequestBook::setMaxQueuedBytes(qint64 nBytes)
{
    m_nMaxQueuedBytes = qMax<qint64>(0, nBytes);
}

qint64 ZuRequestBook::maxQueuedBytes() const
{
    return m_nMaxQueuedBytes;
}

bool ZuRequestBook::isTaken(short nRequest) const
{
    return isValidId(nRequest) && m_bUsed[nRequest];
}

const QList<short> &ZuRequestBook::queue() const
{
    return m_listQueue;
}

qint64 ZuRequestBook::queuedBytes() const
{
    return m_nQueuedBytes;
}

short ZuRequestBook::wire() const
{
    return m_bBusy ? m_nWire : -1;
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
    return m_hashHandles.contains(nRequest);
}

void ZuRequestBook::takeHandle(short nRequest, Handle *pHandle)
{
    Handle pTaken = m_hashHandles.take(nRequest);
    if (pHandle)
        *pHandle = std::move(pTaken);
}

void ZuRequestBook::clearWire()
{
    m_bBusy = false;
    m_nWire = -1;
    m_bWireCancelled = false;
    m_nWireDeadlineAt = -1;
    m_nWireDeadlineMs = 0;
}

void ZuRequestBook::forgetText(short nRequest)
{
    if (isValidId(nRequest) && m_nDeadlineAt[nRequest] >= 0) {
        m_nDeadlineAt[nRequest] = -1;
        --m_nQueuedDeadlines;
    }
    const auto it = m_mapRequest.find(nRequest);
    if (it == m_mapRequest.end())
        return;
    m_nQueuedBytes -= textBytes(it.value());
    m_mapRequest.erase(it);
}
