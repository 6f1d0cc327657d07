// SPDX-License-Identifier: MIT
#ifndef ZUPROTOCOL_H
#define ZUPROTOCOL_H

// The bytes both ends of a connection agree on.
namespace ZuProtocol {

constexpr char kFrameMarker[] = "FCS";
constexpr int kFrameMarkerSize = 3;
constexpr char kFrameSeparator = '#';
constexpr char kLineTerminator = '\n';

// A request line in the client role is "<id>#<text>", the id four hex digits,
// and its answer's payload starts with the same id and "#".
constexpr int kIdDigits = 4;
constexpr char kIdSeparator = '#';

constexpr char kSyn[] = "SYN";
constexpr char kSynAck[] = "SYN-ACK";
constexpr char kAck[] = "ACK";

// Bound of every socket wait the library starts on its own.
constexpr int kTimeoutMs = 30000;

// The bound in force: kTimeoutMs, unless a test linked to the internal library
// shortened it. Hidden in the shared library, so no host can change it.
int timeoutMs();
// For tests only; takes effect for sockets and waits started afterwards.
void setTimeoutMsForTests(int nMsecs);

} // namespace ZuProtocol

#endif // ZUPROTOCOL_H
