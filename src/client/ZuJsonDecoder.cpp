// SPDX-License-Identifier: MIT
#include "ZuJsonDecoder.h"

#include <QtCore/QJsonDocument>

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Answers up to this size are parsed by a parser kept per thread, whose
// buffers (about 14 bytes per byte of text) are then reused; a larger one gets
// buffers of its own, freed once it is decoded.
constexpr size_t kKeptParserBytes = 128 * 1024;

// String values up to this size are shared within an answer.
constexpr size_t kSharedValueBytes = 8;

// The size up to which libstdc++'s std::sort sorts by insertion.
constexpr int kQt5InsertionSortMembers = 16;

constexpr std::string_view kByteOrderMark("\xef\xbb\xbf", 3);

// The decimal exponent past which a number's value stays clear of the
// smallest double, so that it cannot read as zero.
constexpr int kSafeExponent = -300;

QVariant qtDecode(const char *pData, qsizetype nSize, QJsonParseError *pError)
{
    return QJsonDocument::fromJson(QByteArray::fromRawData(pData, int(nSize)), pError).toVariant();
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Whether the JSON number at pData (already known to be well formed) could
// read as zero although one of its digits before any exponent is not zero.
bool mayUnderflow(const char *pData, size_t nSize)
{
    size_t i = pData[0] == '-' ? 1 : 0;
    int nLead = 0; // decimal exponent of the first digit that is not zero
    bool bNonZero = false;
    int nIntDigits = 0;
    for (; i < nSize && isDigit(pData[i]); ++i, ++nIntDigits) {
        if (!bNonZero && pData[i] != '0') {
            bNonZero = true;
            nLead = -nIntDigits; // corrected by the digit count below
        }
    }
    if (bNonZero)
        nLead += nIntDigits - 1;
    if (i < nSize && pData[i] == '.') {
        int nPlace = 0;
        for (++i; i < nSize && isDigit(pData[i]); ++i) {
            --nPlace;
            if (!bNonZero && pData[i] != '0') {
                bNonZero = true;
                nLead = nPlace;
            }
        }
    }
    if (!bNonZero)
        return false;
    long nExponent = 0;
    if (i < nSize && (pData[i] == 'e' || pData[i] == 'E')) {
        ++i;
        const bool bNegative = i < nSize && pData[i] == '-';
        if (i < nSize && (pData[i] == '-' || pData[i] == '+'))
            ++i;
        for (; i < nSize && isDigit(pData[i]) && nExponent < 1000000; ++i)
            nExponent = nExponent * 10 + (pData[i] - '0');
        if (bNegative)
            nExponent = -nExponent;
    }
    return nLead + nExponent < kSafeExponent;
}

// Qt's parser refuses a number that is not zero but reads as zero, where
// simdjson reads it as zero: whether the well-formed JSON text holds one.
bool holdsUnderflow(const char *pData, size_t nSize)
{
    for (size_t i = 0; i < nSize; ++i) {
        const char c = pData[i];
        if (c == '"') {
            for (++i; i < nSize && pData[i] != '"'; ++i) {
                if (pData[i] == '\\')
                    ++i;
            }
        } else if (c == '-' || isDigit(c)) {
            size_t nEnd = i + 1;
            while (nEnd < nSize
                   && (isDigit(pData[nEnd]) || pData[nEnd] == '.' || pData[nEnd] == 'e'
                       || pData[nEnd] == 'E' || pData[nEnd] == '-' || pData[nEnd] == '+'))
                ++nEnd;
            if (mayUnderflow(pData + i, nEnd - i)) {
                bool bOk = false;
                QByteArray::fromRawData(pData + i, int(nEnd - i)).toDouble(&bOk);
                if (!bOk)
                    return true;
            }
            i = nEnd - 1;
        }
    }
    return false;
}

// Builds Qt's variant from simdjson's document. Qt keeps a number as a 64-bit
// integer when it is integral and fits one (1.0 and 1e2 included), as a double
// otherwise; a repeated key keeps its last value (on Qt 5, in objects of up to
// 16 members).
// Qt's parser takes control characters unescaped inside a string, as the
// characters themselves, where simdjson refuses them: the text with each of
// them escaped, or an empty string when it has none to escape.
std::string withControlsEscaped(std::string_view json)
{
    std::string strOut;
    bool bEscaped = false;
    bool bInString = false;
    for (size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (bInString && uchar(c) < 0x20) {
            if (!bEscaped) {
                strOut.reserve(json.size() + 64);
                strOut.assign(json.data(), i);
                bEscaped = true;
            }
            static const char kHex[] = "0123456789abcdef";
            strOut += "\\u00";
            strOut += kHex[uchar(c) >> 4];
            strOut += kHex[uchar(c) & 15];
            continue;
        }
        if (bEscaped)
            strOut += c;
        if (c == '"') {
            bInString = !bInString;
        } else if (c == '\\' && bInString && i + 1 < json.size()) {
            // The escaped character goes as it is, a control character too.
            ++i;
            if (bEscaped)
                strOut += json[i];
        }
    }
    return strOut;
}

// QString::fromUtf8 drops one byte order mark at the start, which Qt keeps
// when the JSON string has it escaped (the only way it gets here).
QString text(std::string_view view)
{
    QString str = QString::fromUtf8(view.data(), int(view.size()));
    if (view.compare(0, 3, kByteOrderMark) == 0)
        str.prepend(QChar(0xfeff));
    return str;
}

class ZuVariantBuilder
{
public:
    // json: the text as it came; bEscaped: whether simdjson read it with
    // its control characters escaped.
    ZuVariantBuilder(std::string_view json, bool bEscaped)
        : m_json(json)
        , m_bEscaped(bEscaped)
    {
    }

    // Writes the element's variant into *pOut. Containers and strings are
    // made in place, where they are to stay, so that no reference count is
    // raised and dropped again on the way.
    void fill(QVariant *pOut, const simdjson::dom::element &element)
    {
        switch (element.type()) {
        case simdjson::dom::element_type::ARRAY: {
            const simdjson::dom::array array = element.get_array().value_unsafe();
            QVariantList &list = emplace<QVariantList>(pOut);
            list.reserve(int(array.size()));
            for (const simdjson::dom::element child : array) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
                fill(&list.emplaceBack(), child);
#else
                list.append(QVariant());
                fill(&list.last(), child);
#endif
            }
            return;
        }
        case simdjson::dom::element_type::OBJECT: {
            const simdjson::dom::object object = element.get_object().value_unsafe();
            QVariantMap &map = emplace<QVariantMap>(pOut);
            int nMembers = 0;
            for (const simdjson::dom::key_value_pair field : object) {
                // One look-up: operator[] takes two for a new key.
                fill(&map.insert(key(field.key), QVariant()).value(), field.value);
                ++nMembers;
            }
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
            if (map.size() < nMembers && nMembers > kQt5InsertionSortMembers
                && !keepQt5Survivors(object, nMembers, &map))
                m_bLeaveToQt = true;
#endif
            return;
        }
        case simdjson::dom::element_type::INT64:
            *pOut = QVariant(qlonglong(element.get_int64().value_unsafe()));
            return;
        case simdjson::dom::element_type::UINT64:
            // Only values past the largest qint64 come as unsigned, and Qt gives those as doubles.
            *pOut = QVariant(double(element.get_uint64().value_unsafe()));
            return;
        case simdjson::dom::element_type::DOUBLE:
            *pOut = number(element.get_double().value_unsafe());
            return;
        case simdjson::dom::element_type::STRING:
            emplace<QString>(pOut) = string(element.get_string().value_unsafe());
            return;
        case simdjson::dom::element_type::BOOL:
            *pOut = QVariant(element.get_bool().value_unsafe());
            return;
        case simdjson::dom::element_type::NULL_VALUE:
            break;
        }
        *pOut = QVariant::fromValue(nullptr);
    }

    // Whether a number read as zero, which Qt refuses when its text is not zero.
    bool sawZero() const
    {
        return m_bSawZero;
    }
    // Whether the text holds what only Qt's parser can tell.
    bool leaveToQt() const
    {
        return m_bLeaveToQt;
    }

private:
    // *pOut made a default T, and that T.
    template <typename T> static T &emplace(QVariant *pOut)
    {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        // Qt 6's typed constructors are inline, its construction by meta type is not.
        *pOut = QVariant(T());
#else
        *pOut = QVariant(qMetaTypeId<T>(), nullptr);
#endif
        return *static_cast<T *>(pOut->data());
    }

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // Qt 5 sorts an object's members by key with std::sort and keeps the last
    // of each run of equal keys. Up to 16 members std::sort is an insertion
    // sort, which keeps the text's order, so the last in the text wins; past
    // that its partitioning decides, and the same sort of the same keys tells
    // which member Qt keeps. *pMap holds the last of each key, as built. Qt
    // orders keys by code point, except two escaped ones, by UTF-16 code unit:
    // the two differ only between characters past U+FFFF and from U+E000 to
    // U+FFFF, so keys holding both, in a text with escapes, are left to Qt (false).
    bool keepQt5Survivors(const simdjson::dom::object &object, int nMembers, QVariantMap *pMap)
    {
        std::vector<std::pair<std::string_view, int>> vecOrder;
        vecOrder.reserve(size_t(nMembers));
        bool bBeyondBmp = false;
        bool bHighBmp = false;
        for (const simdjson::dom::key_value_pair field : object) {
            for (const char c : field.key) {
                // Qt 5 orders keys holding control characters its own way.
                if (uchar(c) < 0x20)
                    return false;
                bBeyondBmp = bBeyondBmp || uchar(c) >= 0xf0;
                bHighBmp = bHighBmp || uchar(c) == 0xee || uchar(c) == 0xef;
            }
            vecOrder.emplace_back(field.key, int(vecOrder.size()));
        }
        if (bBeyondBmp && bHighBmp && (m_bEscaped || m_json.find('\\') != std::string_view::npos))
            return false;
        // A string_view compares its bytes as unsigned, which orders UTF-8 by code point.
        std::sort(vecOrder.begin(), vecOrder.end(),
                  [](const std::pair<std::string_view, int> &a,
                     const std::pair<std::string_view, int> &b) { return a.first < b.first; });
        std::vector<bool> vecKept(size_t(nMembers), false);
        for (size_t i = 0; i < vecOrder.size(); ++i) {
            if (i + 1 == vecOrder.size() || vecOrder[i + 1].first != vecOrder[i].first)
                vecKept[size_t(vecOrder[i].second)] = true;
        }
        size_t nIndex = 0;
        for (const simdjson::dom::key_value_pair field : object) {
            if (vecKept[nIndex++])
                fill(&pMap->insert(key(field.key), QVariant()).value(), field.value);
        }
        return true;
    }
#endif

    QVariant number(double dValue)
    {
        if (dValue == 0) {
            m_bSawZero = true;
            return QVariant(qlonglong(0));
        }
        // -2^63 is a qint64, 2^63 is not; the range test fails for NaN too.
        if (dValue >= -9223372036854775808.0 && dValue < 9223372036854775808.0
            && std::trunc(dValue) == dValue)
            return QVariant(qlonglong(dValue));
        return QVariant(dValue);
    }

    // Records repeat their keys and short values ("ok", "a"): one QString per
    // such text and answer, shared by every map and list that holds it.
    struct CachedText {
        std::string_view view; // into the parser's string buffer, valid while it decodes
        QString str;
        bool bSet = false;
    };
    using TextCache = std::array<CachedText, 64>;

    static const QString &cached(TextCache &cache, std::string_view view)
    {
        const size_t nSlot = view.empty()
                ? 0
                : (view.size() * 31 + uchar(view.front()) * 7 + uchar(view.back())) % cache.size();
        CachedText &entry = cache[nSlot];
        if (!entry.bSet || entry.view != view) {
            entry.view = view;
            entry.str = text(view);
            entry.bSet = true;
        }
        return entry.str;
    }

    const QString &key(std::string_view view)
    {
        return cached(m_listKeys, view);
    }

    QString string(std::string_view view)
    {
        return view.size() <= kSharedValueBytes ? cached(m_listValues, view) : text(view);
    }

    const std::string_view m_json;
    const bool m_bEscaped;
    TextCache m_listKeys;
    TextCache m_listValues;
    bool m_bSawZero = false;
    bool m_bLeaveToQt = false;
};

