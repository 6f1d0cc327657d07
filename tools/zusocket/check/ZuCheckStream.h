// SPDX-License-Identifier: MIT
#ifndef ZUCHECKSTREAM_H
#define ZUCHECKSTREAM_H

#include "ZuCheckResult.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>

// Pure byte work on what a companion sent: finding frame headers, telling
// where a frame really ends, and naming what is wrong with a declared length.
// Nothing here touches a socket, so the tests can drive it with plain bytes.
namespace ZuCheckStream {

struct Header {
    int nStart = 0;        // offset of "FCS"
    int nPayloadStart = 0; // offset just after the "#"
    QByteArray baLengthField;
    qint64 nDeclared = 0; // as the library reads the field; 0 when it does not convert
};

// The line the library would write for one request.
QByteArray requestLine(int nId, const QByteArray &baText);

// Reads a length field the way the library does: white space around the
// digits and one plus sign are accepted, anything else gives 0.
qint64 declaredLength(const QByteArray &baField);

// Every complete "FCS<length>#" header at or after nFrom. The length field
// is taken loosely (digits, blanks, plus signs), so that a frame whose length
// is wrong is still found and can be measured. At most nMax of them (-1: all).
QList<Header> headers(const QByteArray &baStream, int nFrom = 0, int nMax = -1);

// Where frame nIndex of listHeaders ends, judged from what has arrived: at the
// next header, at its declared length when what follows could start a frame,
// or at the end of the stream. -1 while it may still grow.
int frameEnd(const QByteArray &baStream, const QList<Header> &listHeaders, int nIndex,
             bool bClosed);

// Compares a frame's declared length with its real size (baFrame is the whole
// frame, from "FCS" to where the next one starts) and names the mistake.
ZuCheckResult checkLength(const QByteArray &baFrame, const Header &header);

// Offset of the first byte that is not part of valid UTF-8, or -1.
int invalidUtf8At(const QByteArray &baBytes);

// At most nMax bytes in quotes, with line breaks escaped and "..." when cut;
// a cut never splits a UTF-8 sequence.
QString preview(const QByteArray &baBytes, int nMax);

// Hex and text of at most nMax bytes, for --verbose.
QString dump(const QByteArray &baBytes, int nMax);

} // namespace ZuCheckStream

#endif // ZUCHECKSTREAM_H
