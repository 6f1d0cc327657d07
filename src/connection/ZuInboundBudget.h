// SPDX-License-Identifier: MIT
#ifndef ZUINBOUNDBUDGET_H
#define ZUINBOUNDBUDGET_H

#include <QtCore/QtGlobal>

#include <atomic>

// The bytes of partly received frames that the connections of one server may
// hold together. Shared by the server, which sets the bound, and by every
// connection's worker thread, which takes and gives back its share: both
// counters are atomic, so no lock is held across threads.
class ZuInboundBudget
{
public:
    explicit ZuInboundBudget(qint64 nLimit)
        : m_nLimit(nLimit)
    {
    }

    ZuInboundBudget(const ZuInboundBudget &) = delete;
    ZuInboundBudget &operator=(const ZuInboundBudget &) = delete;

    // Any thread; a lowered bound refuses the next bytes taken, it takes none back.
    void setLimit(qint64 nLimit) { m_nLimit.store(nLimit, std::memory_order_relaxed); }
    qint64 limit() const { return m_nLimit.load(std::memory_order_relaxed); }

    // Takes nBytes more; false, taking nothing, when that would pass the bound.
    bool take(qint64 nBytes);
    void give(qint64 nBytes) { m_nUsed.fetch_sub(nBytes, std::memory_order_relaxed); }

private:
    std::atomic<qint64> m_nLimit;
    std::atomic<qint64> m_nUsed{0};
};

#endif // ZUINBOUNDBUDGET_H
