// SPDX-License-Identifier: MIT
// The JSON decoder against Qt's own parser over arbitrary bytes: the same
// variant down to each value's type, a double's bits and a string's
// null-ness, or the same error at the same offset. Text the decoder leaves to
// Qt's parser may meet Qt 5's leak on repeated keys, which is Qt's: the
// decoder first runs with leaks ignored, then once more, watched, when it
// decoded the text itself.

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

    auto decode = [&baCopy](QJsonParseError *pError, bool *pByQt) {
        pError->error = QJsonParseError::UnterminatedObject;
        pError->offset = -1;
        return ZuJsonDecoder::decode(baCopy.constData(), baCopy.size(), pError, pByQt);
    };
    bool bByQt = true;
    QJsonParseError error;
    QVariant decoded;
    {
#ifdef ZU_JSON_REFERENCE_LSAN
        __lsan::ScopedDisabler disabler;
#endif
        decoded = decode(&error, &bByQt);
    }
    checkSame(decoded, error, expected, qtError);
    if (!bByQt) {
        decoded = decode(&error, &bByQt);
        ZU_FUZZ_CHECK(!bByQt);
        checkSame(decoded, error, expected, qtError);
    }
    return 0;
}
