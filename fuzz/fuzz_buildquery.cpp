// SPDX-License-Identifier: MIT
// The query builder over arbitrary maps. The input is keys and values
// separated by 0x01 bytes; a key that starts with 0x02 is inserted once more
// beside the existing entries. The result is read back with the map's own
// keys: the pairs come in key order and every value percent-decodes to itself.

#include "ZuFuzzCheck.h"
#include "ZuSocketClient.h"

#include <QtCore/QByteArrayList>

#include <cstdint>

namespace {

bool isEncodedByte(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
            || c == '.' || c == '_' || c == '~' || c == '%';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    if (nSize > 1 << 16)
        return 0;
    const QByteArrayList listParts =
            QByteArray::fromRawData(reinterpret_cast<const char *>(pData), int(nSize))
                    .split('\x01');
    QMap<QString, QString> mapParams;
    for (int i = 0; i + 1 < listParts.size(); i += 2) {
        const QByteArray baKey = listParts.at(i);
        const QString strValue = QString::fromUtf8(listParts.at(i + 1));
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
        if (baKey.startsWith('\x02')) {
            // Deprecated in 5.15, yet a QMap can still hold such entries.
            QT_WARNING_PUSH
            QT_WARNING_DISABLE_DEPRECATED
            mapParams.insertMulti(QString::fromUtf8(baKey.mid(1)), strValue);
            QT_WARNING_POP
            continue;
        }
#endif
        mapParams.insert(QString::fromUtf8(baKey), strValue);
    }

    const QString strPrefix = QStringLiteral("s://p");
    const QString strQuery =
            ZuSocketClient::buildQuery(QStringLiteral("s"), QStringLiteral("p"), mapParams);
    ZU_FUZZ_CHECK(strQuery.startsWith(strPrefix));
    if (mapParams.isEmpty()) {
        ZU_FUZZ_CHECK(strQuery == strPrefix);
        return 0;
    }
    ZU_FUZZ_CHECK(strQuery.at(strPrefix.size()) == QLatin1Char('?'));

    int nPos = strPrefix.size() + 1;
    const QList<QString> listKeys = mapParams.keys();
    for (int i = 0; i < listKeys.size(); ++i) {
        const QString &strKey = listKeys.at(i);
        if (i > 0) {
            ZU_FUZZ_CHECK(nPos < strQuery.size() && strQuery.at(nPos) == QLatin1Char('&'));
            ++nPos;
        }
        ZU_FUZZ_CHECK(strQuery.mid(nPos, strKey.size()) == strKey);
        nPos += strKey.size();
        ZU_FUZZ_CHECK(nPos < strQuery.size() && strQuery.at(nPos) == QLatin1Char('='));
        ++nPos;
        // An encoded value holds no "&", so it runs to the next one.
        const bool bLast = i + 1 == listKeys.size();
        const int nEnd = bLast ? strQuery.size() : strQuery.indexOf(QLatin1Char('&'), nPos);
        ZU_FUZZ_CHECK(nEnd >= nPos);
        const QByteArray baEncoded = strQuery.mid(nPos, nEnd - nPos).toLatin1();
        for (char c : baEncoded)
            ZU_FUZZ_CHECK(isEncodedByte(c));
        ZU_FUZZ_CHECK(QString::fromUtf8(QByteArray::fromPercentEncoding(baEncoded))
                      == mapParams.value(strKey));
        nPos = nEnd;
    }
    ZU_FUZZ_CHECK(nPos == strQuery.size());
    return 0;
}
