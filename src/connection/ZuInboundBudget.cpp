// SPDX-License-Identifier: MIT
#include "ZuInboundBudget.h"

// Reserves bytes without a lock: a failed exchange reloads nUsed, so the bound is tested again
// before each retry.
bool ZuInboundBudget::take(qint64 nBytes)
{
    const qint64 nLimit = limit();
    qint64 nUsed = m_nUsed.load(std::memory_order_relaxed);
    do {
        if (nBytes > nLimit - nUsed)
            return false;
    } while (!m_nUsed.compare_exchange_weak(nUsed, nUsed + nBytes, std::memory_order_relaxed));
    return true;
}
