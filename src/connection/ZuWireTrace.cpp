// SPDX-License-Identifier: MIT
#include "ZuWireTrace.h"

#include "platform/ZuLog.h"

#include <QtCore/QChar>
#include <QtCore/QLoggingCategory>

namespace {

// Mirrors the category the host's Log uses for the tag, so that the same
// logging rule decides; debug is off unless a rule enables it.
const QLoggingCategory &category()
{
    static const QLoggingCategory wire(ZuWireTrace::kTag, QtInfoMsg);
    return wire;
}

bool isPlainAscii(uchar c)
{
    return c >= 0x20 && c < 0x7f && c != '\\';
}

void appendHex(QByteArray &baText, uchar c)
{
    static const char kHex[] = "0123456789abcdef";
    const char szEscape[] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
    baText.append(szEscape, int(sizeof szEscape));
}

void appendEscapedAscii(QByteArray &baText, uchar c)
{
    switch (c) {
    case '\n':
        baText += "\\n";
        break;
    case '\r':
        baText += "\\r";
        break;
    case '\t':
        baText += "\\t";
        break;
    case '\\':
        baText += "\\\\";
        break;
    default:
        appendHex(baText, c);
        break;
    }
}

// The length of the well-formed UTF-8 sequence at pData (shortest form, no
// surrogate, at most U+10FFFF), with its code point; 0 when there is none.
int sequenceLength(const char *pData, int nAvailable, uint *pCodePoint)
{
    const uchar c = uchar(pData[0]);
    int nLength;
    uint nCodePoint;
    uchar nLow = 0x80;
    uchar nHigh = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        nLength = 2;
        nCodePoint = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        nLength = 3;
        nCodePoint = c & 0x0f;
        if (c == 0xe0)
            nLow = 0xa0; // shorter forms of U+0000..U+07FF
        else if (c == 0xed)
            nHigh = 0x9f; // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        nLength = 4;
        nCodePoint = c & 0x07;
        if (c == 0xf0)
            nLow = 0x90; // shorter forms of U+0000..U+FFFF
        else if (c == 0xf4)
            nHigh = 0x8f; // beyond U+10FFFF
    } else {
        return 0;
    }
    if (nAvailable < nLength)
        return 0;
    for (int k = 1; k < nLength; ++k) {
        const uchar cNext = uchar(pData[k]);
        if (cNext < nLow || cNext > nHigh)
            return 0;
        nLow = 0x80;
        nHigh = 0xbf;
        nCodePoint = (nCodePoint << 6) | (cNext & 0x3f);
    }
    *pCodePoint = nCodePoint;
    return nLength;
}

// Controls, format characters (the bidirectional overrides among them),
// private use, unassigned code points and the line and paragraph separators
// are not printed as they are: a terminal or viewer may act on them.
bool isPrintable(uint nCodePoint)
{
    if (nCodePoint < 0xa0)
        return false; // C1 controls; ASCII never comes here
    if (!QChar::isPrint(nCodePoint))
        return false;
    const QChar::Category category = QChar::category(nCodePoint);
    return category != QChar::Separator_Line && category != QChar::Separator_Paragraph;
}

void trace(const char *pDirection, const QByteArray &baPeer, const char *pData, int nSize)
{
    if (!ZuWireTrace::isEnabled())
        return;
    const QByteArray baText = ZuWireTrace::escaped(pData, nSize);
    Log(ZuWireTrace::kTag, 0, "%s %s %s", baPeer.constData(), pDirection, baText.constData());
}

} // namespace

namespace ZuWireTrace {

bool isEnabled()
{
    return category().isDebugEnabled();
}

void written(quint16 nPort, const char *pData, int nSize)
{
    trace("->", QByteArray::number(nPort), pData, nSize);
}

void received(quint16 nPort, const char *pData, int nSize)
{
    trace("<-", QByteArray::number(nPort), pData, nSize);
}

void written(const QByteArray &baPeer, const char *pData, int nSize)
{
    trace("->", baPeer, pData, nSize);
}

void received(const QByteArray &baPeer, const char *pData, int nSize)
{
    trace("<-", baPeer, pData, nSize);
}

QByteArray escaped(const char *pData, int nSize, int nMaxBytes)
{
    const int nShown = qMin(nSize, nMaxBytes);
    QByteArray baText;
    baText.reserve(nShown + 16);
    int i = 0;
    while (i < nShown) {
        // Plain printable ASCII, nearly every byte of a real trace, is copied in runs.
        int nRun = i;
        while (nRun < nShown && isPlainAscii(uchar(pData[nRun])))
            ++nRun;
        if (nRun > i) {
            baText.append(pData + i, nRun - i);
            i = nRun;
            continue;
        }
        const uchar c = uchar(pData[i]);
        if (c < 0x80) {
            appendEscapedAscii(baText, c);
            ++i;
            continue;
        }
        uint nCodePoint = 0;
        const int nLength = sequenceLength(pData + i, nSize - i, &nCodePoint);
        if (nLength == 0) {
            appendHex(baText, c);
            ++i;
            continue;
        }
        if (i + nLength > nShown)
            break; // the cut stops before a sequence rather than inside it
        if (isPrintable(nCodePoint)) {
            baText.append(pData + i, nLength);
        } else {
            for (int k = 0; k < nLength; ++k)
                appendHex(baText, uchar(pData[i + k]));
        }
        i += nLength;
    }
    if (i < nSize)
        baText += "... (" + QByteArray::number(nSize) + " bytes)";
    return baText;
}

} // namespace ZuWireTrace
