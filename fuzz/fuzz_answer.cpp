// SPDX-License-Identifier: MIT
// Answer decoding over arbitrary payloads: no crash, the id read the way a
// four-character base-16 prefix reads, a "raw:" body handed back as is, and
// the payload's bytes decoded to exactly what its text decodes to, with
// LeakSanitizer watching every input.

#include "ZuFuzzCheck.h"
#include "client/ZuAnswer.h"
#include "wire/ZuFrameReader.h"

#include <cstdint>

namespace {

void checkAnswer(const uint8_t *pData, size_t nSize)
{
    const QString strPayload = QString::fromUtf8(reinterpret_cast<const char *>(pData), int(nSize));

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // The library reads ids as Qt 5 does, which Qt 6's own reading of some
    // prefixes (a zero character among spaces) no longer matches.
    ZU_FUZZ_CHECK(ZuAnswer::id(strPayload) == strPayload.left(4).toShort(nullptr, 16));
#endif
    const QVariant value = ZuAnswer::value(strPayload);
    if (value.isValid() && !strPayload.mid(5).startsWith(QLatin1String("raw:")))
        ZU_FUZZ_CHECK(value.userType() == QMetaType::QVariantMap
                      || value.userType() == QMetaType::QVariantList);

    // Bytes and text give the same id and variant, down to a null against an
    // empty string; the message is made the way the connection makes it.
    const char *pBytes = reinterpret_cast<const char *>(pData);
    const QString strText = ZuFrameReader::payloadText(pBytes, int(nSize));
    const QVariant fromText = ZuAnswer::value(strText);
    const QVariant fromBytes = ZuAnswer::value(pBytes, int(nSize));
    ZU_FUZZ_CHECK(fromBytes.userType() == fromText.userType() && fromBytes == fromText);
    ZU_FUZZ_CHECK(fromBytes.toString().isNull() == fromText.toString().isNull());
    ZuMessage message;
    message.bAscii = ZuFrameReader::isPlainAscii(pBytes, int(nSize));
    if (message.bAscii)
        message.baAscii = QByteArray(pBytes, int(nSize));
    else
        message.strText = strText;
    ZU_FUZZ_CHECK(message.text() == strText);
    ZU_FUZZ_CHECK(ZuAnswer::id(message) == ZuAnswer::id(strText));
    const QVariant fromMessage = ZuAnswer::value(message);
    ZU_FUZZ_CHECK(fromMessage.userType() == fromText.userType() && fromMessage == fromText);

    // The same bytes as the body of a well-formed raw answer to a real id.
    const short nId = short(nSize ? pData[0] * 2 + (nSize & 1) : 0);
    const QString strRaw = QString::asprintf("%04x#raw:", nId) + strPayload;
    ZU_FUZZ_CHECK(ZuAnswer::id(strRaw) == nId);
    const QVariant raw = ZuAnswer::value(strRaw);
    ZU_FUZZ_CHECK(raw.userType() == QMetaType::QString && raw.toString() == strPayload);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    checkAnswer(pData, nSize);
    return 0;
}
