// SPDX-License-Identifier: MIT
// The wire trace's escaping over arbitrary bytes: its text must be valid UTF-8
// without a control or format character, read back to exactly the bytes it
// shows, and stop only where the cut says, never inside a UTF-8 sequence.

#include "ZuFuzzCheck.h"
#include "connection/ZuWireTrace.h"

#include <QtCore/QString>

#include <cstdint>

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Undoes the escapes; false when the text holds one the trace never writes.
bool unescape(const QByteArray &baText, QByteArray *pBytes)
{
    for (int i = 0; i < baText.size(); ++i) {
        const char c = baText.at(i);
        if (c != '\\') {
            pBytes->append(c);
            continue;
        }
        if (++i >= baText.size())
            return false;
        switch (baText.at(i)) {
        case 'n':
            pBytes->append('\n');
            break;
        case 'r':
            pBytes->append('\r');
            break;
        case 't':
            pBytes->append('\t');
            break;
        case '\\':
            pBytes->append('\\');
            break;
        case 'x': {
            if (i + 2 >= baText.size())
                return false;
            const int nHigh = hexDigit(baText.at(i + 1));
            const int nLow = hexDigit(baText.at(i + 2));
            if (nHigh < 0 || nLow < 0)
                return false;
            pBytes->append(char(nHigh * 16 + nLow));
            i += 2;
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

void check(const char *pData, int nSize, int nMaxBytes)
{
    QByteArray baText = ZuWireTrace::escaped(pData, nSize, nMaxBytes);

    // Safe to print: valid UTF-8, and nothing a terminal could act on.
    const QString strText = QString::fromUtf8(baText);
    ZU_FUZZ_CHECK(strText.toUtf8() == baText);
    for (int i = 0; i < strText.size(); ++i) {
        const uint nCode = strText.at(i).isHighSurrogate() && i + 1 < strText.size()
                ? QChar::surrogateToUcs4(strText.at(i), strText.at(i + 1))
                : strText.at(i).unicode();
        ZU_FUZZ_CHECK(nCode >= 0x20 && nCode != 0x7f && !(nCode >= 0x80 && nCode < 0xa0));
        ZU_FUZZ_CHECK(QChar::category(nCode) != QChar::Other_Format);
        if (nCode > 0xffff)
            ++i;
    }

    // Exact: the text reads back to a prefix of the input, cut as it says. Only
    // input beyond the limit is cut (the input itself may end like the note).
    const bool bCut = nSize > nMaxBytes;
    if (bCut) {
        const QByteArray baSuffix = "... (" + QByteArray::number(nSize) + " bytes)";
        ZU_FUZZ_CHECK(baText.endsWith(baSuffix));
        baText.chop(baSuffix.size());
    }
    QByteArray baBytes;
    ZU_FUZZ_CHECK(unescape(baText, &baBytes));
    // A cut leaves out at most the three bytes of an unfinished sequence.
    ZU_FUZZ_CHECK(bCut ? baBytes.size() >= nMaxBytes - 3 : baBytes.size() == nSize);
    ZU_FUZZ_CHECK(baBytes.size() <= nMaxBytes);
    ZU_FUZZ_CHECK(baBytes == QByteArray(pData, baBytes.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    if (nSize > 64 * 1024)
        return 0;
    const char *pBytes = reinterpret_cast<const char *>(pData);
    check(pBytes, int(nSize), ZuWireTrace::kMaxBytes);
    // A short cut, as the failure texts use, lands inside more sequences.
    check(pBytes, int(nSize), 16);
    return 0;
}
