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

// Control bytes and the backslash escaped, cut after nMaxBytes bytes.
QByteArray escaped(const char *pData, int nSize, int nMaxBytes = kMaxBytes);

} // namespace ZuWireTrace

#endif // ZUWIRETRACE_H
