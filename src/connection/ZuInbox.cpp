// SPDX-License-Identifier: MIT
#include "ZuInbox.h"

#include "platform/ZuMutexLocker.h"

namespace {

// What an event costs beyond its text, so that a flood of empty messages counts too.
constexpr qint64 kEventOverhead = 64;
// Storage kept for later batches: this many batches, each up to this size.
constexpr std::size_t kKeptBatches = 2;
constexpr std::size_t kKeptBytes = 256 * 1024;

} // namespace

void ZuInbox::stage(Event::Type type, const QString &strText, int nKind)
{
    m_staged.vecEvents.append(Event{type, nKind, strText, QByteArray(), false});
    m_nStagedBytes += kEventOverhead + qint64(strText.size()) * qint64(sizeof(QChar));
}

void ZuInbox::stage(Event::Type type, const ZuMessage &message)
{
    if (!message.bAscii) {
        stage(type, message.strText);
        return;
    }
    m_staged.vecEvents.append(Event{type, 0, QString(), message.baAscii, true});
    // Counted as the text it stands for, so that a message kept as bytes counts against the
    // backpressure bound as its text would.
    m_nStagedBytes += kEventOverhead + qint64(message.baAscii.size()) * qint64(sizeof(QChar));
}

void ZuInbox::stagePayload(const char *pData, int nSize)
{
    QVector<Event> &vecEvents = m_staged.vecEvents;
    if (!vecEvents.isEmpty() && vecEvents.last().type == Event::Payloads)
        ++vecEvents.last().nKind;
    else
        vecEvents.append(Event{Event::Payloads, 1, QString(), QByteArray(), false});
    m_staged.vecPayloads.insert(m_staged.vecPayloads.end(), pData, pData + nSize);
    m_staged.vecSizes.push_back(nSize);
    // Counted as the text the owner makes of it, as any other message.
    m_nStagedBytes += kEventOverhead + qint64(nSize) * qint64(sizeof(QChar));
}

bool ZuInbox::flush()
{
    if (m_staged.vecEvents.isEmpty())
        return false;
    ZuMutexLocker locker(&m_mutex);
    m_vecPending.emplace_back();
    m_vecPending.back().swap(m_staged);
    if (!m_vecFree.empty()) {
        m_staged.swap(m_vecFree.back());
        m_vecFree.pop_back();
    }
    m_nPendingBytes += m_nStagedBytes;
    m_nStagedBytes = 0;
    if (m_nPendingBytes > kMaxPendingBytes)
        m_bPaused.store(true, std::memory_order_release);
    const bool bAsk = !m_bTakePosted;
    m_bTakePosted = true;
    return bAsk;
}

void ZuInbox::take(std::vector<Batch> *pBatches, bool *pWasPaused)
{
    ZuMutexLocker locker(&m_mutex);
    pBatches->swap(m_vecPending);
    m_nPendingBytes = 0;
    m_bTakePosted = false;
    *pWasPaused = m_bPaused.exchange(false, std::memory_order_acq_rel);
}

void ZuInbox::recycle(std::vector<Batch> *pBatches)
{
    for (Batch &batch : *pBatches) {
        batch.vecEvents.clear();
        batch.vecPayloads.clear();
        batch.vecSizes.clear();
    }
    ZuMutexLocker locker(&m_mutex);
    for (Batch &batch : *pBatches) {
        if (m_vecFree.size() == kKeptBatches)
            break;
        if (batch.vecPayloads.capacity() <= kKeptBytes) {
            m_vecFree.emplace_back();
            m_vecFree.back().swap(batch);
        }
    }
}

void ZuInbox::Batch::swap(Batch &other)
{
    vecEvents.swap(other.vecEvents);
    vecPayloads.swap(other.vecPayloads);
    vecSizes.swap(other.vecSizes);
}
