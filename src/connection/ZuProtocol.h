#ifndef ZUPROTOCOL_H
#define ZUPROTOCOL_H

// The bytes both ends of a connection agree on.
namespace ZuProtocol {

constexpr char kFrameMarker[] = "FCS";
constexpr int kFrameMarkerSize = 3;
constexpr char kFrameSeparator = '#';
constexpr char kLineTerminator = '\n';

constexpr char kSyn[] = "SYN";
constexpr char kSynAck[] = "SYN-ACK";
constexpr char kAck[] = "ACK";

// Bound of every socket wait the library starts on its own.
constexpr int kTimeoutMs = 30000;

} // namespace ZuProtocol

#endif // ZUPROTOCOL_H
