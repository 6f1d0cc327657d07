// SPDX-License-Identifier: MIT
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
    // A view of the body, so that a large answer is copied once, not per step.
    const QStringView body = QStringView(strPayload).mid(qMin(strPayload.size(), kIdDigits + 1));
    if (body.startsWith(QLatin1String(kRawMarker)))
        return QVariant(body.mid(kRawMarkerSize).toString());
    return QJsonDocument::fromJson(body.toUtf8()).toVariant();
}

} // namespace ZuAnswer
