// SPDX-License-Identifier: MIT
#ifndef ZUSHORTBOUND_H
#define ZUSHORTBOUND_H

#include "ZuTestTimeouts.h"
#include "wire/ZuProtocol.h"

#include <QtCore/QtGlobal>

// For tests linked to the internal library: shortens the library's socket wait
// bound (30000 ms for hosts) to ZuTestTimeouts::kShortBoundMs, unless
// ZUSOCKET_TEST_REAL_BOUND=1 in the environment asks for the real one. Returns
// the bound in force, which failure texts name.
inline int zuShortenBound()
{
    if (qEnvironmentVariableIntValue("ZUSOCKET_TEST_REAL_BOUND") != 1)
        ZuProtocol::setTimeoutMsForTests(ZuTestTimeouts::kShortBoundMs);
    return ZuProtocol::timeoutMs();
}

#endif // ZUSHORTBOUND_H
