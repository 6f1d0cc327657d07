// SPDX-License-Identifier: MIT
#include "ZuProtocol.h"

#include <atomic>
#include <cstring>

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

bool ZuProtocol::isHandshakeAnswer(const char *pPayload, int nSize)
{
    // Seven characters come from seven bytes, or ten behind a byte order mark
    // the decoder drops; a longer text cannot be the answer, so at most this
    // many bytes are looked at, however large the frame.
    constexpr int kMaxTextBytes = kSynAckChars + 3;
    if (nSize < kSynAckChars)
        return false;
    const int nLook = qMin(nSize, kMaxTextBytes + 1);
    const void *pZero = std::memchr(pPayload, '\0', size_t(nLook));
    const int nText = pZero ? int(static_cast<const char *>(pZero) - pPayload) : nSize;
    if (nText < kSynAckChars || nText > kMaxTextBytes)
        return false;
    // No zero byte lies before nText, so Qt 5 and 6 decode these bytes alike.
    return QString::fromUtf8(pPayload, nText) == QLatin1String(kSynAck);
}

bool ZuProtocol::endsInHandshakeAnswer(const QString &strText)
{
    return strText.endsWith(QLatin1String(kSynAck));
}
