// SPDX-License-Identifier: MIT
#ifndef ZUQTCOMPAT_H
#define ZUQTCOMPAT_H

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include <cstring>

// The conversions the wire depends on, reading alike on Qt 5 and Qt 6: each
// gives Qt 5's result, so a companion sees the same library on either build.

namespace ZuQtCompat {

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
// Qt 5 takes Unicode white space around a number and U+2212 as its minus sign,
// and fails on a zero character; Qt 6 takes ASCII only and stops at a zero. The
// text is brought to the ASCII form that Qt 6 reads as Qt 5 reads the original.
inline bool numberText(const QString &strText, QString &strNumber)
{
    strNumber = strText.trimmed();
    if (strNumber.contains(QChar(0)))
        return false;
    if (strNumber.startsWith(QChar(0x2212)))
        strNumber[0] = QLatin1Char('-');
    return true;
}
#endif

} // namespace ZuQtCompat

// QString::toUInt(pOk, 10) as Qt 5 reads it.
inline uint zuToUInt10(const QString &strText, bool *pOk = nullptr)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    QString strNumber;
    if (!ZuQtCompat::numberText(strText, strNumber)) {
        if (pOk)
            *pOk = false;
        return 0;
    }
    return strNumber.toUInt(pOk, 10);
#else
    return strText.toUInt(pOk, 10);
#endif
}

// QString::toShort(pOk, 16) as Qt 5 reads it.
inline short zuToShort16(const QString &strText, bool *pOk = nullptr)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    QString strNumber;
    if (!ZuQtCompat::numberText(strText, strNumber)) {
        if (pOk)
            *pOk = false;
        return 0;
    }
    return strNumber.toShort(pOk, 16);
#else
    return strText.toShort(pOk, 16);
#endif
}

// UTF-8 text that ends at the first zero byte, as Qt 5's QString::fromUtf8 of a
// byte array ends it (Qt 6 decodes the zero and what follows). The zero is
// searched with memchr: Qt 5's qstrnlen steps byte by byte, which cost as much
// as the decoding itself, whose ASCII runs Qt already converts 16 bytes at a time.
inline QString zuFromUtf8(const char *pData, qsizetype nSize)
{
    if (nSize <= 0)
        return QString::fromUtf8(pData, 0);
    const void *pZero = std::memchr(pData, 0, size_t(nSize));
    return QString::fromUtf8(pData, int(pZero ? static_cast<const char *>(pZero) - pData : nSize));
}

inline QString zuFromUtf8(const QByteArray &baData)
{
    return zuFromUtf8(baData.constData(), baData.size());
}

#endif // ZUQTCOMPAT_H
