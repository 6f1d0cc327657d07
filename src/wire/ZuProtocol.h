// SPDX-License-Identifier: MIT
#ifndef ZUPROTOCOL_H
#define ZUPROTOCOL_H

#include <QtCore/QString>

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
constexpr int kSynAckChars = 7;
constexpr char kAck[] = "ACK";

// The companion's handshake answer: a frame whose payload reads as "SYN-ACK"
// when decoded as every payload is (UTF-8, up to the first zero byte). The
// asynchronous client takes exactly this.
bool isHandshakeAnswer(const char *pPayload, int nSize);

// The blocking client reads its answer as text rather than as frames, and
// takes the handshake as done once the text received so far (decoded as
// above) ends in "SYN-ACK": every answer frame ends so, and so do a bare
// "SYN-ACK" and one behind other bytes, which companions that work with the
// blocking client may send. strText needs only its last kSynAckChars units.
bool endsInHandshakeAnswer(const QString &strText);

// Bound of every socket wait the library starts on its own.
constexpr int kTimeoutMs = 30000;

// The bound in force: kTimeoutMs, unless a test linked to the internal library
// shortened it. Hidden in the shared library, so no host can change it.
int timeoutMs();
// For tests only; takes effect for sockets and waits started afterwards.
void setTimeoutMsForTests(int nMsecs);

} // namespace ZuProtocol

#endif // ZUPROTOCOL_H
