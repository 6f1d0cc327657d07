#include "ZuWireTrace.h"

#include "ZuLog.h"

#include <QtCore/QLoggingCategory>

namespace {

// Mirrors the category the host's Log uses for the tag, so that the same
// logging rule decides; debug is off unless a rule enables it.
const QLoggingCategory &category()
{
    static const QLoggingCategory wire(ZuWireTrace::kTag, QtInfoMsg);
    return wire;
}

void trace(const char *pDirection, quint16 nPort, const char *pData, int nSize)
{
    if (!ZuWireTrace::isEnabled())
        return;
    const QByteArray baText = ZuWireTrace::escaped(pData, nSize);
    Log(ZuWireTrace::kTag, 0, "%d %s %s", int(nPort), pDirection, baText.constData());
}

} // namespace

namespace ZuWireTrace {

bool isEnabled()
{
    return category().isDebugEnabled();
}

void written(quint16 nPort, const char *pData, int nSize)
{
    trace("->", nPort, pData, nSize);
}

void received(quint16 nPort, const char *pData, int nSize)
{
    trace("<-", nPort, pData, nSize);
}

QByteArray escaped(const char *pData, int nSize, int nMaxBytes)
{
    static const char kHex[] = "0123456789abcdef";
    const int nShown = qMin(nSize, nMaxBytes);
    QByteArray baText;
    baText.reserve(nShown + 16);
    for (int i = 0; i < nShown; ++i) {
        const uchar c = uchar(pData[i]);
        switch (c) {
        case '\n': baText += "\\n"; break;
        case '\r': baText += "\\r"; break;
        case '\t': baText += "\\t"; break;
        case '\\': baText += "\\\\"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                baText += "\\x";
                baText += kHex[c >> 4];
                baText += kHex[c & 0xf];
            } else {
                baText += char(c);
            }
        }
    }
    if (nShown < nSize)
        baText += "... (" + QByteArray::number(nSize) + " bytes)";
    return baText;
}

} // namespace ZuWireTrace
