// SPDX-License-Identifier: MIT
#ifndef ZUBLOCKINGHANDSHAKE_H
#define ZUBLOCKINGHANDSHAKE_H

#include <QtCore/QByteArray>

class QIODevice;

// The opening handshake of a blocking client on a connected socket of either
// transport: writes "SYN", waits for the "SYN-ACK" frame and writes "ACK".
// Each wait has the protocol's own bound; true once "ACK" has been written.
// baPeer names the peer in the wire trace.
bool zuBlockingHandshake(QIODevice *pSocket, const QByteArray &baPeer);

#endif // ZUBLOCKINGHANDSHAKE_H
