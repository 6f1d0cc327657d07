// SPDX-License-Identifier: MIT
#include "ZuAnswer.h"

#include "ZuJsonDecoder.h"
#include "platform/ZuQtCompat.h"
#include "wire/ZuFrameReader.h"

#include <cstring>

namespace {

constexpr int kIdDigits = 4;
constexpr char kRawMarker[] = "raw:";
constexpr int kRawMarkerSize = 4;

// value() of plain ASCII bytes, which read the same as their text.
QVariant asciiValue(const char *pData, int nSize)
{
    const int nBody = qMin(nSize, kIdDigits + 1);
    const char *pBody = pData + nBody;
    const int nBodySize = nSize - nBody;
    if (nBodySize >= kRawMarkerSize && std::memcmp(pBody, kRawMarker, kRawMarkerSize) == 0)
        return QVariant(QString::fromLatin1(pBody + kRawMarkerSize, nBodySize - kRawMarkerSize));
    return ZuJsonDecoder::decode(pBody, nBodySize);
}

} // namespace

namespace ZuAnswer {

short id(const QString &strPayload)
{
    return zuToShort16(strPayload.left(kIdDigits));
}

QVariant value(const QString &strPayload)
{
    // A view of the body, so that a large answer is copied once, not per step.
    const QStringView body = QStringView(strPayload).mid(qMin(strPayload.size(), kIdDigits + 1));
    if (body.startsWith(QLatin1String(kRawMarker)))
        return QVariant(body.mid(kRawMarkerSize).toString());
    const QByteArray baBody = body.toUtf8();
    return ZuJsonDecoder::decode(baBody.constData(), baBody.size());
}

QVariant value(const char *pData, int nSize)
{
    // Only plain ASCII reads the same as bytes and as text: any other byte
    // may be replaced, or end the text, on its way through payloadText().
    if (!ZuFrameReader::isPlainAscii(pData, nSize))
        return value(ZuFrameReader::payloadText(pData, nSize));
    return asciiValue(pData, nSize);
}

short id(const ZuMessage &message)
{
    if (!message.bAscii)
        return id(message.strText);
    return zuToShort16(QString::fromLatin1(message.baAscii.constData(),
                                           qMin(int(message.baAscii.size()), kIdDigits)));
}

QVariant value(const ZuMessage &message)
{
    if (!message.bAscii)
        return value(message.strText);
    return asciiValue(message.baAscii.constData(), int(message.baAscii.size()));
}

} // namespace ZuAnswer
