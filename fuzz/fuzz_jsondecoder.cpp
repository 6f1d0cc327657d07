// SPDX-License-Identifier: MIT
// The JSON decoder against Qt's own parser over arbitrary bytes: the same
// variant down to each value's type, a double's bits and a string's
// null-ness, or the same error at the same offset. LeakSanitizer watches the
// decoder on every input, the text it leaves to Qt's parser included; only
// the reference, Qt's parser on the text as it is, is left unwatched.

#include "ZuFuzzCheck.h"
#include "ZuJsonReference.h"
#include "client/ZuJsonDecoder.h"

#include <cstdint>

namespace {

void checkSame(const QVariant &decoded, const QJsonParseError &error, const QVariant &expected,
               const QJsonParseError &qtError)
{
    ZU_FUZZ_CHECK(error.error == qtError.error);
    ZU_FUZZ_CHECK(error.offset == qtError.offset);
    QString strWhere;
    if (!zuIdenticalVariants(decoded, expected, &strWhere)) {
        std::fprintf(stderr, "%s\n", qPrintable(strWhere));
        ZU_FUZZ_CHECK(!"the decoder's variant differs from Qt's");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    // A copy of exactly nSize bytes, so that a read past the end is caught.
    const QByteArray baCopy(reinterpret_cast<const char *>(pData), int(nSize));
    QJsonParseError qtError;
    const QVariant expected = zuQtJsonVariant(baCopy, &qtError);

    QJsonParseError error;
    error.error = QJsonParseError::UnterminatedObject;
    error.offset = -1;
    const QVariant decoded = ZuJsonDecoder::decode(baCopy.constData(), baCopy.size(), &error);
    checkSame(decoded, error, expected, qtError);
    return 0;
}
