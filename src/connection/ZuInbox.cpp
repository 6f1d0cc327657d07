#include "ZuInbox.h"

namespace {

// What an event costs beyond its text, so that a flood of empty messages counts too.
constexpr qint64 kEventOverhead = 64;

} // namespace

bool ZuInbox::push(Event::Type type, const QString &strText, int nKind)
{
    QMutexLocker locker(&m_mutex);
    m_vecEvents.append(Event{type, nKind, strText});
    m_nPendingBytes += kEventOverhead + qint64(strText.size()) * qint64(sizeof(QChar));
    if (m_nPendingBytes > kMaxPendingBytes)
        m_bPaused.store(true, std::memory_order_release);
    const bool bAsk = !m_bTakePosted;
    m_bTakePosted = true;
    return bAsk;
}

QVector<ZuInbox::Event> ZuInbox::take(bool *pWasPaused)
{
    QVector<Event> vecEvents;
    QMutexLocker locker(&m_mutex);
    vecEvents.swap(m_vecEvents);
    m_nPendingBytes = 0;
    m_bTakePosted = false;
    *pWasPaused = m_bPaused.exchange(false, std::memory_order_acq_rel);
    return vecEvents;
}
