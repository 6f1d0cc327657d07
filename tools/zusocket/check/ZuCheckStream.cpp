// SPDX-License-Identifier: MIT
#include "ZuCheckStream.h"

#include <QtCore/QString>
#include <QtCore/QVector>

namespace ZuCheckStream {

namespace {

// The "#" has to follow at most 16 length bytes. "FCS" with 17 digits behind it is not taken as a
// header.
constexpr int kMaxLengthField = 16;

// Wider than digits on purpose: a field such as "+12" or "012 " still makes a header, so
// checkLength() can name what is wrong with it.
bool isLengthByte(char c)
{
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == ' ' || c == '\t';
}

// Counts code points, while utf16Count() counts UTF-16 units. U+1F600 is 1 here, 2 there and 4
// bytes in the frame, so checkLength() tries both to recognise a length that counts characters.
int characterCount(const QByteArray &baBytes)
{
    return QString::fromUtf8(baBytes).toUcs4().size();
}

int utf16Count(const QByteArray &baBytes)
{
    return QString::fromUtf8(baBytes).size();
}

} // namespace

// The id is lowercase hex padded to four digits: 10 with "hi" gives "000a#hi\n".
QByteArray requestLine(int nId, const QByteArray &baText)
{
    return QByteArray::number(nId, 16).rightJustified(4, '0') + '#' + baText + '\n';
}

// Returns 0 for a field that does not convert, such as "-5", "1.5" or a value past 32 bits, so 0
// stands for both a failure and a declared zero. The wider return type lets frameEnd() add an
// offset without overflow.
qint64 declaredLength(const QByteArray &baField)
{
    bool bOk = false;
    const uint nValue = QString::fromUtf8(baField).toUInt(&bOk, 10);
    return bOk ? qint64(nValue) : 0;
}

// Lists at most nMax headers from nFrom on; a negative nMax never equals the size and so sets no
// limit. Offsets count from the start of the stream, not from nFrom.
QList<Header> headers(const QByteArray &baStream, int nFrom, int nMax)
{
    QList<Header> listHeaders;
    int nAt = baStream.indexOf("FCS", nFrom);
    while (nAt >= 0 && listHeaders.size() != nMax) {
        int nEnd = nAt + 3;
        while (nEnd < baStream.size() && nEnd - nAt - 3 < kMaxLengthField
               && isLengthByte(baStream.at(nEnd)))
            ++nEnd;
        const QByteArray baField = baStream.mid(nAt + 3, nEnd - nAt - 3);
        bool bDigits = false;
        for (char c : baField)
            bDigits = bDigits || (c >= '0' && c <= '9');
        // A header needs its "#" to have arrived and at least one digit before it. One cut off at
        // the end of the stream is therefore not listed until more bytes come.
        if (nEnd < baStream.size() && baStream.at(nEnd) == '#' && bDigits) {
            Header header;
            header.nStart = nAt;
            header.nPayloadStart = nEnd + 1;
            header.baLengthField = baField;
            header.nDeclared = declaredLength(baField);
            listHeaders.append(header);
            nAt = baStream.indexOf("FCS", nEnd + 1);
        } else {
            // Goes on one byte further and not behind the field, so no later "FCS" is jumped over.
            nAt = baStream.indexOf("FCS", nAt + 1);
        }
    }
    return listHeaders;
}

// Finds the end from the bytes present, since the declared length may be wrong: the next header
// wins, then a declared end that fits what follows. -1 asks the caller to wait for more.
int frameEnd(const QByteArray &baStream, const QList<Header> &listHeaders, int nIndex, bool bClosed)
{
    if (nIndex + 1 < listHeaders.size())
        return listHeaders.at(nIndex + 1).nStart;
    const Header &header = listHeaders.at(nIndex);
    const int nHeader = header.nPayloadStart - header.nStart;
    const qint64 nDeclaredEnd = header.nStart + header.nDeclared;
    // With "FCS11#hello" the declared end is 11. If nothing, "F", "FC" or "FCS" follows, the frame
    // ends there; if "\n" follows, it takes in the rest of the stream, so checkLength() sees the
    // stray byte.
    if (header.nDeclared >= nHeader && nDeclaredEnd <= baStream.size()) {
        // What follows the declared end either could begin the next frame, or
        // shows that the declared length stops short of the frame.
        const QByteArray baRest = baStream.mid(int(nDeclaredEnd), 3);
        if (QByteArray("FCS").startsWith(baRest))
            return int(nDeclaredEnd);
        return baStream.size();
    }
    // A length that does not even cover the header says nothing about the end.
    if (header.nDeclared < nHeader && baStream.size() > header.nPayloadStart)
        return baStream.size();
    // The frame is still incomplete. On a closed connection nothing more can come, so what arrived
    // is taken as the frame.
    return bClosed ? baStream.size() : -1;
}

ZuCheckResult checkLength(const QByteArray &baFrame, const Header &header)
{
    const int nHeader = header.nPayloadStart - header.nStart;
    const QByteArray baPayload = baFrame.mid(nHeader);
    const qint64 nBytes = baFrame.size();
    const qint64 nDeclared = header.nDeclared;
    const QString strSizes =
            QStringLiteral("declared %1, frame has %2 bytes").arg(nDeclared).arg(nBytes);

    // The number is right but may be spelled oddly: "FCS012#hello" has 12 bytes and declares 12,
    // yet its field is not "12", so it gets a warning and not a failure.
    if (nDeclared == nBytes) {
        const QByteArray baField = header.baLengthField;
        if (baField != QByteArray::number(nDeclared)) {
            return ZuCheckResult::warn(
                    QStringLiteral("length field \"%1\" is not plain digits; the library "
                                   "reads it as %2, but leading zeros, plus signs and "
                                   "blanks are easy to get wrong")
                            .arg(QString::fromLatin1(baField))
                            .arg(nDeclared));
        }
        return ZuCheckResult::pass();
    }
    const int nDigits = header.baLengthField.size();
    // Only a declared end between the header and the end of the frame leaves bytes behind it.
    // Otherwise this stays empty and the stray byte test does not apply.
    const QByteArray baAfter =
            nDeclared >= nHeader && nDeclared < nBytes ? baFrame.mid(int(nDeclared)) : QByteArray();
    // The first match names the mistake, so the order decides where several fit. "FCS5#hello"
    // counts only the payload; "FCS9#hello" has 10 bytes and leaves out its one digit. With 99
    // bytes besides the digits, "101" adds two digits for a total that needs three, and the frame
    // has 102.
    QString strMistake;
    if (!baAfter.isEmpty() && baAfter.trimmed().isEmpty())
        strMistake =
                QStringLiteral(
                        "%1 stray byte(s) after the frame (\"%2\"): the library takes them as the "
                        "start of the next frame and stops reading")
                        .arg(baAfter.size())
                        .arg(QString::fromLatin1(baAfter)
                                     .replace(QLatin1Char('\n'), QStringLiteral("\\n"))
                                     .replace(QLatin1Char('\r'), QStringLiteral("\\r")));
    else if (nDeclared == 0)
        strMistake = QStringLiteral("length field \"%1\" does not convert")
                             .arg(QString::fromLatin1(header.baLengthField));
    else if (nDeclared == characterCount(baFrame) || nDeclared == utf16Count(baFrame))
        strMistake = QStringLiteral("frame length counts characters, not bytes");
    else if (nDeclared == baPayload.size())
        strMistake = QStringLiteral("frame length counts only the payload");
    else if (nDeclared == characterCount(baPayload) || nDeclared == utf16Count(baPayload))
        strMistake = QStringLiteral("frame length counts only the payload's characters");
    else if (nDeclared == nBytes - nDigits)
        strMistake = QStringLiteral("frame length leaves out its own digits");
    else if (nDigits > 1 && nDeclared == nBytes - nDigits + 1)
        strMistake = QStringLiteral(
                "frame length counts one digit for itself: the field has as many digits as "
                "the total it spells");
    else if (nDeclared == nBytes - nDigits + QByteArray::number(nBytes - nDigits).size())
        strMistake = QStringLiteral(
                "frame length counts the digits of the total without them: when adding the "
                "digits adds a digit (99 -> 100), count again");
    else
        strMistake = QStringLiteral("frame length is wrong");
    return ZuCheckResult::fail(strMistake + QStringLiteral(": ") + strSizes);
}

// Returns the index of the byte that begins the first bad sequence, even when a later byte of it
// is at fault, or -1 when all is valid. Empty input is valid.
int invalidUtf8At(const QByteArray &baBytes)
{
    const int nSize = baBytes.size();
    for (int i = 0; i < nSize;) {
        const uchar c = uchar(baBytes.at(i));
        int nMore = 0;
        uint nMin = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            // C0 and C1 are left out because they could begin only overlong forms. nMin is the
            // smallest code point that needs this many bytes.
            nMore = 1;
            nMin = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            nMore = 2;
            nMin = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            nMore = 3;
            nMin = 0x10000;
        } else {
            return i;
        }
        // The sequence is cut off by the end of the data. Testing this first keeps the loop below
        // from reading past the end.
        if (i + nMore >= nSize)
            return i;
        // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or
        // three further bytes. E2 82 AC gives 2, then 0x82, then 0x20AC.
        uint nCode = c & (0x3F >> nMore);
        for (int k = 1; k <= nMore; ++k) {
            const uchar d = uchar(baBytes.at(i + k));
            if ((d & 0xC0) != 0x80)
                return i;
            nCode = (nCode << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
        if (nCode < nMin || (nCode >= 0xD800 && nCode <= 0xDFFF) || nCode > 0x10FFFF)
            return i;
        i += nMore + 1;
    }
    return -1;
}

QString preview(const QByteArray &baBytes, int nMax)
{
    int nCut = qMin(nMax, int(baBytes.size()));
    // A continuation byte at the cut belongs to a sequence that began before
    // it: cut in front of that sequence instead (at most three steps back).
    const int nLimit = nCut - 3;
    // For "a" and a two-byte "é" with nMax 2, the byte at the cut is a continuation byte, so the
    // cut moves to 1 and the text reads "a...". When nothing is cut off, the size test stops the
    // loop before it reads past the end.
    while (nCut > 0 && nCut > nLimit && nCut < baBytes.size()
           && (uchar(baBytes.at(nCut)) & 0xC0) == 0x80)
        --nCut;
    QString strText = QString::fromUtf8(baBytes.constData(), nCut);
    strText.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    strText.replace(QLatin1Char('\r'), QStringLiteral("\\r"));
    return QLatin1Char('"') + strText
            + (nCut < baBytes.size() ? QStringLiteral("...\"") : QStringLiteral("\""));
}

// Shows hex and text side by side: "OK\n" gives 4f 4b 0a and |OK\n|. A newline takes two
// characters in the text, so the columns do not line up byte for byte.
QString dump(const QByteArray &baBytes, int nMax)
{
    const QByteArray baShown = baBytes.left(nMax);
    QString strText;
    for (char c : baShown) {
        const uchar u = uchar(c);
        if (c == '\n')
            strText += QStringLiteral("\\n");
        else if (u >= 0x20 && u < 0x7f)
            strText += QLatin1Char(c);
        else
            strText += QLatin1Char('.');
    }
    QString strResult = QString::fromLatin1(baShown.toHex(' ')) + QStringLiteral("  |") + strText
            + QLatin1Char('|');
    if (baBytes.size() > nMax)
        strResult += QStringLiteral(" ... %1 more bytes").arg(baBytes.size() - nMax);
    return strResult;
}

} // namespace ZuCheckStream
