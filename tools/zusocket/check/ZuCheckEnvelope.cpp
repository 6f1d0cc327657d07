// SPDX-License-Identifier: MIT
#include "ZuCheckEnvelope.h"

#include "ZuCheckStream.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonValue>
#include <QtCore/QString>

namespace ZuCheckEnvelope {

namespace {

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Digits in front of the first '#', when there are one to four and nothing else.
int hexPrefixLength(const QByteArray &baPayload)
{
    // "1a#{}" gives 2. No '#', one at the very start, or one after more than four characters gives
    // -1.
    const int nHash = baPayload.indexOf('#');
    if (nHash < 1 || nHash > 4)
        return -1;
    for (int i = 0; i < nHash; ++i) {
        if (!isHex(baPayload.at(i)))
            return -1;
    }
    return nHash;
}

} // namespace

// Lower-case hex, padded to four digits: 26 becomes "001a".
QString wireId(int nId)
{
    return QString::number(nId, 16).rightJustified(4, QLatin1Char('0'));
}

// Reads the first four characters as a signed 16-bit hex number. What does not parse or exceeds
// 7fff comes out as 0, so "1a#{" reads as 0 and not as 26.
int libraryId(const QByteArray &baPayload)
{
    return QString::fromUtf8(baPayload).left(4).toShort(nullptr, 16);
}

// Finds the request an answer was meant for even when its id lacks the padding: "1a#{}" gives 26,
// where libraryId() gives 0. Returns -1 when neither reading works.
int looseId(const QByteArray &baPayload)
{
    const int nDigits = hexPrefixLength(baPayload);
    if (nDigits > 0 && nDigits < 4)
        return baPayload.left(nDigits).toInt(nullptr, 16);
    if (baPayload.size() >= 4) {
        bool bOk = false;
        // The flag tells a real "0000" from text that is no number; both convert to 0.
        const int nId = QString::fromUtf8(baPayload).left(4).toShort(&bOk, 16);
        if (bOk)
            return nId;
    }
    return -1;
}

// Must split where looseId() does: after the '#' of a short id, otherwise after four id characters
// and one separator of any kind. A payload of five bytes or fewer without a short id has an empty
// body.
QByteArray looseBody(const QByteArray &baPayload)
{
    const int nDigits = hexPrefixLength(baPayload);
    if (nDigits > 0 && nDigits < 4)
        return baPayload.mid(nDigits + 1);
    return baPayload.mid(5);
}

// A wrong id fails at once; an id that reads correctly but is written differently, or an odd
// separator, only adds warnings, which merge() gathers in one result.
ZuCheckResult checkId(const QByteArray &baPayload, int nExpected)
{
    const QString strExpected = wireId(nExpected);
    const int nDigits = hexPrefixLength(baPayload);
    // Tested before libraryId(), so that the message names the missing padding and not a puzzling
    // id 0.
    if (nDigits > 0 && nDigits < 4) {
        // The library reads four characters whatever comes, so a short id
        // shifts the body and, unless it happens to read as 0, the id too.
        return ZuCheckResult::fail(
                QStringLiteral("id echoed without its zero padding: answer starts %1, "
                               "expected \"%2#\"")
                        .arg(ZuCheckStream::preview(baPayload.left(nDigits + 1), 24), strExpected));
    }
    const int nRead = libraryId(baPayload);
    if (nRead != nExpected) {
        return ZuCheckResult::fail(
                QStringLiteral("answer starts %1, which the library reads as id %2; "
                               "expected \"%3\"")
                        .arg(ZuCheckStream::preview(baPayload.left(8), 24), wireId(nRead),
                             strExpected));
    }
    ZuCheckResult result;
    // For id 26, "001A" gets the upper-case warning; "  1a" gets the other one, since the
    // conversion ignores leading blanks.
    const QByteArray baEchoed = baPayload.left(4);
    if (baEchoed != strExpected.toLatin1()) {
        if (baEchoed.toLower() == strExpected.toLatin1())
            result.merge(ZuCheckResult::warn(
                    QStringLiteral("id echoed in upper case (%1); the library "
                                   "accepts it, but echoing the four characters "
                                   "as received is safer")
                            .arg(ZuCheckStream::preview(baEchoed, 24))));
        else
            result.merge(ZuCheckResult::warn(
                    QStringLiteral("id echoed as %1; the library reads it as "
                                   "\"%2\", but echoing the four characters as "
                                   "received is safer")
                            .arg(ZuCheckStream::preview(baEchoed, 24), strExpected)));
    }
    // The length test comes first because at(4) needs a fifth byte.
    if (baPayload.size() < 5) {
        result.merge(ZuCheckResult::warn(QStringLiteral("answer %1 has no separator and no body")
                                                 .arg(ZuCheckStream::preview(baPayload, 24))));
    } else if (baPayload.at(4) != '#') {
        result.merge(
                ZuCheckResult::warn(QStringLiteral("separator after the id is '%1', not '#'; the "
                                                   "library skips any character there")
                                            .arg(QLatin1Char(baPayload.at(4)))));
    }
    return result;
}

// Accepts "raw:" text or a JSON object or array. The checks after that only choose the most
// helpful message for a body that has already failed, from the specific to the general.
ZuCheckResult checkBody(const QByteArray &baPayload)
{
    const QByteArray baBody = looseBody(baPayload);
    if (baBody.startsWith("raw:"))
        return ZuCheckResult::pass();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(baBody, &error);
    if (error.error == QJsonParseError::NoError && (document.isObject() || document.isArray()))
        return ZuCheckResult::pass();

    // Must precede the bracket test: an empty body would become "[]", hold no element and end in
    // the general message.
    if (baBody.trimmed().isEmpty())
        return ZuCheckResult::fail(
                QStringLiteral("answer body is empty: send a JSON object or array, "
                               "or text after \"raw:\""));
    if (baBody.toLower().startsWith("raw:"))
        return ZuCheckResult::fail(
                QStringLiteral("raw marker %1 is not lower case: the library looks "
                               "for exactly \"raw:\" and parses the rest as JSON")
                        .arg(ZuCheckStream::preview(baBody.left(4), 24)));
    // Wrapped in brackets, a bare JSON value becomes a valid one-element array.
    const QJsonDocument wrapped = QJsonDocument::fromJson('[' + baBody + ']', &error);
    // The size test matters: 7 becomes [7] and is a bare number, while 1,2 becomes [1,2], has two
    // elements and is reported as no JSON.
    if (error.error == QJsonParseError::NoError && wrapped.array().size() == 1) {
        const QJsonValue value = wrapped.array().at(0);
        // Objects and arrays have passed above, so what is no string, number or boolean here is
        // null.
        const QString strKind = value.isString() ? QStringLiteral("a bare string")
                : value.isDouble()               ? QStringLiteral("a bare number")
                : value.isBool()                 ? QStringLiteral("a bare boolean")
                                                 : QStringLiteral("a bare null");
        return ZuCheckResult::fail(
                QStringLiteral("JSON answer is %1 (%2): only an object or an array is "
                               "a valid top-level value, e.g. {\"value\": ...}")
                        .arg(strKind, ZuCheckStream::preview(baBody, 24)));
    }
    return ZuCheckResult::fail(
            QStringLiteral("answer body %1 is neither JSON nor \"raw:\" text: the "
                           "library parses it as JSON and gets nothing")
                    .arg(ZuCheckStream::preview(baBody, 24)));
}

} // namespace ZuCheckEnvelope
