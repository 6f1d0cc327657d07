// SPDX-License-Identifier: MIT
#include "ZuInbox.h"

#include "platform/ZuMutexLocker.h"

namespace {

// What an event costs beyond its text, so that a flood of empty messages counts too.
constexpr qint64 kEventOverhead = 64;

} // namespace

void ZuInbox::stage(Event::Type type, const QString &strText, int nKind)
{
    m_vecStaged.append(Event{type, nKind, strText, QByteArray(), false});
    m_nStagedBytes += kEventOverhead + qint64(strText.size()) * qint64(sizeof(QChar));
}

void ZuInbox::stage(Event::Type type, const ZuMessage &message)
{
    if (!message.bAscii) {
        stage(type, message.strText);
        return;
    }
    m_vecStaged.append(Event{type, 0, QString(), message.baAscii, true});
    // Counted as the text it stands for, so that a message kept as bytes counts against the
    // backpressure bound as its text would.
    m_nStagedBytes += kEventOverhead + qint64(message.baAscii.size()) * qint64(sizeof(QChar));
}

bool ZuInbox::flush()
{
    if (m_vecStaged.isEmpty())
        return false;
    ZuMutexLocker locker(&m_mutex);
    if (m_vecEvents.isEmpty())
        m_vecEvents.swap(m_vecStaged);
    else
        m_vecEvents += m_vecStaged;
    m_vecStaged.clear();
    m_nPendingBytes += m_nStagedBytes;
    m_nStagedBytes = 0;
    if (m_nPendingBytes > kMaxPendingBytes)
        m_bPaused.store(true, std::memory_order_release);
    const bool bAsk = !m_bTakePosted;
    m_bTakePosted = true;
    return bAsk;
}

QVector<ZuInbox::Event> ZuInbox::take(bool *pWasPaused)
{
    QVector<Event> vecEvents;
    ZuMutexLocker locker(&m_mutex);
    vecEvents.swap(m_vecEvents);
    m_nPendingBytes = 0;
    m_bTakePosted = false;
    *pWasPaused = m_bPaused.exchange(false, std::memory_order_acq_rel);
    return vecEvents;
}
