// SPDX-License-Identifier: MIT
#ifndef ZUWIREFRAME_H
#define ZUWIREFRAME_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

// Writing the wire's two shapes: a frame "FCS<length>#<payload>", whose
// length counts the whole frame in bytes, its own digits included, and a
// request line. Every end in this tree that writes them writes them here.
namespace ZuWireFrame {

// The length field for a frame whose bytes other than the field's digits
// number nOtherBytes ("FCS", "#", the payload and any padding of the field).
qint64 length(qint64 nOtherBytes);

// A frame with the given length field, right or wrong.
QByteArray withField(const QByteArray &baField, const QByteArray &baPayload);

// The frame that carries baPayload.
QByteArray encode(const QByteArray &baPayload);

// The companion's handshake answer, as a frame.
QByteArray handshakeAnswer();

// strText as one request line: UTF-8, then the line terminator.
QByteArray line(const QString &strText);

} // namespace ZuWireFrame

#endif // ZUWIREFRAME_H
