// SPDX-License-Identifier: MIT
#ifndef ZUTESTFRAME_H
#define ZUTESTFRAME_H

#include <QtCore/QByteArray>

// The one frame encoder of the test companions: "FCS<length>#<payload>",
// where the length counts the whole frame in bytes, its own digits included.
// Header-only and Qt Core only, so that companion programs and the host
// project built against the installed package can use it too.
namespace ZuTestFrame {

// The length field for a frame whose bytes other than the field's digits
// number nOtherBytes ("FCS", "#", the payload and any padding of the field).
inline int length(int nOtherBytes)
{
    int nDigits = 1;
    while (QByteArray::number(nOtherBytes + nDigits).size() != nDigits)
        ++nDigits;
    return nOtherBytes + nDigits;
}

// A frame with the given length field, right or wrong.
inline QByteArray withField(const QByteArray &baField, const QByteArray &baPayload)
{
    return "FCS" + baField + '#' + baPayload;
}

inline QByteArray frame(const QByteArray &baPayload)
{
    return withField(QByteArray::number(length(4 + int(baPayload.size()))), baPayload);
}

inline QByteArray handshake()
{
    return frame(QByteArrayLiteral("SYN-ACK"));
}

} // namespace ZuTestFrame

#endif // ZUTESTFRAME_H