// A parser and a buffer for the padded copy of the text it reads: kept per
// thread for answers up to kKeptParserBytes, made per answer beyond.
struct ZuJsonParser {
    explicit ZuJsonParser(size_t nCapacity)
        : parser(nCapacity)
    {
    }

    // simdjson reads up to SIMDJSON_PADDING bytes past the text's end.
    simdjson::simdjson_result<simdjson::dom::element> parse(const char *pData, size_t nSize)
    {
        if (nSize + simdjson::SIMDJSON_PADDING > nBufferSize) {
            nBufferSize = nSize + simdjson::SIMDJSON_PADDING;
            pBuffer.reset(new char[nBufferSize]);
        }
        std::memcpy(pBuffer.get(), pData, nSize);
        std::memset(pBuffer.get() + nSize, 0, simdjson::SIMDJSON_PADDING);
        return parser.parse(pBuffer.get(), nSize, false);
    }

    simdjson::dom::parser parser;
    std::unique_ptr<char[]> pBuffer;
    size_t nBufferSize = 0;
};

QVariant decodeWith(ZuJsonParser &parser, const char *pData, qsizetype nSize,
                    QJsonParseError *pError, bool *pByQt)
{
    if (pByQt)
        *pByQt = true;
    // Qt skips one byte order mark at the start, simdjson none. One inside a
    // string Qt drops when it comes first there, as a byte, and keeps when it
    // is escaped, where simdjson's strings no longer tell the two apart.
    const std::string_view json(pData, size_t(nSize));
    const size_t nSkip = json.compare(0, 3, kByteOrderMark) == 0 ? 3 : 0;
    if (json.find(kByteOrderMark, nSkip) != std::string_view::npos)
        return qtDecode(pData, nSize, pError);
    simdjson::dom::element root;
    simdjson::error_code error = parser.parse(pData + nSkip, json.size() - nSkip).get(root);
    std::string strEscaped;
    if (error == simdjson::UNESCAPED_CHARS) {
        strEscaped = withControlsEscaped(json.substr(nSkip));
        if (!strEscaped.empty())
            error = parser.parse(strEscaped.data(), strEscaped.size()).get(root);
    }
    // Qt takes only an object or an array as the document, and its own
    // errors say where it stopped, so whatever simdjson refuses is Qt's to judge.
    if (error != simdjson::SUCCESS
        || (root.type() != simdjson::dom::element_type::OBJECT
            && root.type() != simdjson::dom::element_type::ARRAY))
        return qtDecode(pData, nSize, pError);
    ZuVariantBuilder builder(json, !strEscaped.empty());
    QVariant value;
    builder.fill(&value, root);
    if (builder.leaveToQt()
        || (builder.sawZero() && holdsUnderflow(pData + nSkip, json.size() - nSkip)))
        return qtDecode(pData, nSize, pError);
    if (pError) {
        pError->error = QJsonParseError::NoError;
        pError->offset = 0;
    }
    if (pByQt)
        *pByQt = false;
    return value;
}

} // namespace

namespace ZuJsonDecoder {

QVariant decode(const char *pData, qsizetype nSize, QJsonParseError *pError, bool *pByQt)
{
    if (size_t(nSize) <= kKeptParserBytes) {
        thread_local ZuJsonParser parser(kKeptParserBytes);
        return decodeWith(parser, pData, nSize, pError, pByQt);
    }
    ZuJsonParser parser{size_t(nSize)};
    return decodeWith(parser, pData, nSize, pError, pByQt);
}

} // namespace ZuJsonDecoder
