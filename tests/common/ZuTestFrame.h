// SPDX-License-Identifier: MIT
#ifndef ZUTESTFRAME_H
#define ZUTESTFRAME_H

#include "wire/ZuWireFrame.h"

#include <QtCore/QByteArray>

// The test companions' frames, written by the wire module that every end in
// the tree uses: "FCS<length>#<payload>", where the length counts the whole
// frame in bytes, its own digits included.
namespace ZuTestFrame {

// The length field for a frame whose bytes other than the field's digits
// number nOtherBytes ("FCS", "#", the payload and any padding of the field).
inline int length(int nOtherBytes)
{
    return int(ZuWireFrame::length(nOtherBytes));
}

// A frame with the given length field, right or wrong.
inline QByteArray withField(const QByteArray &baField, const QByteArray &baPayload)
{
    return ZuWireFrame::withField(baField, baPayload);
}

inline QByteArray frame(const QByteArray &baPayload)
{
    return ZuWireFrame::encode(baPayload);
}

inline QByteArray handshake()
{
    return ZuWireFrame::handshakeAnswer();
}

} // namespace ZuTestFrame

#endif // ZUTESTFRAME_H
