// SPDX-License-Identifier: MIT
#ifndef ZUTESTSTRINGS_H
#define ZUTESTSTRINGS_H

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <initializer_list>

// A string list from UTF-8 literals, for test rows: the tree builds with
// QT_NO_CAST_FROM_ASCII, and a QStringLiteral per element would bury the values.
inline QStringList zuStrings(std::initializer_list<const char *> listUtf8)
{
    QStringList listResult;
    for (const char *pszUtf8 : listUtf8)
        listResult.append(QString::fromUtf8(pszUtf8));
    return listResult;
}

#endif // ZUTESTSTRINGS_H
