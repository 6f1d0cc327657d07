// SPDX-License-Identifier: MIT
#ifndef ZUTESTTIMEOUTS_H
#define ZUTESTTIMEOUTS_H

// How long tests wait. Every bound is generous, so that a loaded machine (two
// cores, a sanitizer build) stays green; a test that passes waits only as long
// as the event it waits for takes.
namespace ZuTestTimeouts {

// For something that follows at once: a connection, an answer, a signal.
constexpr int kWaitMs = 10000;
// For a child process to start or to end.
constexpr int kProcessMs = 30000;
// The library's socket wait bound while a test has shortened it
// (ZuShortBound.h): long enough for a loopback handshake on a loaded machine.
constexpr int kShortBoundMs = 3000;
// A fixed quiet period, only where silence itself is what a test checks.
constexpr int kQuietMs = 300;

} // namespace ZuTestTimeouts

#endif // ZUTESTTIMEOUTS_H
