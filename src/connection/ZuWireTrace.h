// SPDX-License-Identifier: MIT
#ifndef ZUWIRETRACE_H
#define ZUWIRETRACE_H

#include <QtCore/QByteArray>

// The wire trace: every line written and every frame received, logged at
// debug level under its own tag, which a logging rule switches on.
namespace ZuWireTrace {

constexpr char kTag[] = "ZUSOCKET.WIRE";
constexpr int kMaxBytes = 200;

// Cheap enough to ask before every write: a disabled trace formats nothing.
bool isEnabled();

// Logs "<port> -> <bytes>" for bytes written, "<port> <- <bytes>" for bytes received.
void written(quint16 nPort, const char *pData, int nSize);
void received(quint16 nPort, const char *pData, int nSize);
// The same with the peer named by a label (a port's digits, or "local:<descriptor>").
void written(const QByteArray &baPeer, const char *pData, int nSize);
void received(const QByteArray &baPeer, const char *pData, int nSize);

// Bytes as text that is exact and safe to print: printable UTF-8 stays as it
// is; "\n", "\r", "\t" and the backslash get their short escapes; every other
// byte (controls, C1 and format characters, invalid UTF-8) becomes "\xNN".
// Cut after at most nMaxBytes bytes, never inside a UTF-8 sequence, and then
// followed by "... (<size> bytes)".
QByteArray escaped(const char *pData, int nSize, int nMaxBytes = kMaxBytes);

} // namespace ZuWireTrace

#endif // ZUWIRETRACE_H
