// SPDX-License-Identifier: MIT
#ifndef ZUANSWER_H
#define ZUANSWER_H

#include "connection/ZuMessage.h"

#include <QtCore/QString>
#include <QtCore/QVariant>

// Reads an answer payload "IIII?<body>" without a socket, so that tests and
// fuzzers can drive the decoding directly.
namespace ZuAnswer {

// The request id in the first four characters, read in base 16; 0 when they
// do not convert or do not fit a signed 16-bit number.
short id(const QString &strPayload);
// The body after the id and one separator: the text after "raw:", or the
// JSON object or array it holds (an invalid variant otherwise).
QVariant value(const QString &strPayload);
// value(ZuFrameReader::payloadText(pData, nSize)), without decoding the bytes
// to text and encoding them back when they are plain ASCII.
QVariant value(const char *pData, int nSize);
// id() and value() of the message's text, read from its bytes when it kept them.
short id(const ZuMessage &message);
QVariant value(const ZuMessage &message);

} // namespace ZuAnswer

#endif // ZUANSWER_H
