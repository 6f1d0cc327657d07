// SPDX-License-Identifier: MIT
#ifndef ZUCHECKENVELOPE_H
#define ZUCHECKENVELOPE_H

#include "ZuCheckResult.h"

#include <QtCore/QByteArray>

// Pure checks of an answer's payload: the id in front and the body behind it.
namespace ZuCheckEnvelope {

// An id as it goes on the wire, four hex digits: "01ff".
QString wireId(int nId);

// The id as the library reads it: the first four characters in base 16, 0
// when they do not convert.
int libraryId(const QByteArray &baPayload);

// The id as a person would read it, also without zero padding ("1ff#..."),
// so that cases about something else still find their answer; -1 if none.
int looseId(const QByteArray &baPayload);

// The body behind the id and its separator, found the loose way.
QByteArray looseBody(const QByteArray &baPayload);

// The answer carries nExpected the way the library matches it.
ZuCheckResult checkId(const QByteArray &baPayload, int nExpected);

// The body is "raw:" text or a JSON object or array.
ZuCheckResult checkBody(const QByteArray &baPayload);

} // namespace ZuCheckEnvelope

#endif // ZUCHECKENVELOPE_H
