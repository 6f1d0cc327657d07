// SPDX-License-Identifier: MIT
#include "ZuWarningLimiter.h"

namespace {

// Caps like warnings by counting each kind in windows of kWindowMs, which start at the kind's
// first warning or at the first one after the old window ran out. Refused warnings add to a count
// that outlives the window, until admit or takeSuppressed reports it.
constexpr qint64 kWindowMs = 1000;

} // namespace

bool ZuWarningLimiter::admit(const QString &strKind, qint64 nNowMs, qint64 &nSuppressed)
{
    auto it = m_hashWindows.find(strKind);
    if (it == m_hashWindows.end())
        it = m_hashWindows.insert(strKind, Window{nNowMs, 0, 0});
    // With a window begun at 200, a warning at 1199 still belongs to it and one at 1200 starts the
    // next.
    if (nNowMs - it->nStartMs >= kWindowMs) {
        it->nStartMs = nNowMs;
        it->nPrinted = 0;
    }
    if (it->nPrinted >= kPerSecond) {
        ++it->nSuppressed;
        return false;
    }
    ++it->nPrinted;
    nSuppressed = it->nSuppressed;
    it->nSuppressed = 0;
    return true;
}

QList<QPair<QString, qint64>> ZuWarningLimiter::takeSuppressed()
{
    QList<QPair<QString, qint64>> list;
    for (auto it = m_hashWindows.begin(); it != m_hashWindows.end(); ++it) {
        if (it->nSuppressed > 0)
            list.append(qMakePair(it.key(), it->nSuppressed));
        it->nSuppressed = 0;
    }
    return list;
}
