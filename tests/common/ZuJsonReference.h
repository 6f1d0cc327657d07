// SPDX-License-Identifier: MIT
#ifndef ZUJSONREFERENCE_H
#define ZUJSONREFERENCE_H

#include <QtCore/QByteArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonParseError>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <cstring>

#if defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define ZU_JSON_REFERENCE_LSAN 1
#  endif
#elif defined(__SANITIZE_ADDRESS__)
#  define ZU_JSON_REFERENCE_LSAN 1
#endif
#ifdef ZU_JSON_REFERENCE_LSAN
#  include <sanitizer/lsan_interface.h>
#endif

// What the JSON decoder is held to, shared by its tests and its fuzz target.

// Qt's own reading of JSON text. Qt 5's parser leaks on an object that
// repeats a key holding an array or object; here it is the reference, not
// the code under test, so LeakSanitizer does not count what it allocates.
inline QVariant zuQtJsonVariant(const QByteArray &baJson, QJsonParseError *pError)
{
#ifdef ZU_JSON_REFERENCE_LSAN
    __lsan::ScopedDisabler disabler;
#endif
    return QJsonDocument::fromJson(baJson, pError).toVariant();
}

// Whether two variants are the same down to every value's type, a double's
// bits (-0.0 is not 0.0) and a string's null-ness; else *pWhere names the
// first difference by its path ("/items/3/name").
inline bool zuIdenticalVariants(const QVariant &a, const QVariant &b, QString *pWhere,
                                const QString &strPath = QString())
{
    auto differ = [&](const QString &strWhat) {
        if (pWhere)
            *pWhere = (strPath.isEmpty() ? QStringLiteral("/") : strPath) + QLatin1String(": ")
                    + strWhat;
        return false;
    };
    if (a.userType() != b.userType())
        return differ(
                QStringLiteral("type %1 against %2")
                        .arg(QString::fromLatin1(a.typeName()), QString::fromLatin1(b.typeName())));
    switch (a.userType()) {
    case QMetaType::QVariantMap: {
        const QVariantMap mapA = a.toMap();
        const QVariantMap mapB = b.toMap();
        if (mapA.keys() != mapB.keys())
            return differ(QStringLiteral("keys differ"));
        for (auto it = mapA.constBegin(); it != mapA.constEnd(); ++it) {
            if (!zuIdenticalVariants(it.value(), mapB.value(it.key()), pWhere,
                                     strPath + QLatin1Char('/') + it.key()))
                return false;
        }
        return true;
    }
    case QMetaType::QVariantList: {
        const QVariantList listA = a.toList();
        const QVariantList listB = b.toList();
        if (listA.size() != listB.size())
            return differ(
                    QStringLiteral("%1 items against %2").arg(listA.size()).arg(listB.size()));
        for (int i = 0; i < listA.size(); ++i) {
            if (!zuIdenticalVariants(listA.at(i), listB.at(i), pWhere,
                                     strPath + QLatin1Char('/') + QString::number(i)))
                return false;
        }
        return true;
    }
    case QMetaType::Double: {
        const double dA = a.toDouble();
        const double dB = b.toDouble();
        if (std::memcmp(&dA, &dB, sizeof dA) != 0)
            return differ(QStringLiteral("%1 against %2").arg(dA, 0, 'g', 17).arg(dB, 0, 'g', 17));
        return true;
    }
    case QMetaType::QString:
        if (a.toString() != b.toString() || a.toString().isNull() != b.toString().isNull())
            return differ(QStringLiteral("\"%1\" against \"%2\"").arg(a.toString(), b.toString()));
        return true;
    default:
        return a == b ? true : differ(QStringLiteral("values differ"));
    }
}

#endif // ZUJSONREFERENCE_H
