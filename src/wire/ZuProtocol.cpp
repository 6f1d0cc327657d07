// SPDX-License-Identifier: MIT
#include "ZuProtocol.h"

#include <atomic>

namespace {

// Read by the worker threads, set by a test's main thread.
std::atomic<int> g_nTimeoutMs{ZuProtocol::kTimeoutMs};

} // namespace

int ZuProtocol::timeoutMs()
{
    return g_nTimeoutMs.load(std::memory_order_relaxed);
}

void ZuProtocol::setTimeoutMsForTests(int nMsecs)
{
    g_nTimeoutMs.store(nMsecs > 0 ? nMsecs : kTimeoutMs, std::memory_order_relaxed);
}
