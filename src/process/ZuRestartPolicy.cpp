// SPDX-License-Identifier: MIT
#include "ZuRestartPolicy.h"

// Grants or refuses restarts from two pieces of state, the recent restart times and the current
// backoff, which next() updates and reset() clears.
void ZuRestartPolicy::setLimit(int nMaxRestarts, int nWindowSecs)
{
    m_nMaxRestarts = qMax(0, nMaxRestarts);
    m_nWindowSecs = qMax(1, nWindowSecs);
}

void ZuRestartPolicy::reset()
{
    m_listRestarts.clear();
    m_nBackoffMs = kFirstBackoffMs;
}

ZuRestartPolicy::Decision ZuRestartPolicy::next(qint64 nNowMs)
{
    const qint64 nWindowMs = qint64(m_nWindowSecs) * 1000;
    while (!m_listRestarts.isEmpty() && nNowMs - m_listRestarts.constFirst() >= nWindowMs)
        m_listRestarts.removeFirst();
    if (m_nMaxRestarts <= 0 || m_listRestarts.size() >= m_nMaxRestarts)
        return {false, 0, int(m_listRestarts.size())};
    m_listRestarts.append(nNowMs);
    const int nDelayMs = m_nBackoffMs;
    // Doubled after the delay is taken, so successive grants wait 100, 200, 400, 800, 1600, 3200
    // and then 5000 ms.
    m_nBackoffMs = qMin(m_nBackoffMs * 2, kLastBackoffMs);
    return {true, nDelayMs, int(m_listRestarts.size())};
}
