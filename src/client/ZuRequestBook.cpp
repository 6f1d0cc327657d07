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

short ZuRequestBook::add(const QString &strData, Refusal *pRefusal)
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
    if (pRefusal)
        *pRefusal = Refusal::None;
    return nRequest;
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
    return Send{nRequest, m_mapRequest.value(nRequest), m_nAnswerTimeout > 0};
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
    return false;
}

bool ZuRequestBook::cancel(short nRequest)
{
    if (nRequest >= 0 && nRequest == m_nDelivering) {
        // Its answer is on its way to the host: stopped before the emission;
        // once the emission is under way the caller cannot wait for it.
        if (m_bEmitting || m_bDeliveryCancelled)
            return false;
        m_bDeliveryCancelled = true;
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
    return true;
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
        if (isValidId(nRequest) && nRequest != m_nDelivering)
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

bool ZuRequestBook::beginDelivery()
{
    m_bEmitting = !m_bDeliveryCancelled;
    return m_bEmitting;
}

void ZuRequestBook::endDelivery(short nRequest)
{
    m_bEmitting = false;
    m_nDelivering = -1;
    m_bDeliveryCancelled = false;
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
}

void ZuRequestBook::disconnected()
{
    clearWire();
    m_nId = -1;
    std::fill(std::begin(m_bUsed), std::end(m_bUsed), false);
    // An answer still being handed over (a slot's nested event loop can see
    // the disconnect) keeps its id until endDelivery, so that no new request
    // shares it.
    if (m_nDelivering >= 0)
        m_bUsed[m_nDelivering] = true;
    m_listQueue.clear();
    m_mapRequest.clear();
    m_nQueuedBytes = 0;
    m_setTimedOut.clear();
}

qint64 ZuRequestBook::remaining(qint64 nNow) const
{
    if (!m_bBusy || m_nAnswerTimeout <= 0)
        return -1;
    return qMax<qint64>(0, m_nAnswerTimeout - (nNow - m_nSentAt));
}

ZuRequestBook::Timeout ZuRequestBook::checkTimeout(qint64 nNow)
{
    Timeout timeout;
    if (!m_bBusy || m_nAnswerTimeout <= 0)
        return timeout;
    const qint64 nElapsed = nNow - m_nSentAt;
    if (nElapsed < m_nAnswerTimeout) {
        timeout.nKind = Timeout::Wait;
        timeout.nWait = m_nAnswerTimeout - nElapsed;
        return timeout;
    }
    timeout.nKind = Timeout::Expired;
    timeout.nRequest = m_nWire;
    // A cancelled request has nobody waiting for news of it.
    timeout.bReport = !m_bWireCancelled;
    timeout.nTimeout = m_nAnswerTimeout;
    clearWire();
    // Its id stays taken until the late answer comes, which would otherwise
    // complete whichever request took the id next.
    m_setTimedOut.insert(timeout.nRequest);
    forgetText(timeout.nRequest);
    m_listQueue.removeOne(timeout.nRequest);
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

void ZuRequestBook::clearWire()
{
    m_bBusy = false;
    m_nWire = -1;
    m_bWireCancelled = false;
}

void ZuRequestBook::forgetText(short nRequest)
{
    const auto it = m_mapRequest.find(nRequest);
    if (it == m_mapRequest.end())
        return;
    m_nQueuedBytes -= textBytes(it.value());
    m_mapRequest.erase(it);
}
