#include "ZuAnswer.h"

#include "ZuQtCompat.h"

#include <QtCore/QJsonDocument>

namespace {

constexpr int kIdDigits = 4;
constexpr char kRawMarker[] = "raw:";
constexpr int kRawMarkerSize = 4;

} // namespace

namespace ZuAnswer {

short id(const QString &strPayload)
{
    return zuToShort16(strPayload.left(kIdDigits));
}

QVariant value(const QString &strPayload)
{
    const QString strBody = strPayload.mid(kIdDigits + 1);
    if (strBody.startsWith(QLatin1String(kRawMarker)))
        return QVariant(strBody.mid(kRawMarkerSize));
    return QJsonDocument::fromJson(strBody.toUtf8()).toVariant();
}

} // namespace ZuAnswer
