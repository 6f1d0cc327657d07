// SPDX-License-Identifier: MIT
#include "ZuWireFrame.h"

#include "ZuProtocol.h"

// The length counts its own digits, so the field widens until the total has that many: with 98
// other bytes, 1 digit gives 99, 2 give 100, and 3 fit with 101.
qint64 ZuWireFrame::length(qint64 nOtherBytes)
{
    int nDigits = 1;
    while (QByteArray::number(nOtherBytes + nDigits).size() != nDigits)
        ++nDigits;
    return nOtherBytes + nDigits;
}

QByteArray ZuWireFrame::withField(const QByteArray &baField, const QByteArray &baPayload)
{
    QByteArray baFrame;
    baFrame.reserve(ZuProtocol::kFrameMarkerSize + baField.size() + 1 + baPayload.size());
    baFrame += ZuProtocol::kFrameMarker;
    baFrame += baField;
    baFrame += ZuProtocol::kFrameSeparator;
    baFrame += baPayload;
    return baFrame;
}

QByteArray ZuWireFrame::encode(const QByteArray &baPayload)
{
    // Summed in 64 bits, so a payload size near INT_MAX cannot overflow.
    const qint64 nOther = ZuProtocol::kFrameMarkerSize + 1 + qint64(baPayload.size());
    return withField(QByteArray::number(length(nOther)), baPayload);
}

QByteArray ZuWireFrame::handshakeAnswer()
{
    return encode(QByteArray(ZuProtocol::kSynAck));
}

QByteArray ZuWireFrame::line(const QString &strText)
{
    // The text is not escaped, so a line break in strText would end the line early.
    QByteArray baLine = strText.toUtf8();
    baLine += ZuProtocol::kLineTerminator;
    return baLine;
}
