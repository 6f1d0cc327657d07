// SPDX-License-Identifier: MIT
#include "ZuSocketClient.h"

#include <QtCore/QStringList>

namespace {

template <typename Map>
QString composeQuery(const QString &strScheme, const QString &strPath, const Map &mapParams)
{
    QStringList listPairs;
    // keys() repeats a key once per multi-inserted entry; value() gives each the latest.
    const QList<QString> listKeys = mapParams.keys();
    // A key inserted with 1 and then 2 thus yields "a=2&a=2".
    for (const QString &strKey : listKeys) {
        const QByteArray baValue = mapParams.value(strKey).toUtf8().toPercentEncoding();
        listPairs.append(strKey + QLatin1Char('=') + QString::fromLatin1(baValue));
    }

    const QString strQuery = listPairs.join(QLatin1Char('&'));
    QString strResult = strScheme + QLatin1String("://") + strPath;
    // An empty map adds no "?".
    if (!strQuery.isEmpty())
        strResult += QLatin1Char('?') + strQuery;
    return strResult;
}

} // namespace

QString ZuSocketClient::buildQuery(const QString &strScheme, const QString &strPath,
                                   const QMap<QString, QString> &mapParams)
{
    return composeQuery(strScheme, strPath, mapParams);
}

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
// Qt 6 no longer derives QMultiMap from QMap, so the overload above cannot take one there.
QString ZuSocketClient::buildQuery(const QString &strScheme, const QString &strPath,
                                   const QMultiMap<QString, QString> &mapParams)
{
    return composeQuery(strScheme, strPath, mapParams);
}
#endif
