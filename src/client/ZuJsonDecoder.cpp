// SPDX-License-Identifier: MIT
#include "ZuJsonDecoder.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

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
[[maybe_unused]] constexpr int kQt5InsertionSortMembers = 16;

constexpr std::string_view kByteOrderMark("\xef\xbb\xbf", 3);

// The decimal exponent past which a number's value stays clear of the
// smallest double, so that it cannot read as zero.
constexpr int kSafeExponent = -300;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
// The nesting Qt's parser takes: an array or object deeper than this is an error.
constexpr int kQtNestingLimit = 1024;

// Qt 5's parser leaks the value it drops from an object that repeats its key
// when that value is a non-empty array or object. This reader finds, in text
// for Qt 5's parser, each such value of every object Qt completes, and has it
// replaced by a 0 padded with spaces to the same length: Qt then builds the
// same variant and stops at the same error at the same offset, without the
// leak. It accepts only what Qt's parser accepts (and not all of it): where it
// stops, it leaves the rest as it is, which Qt then refuses or reads as it
// would (a leak remaining possible there, never a different answer).
class ZuQt5DroppedValues
{
public:
    explicit ZuQt5DroppedValues(std::string_view json)
        : m_json(json)
    {
    }

    // The text with the dropped values replaced, or an empty string when
    // there is none.
    std::string mended()
    {
        if (m_json.compare(0, 3, kByteOrderMark) == 0)
            m_nAt = 3;
        skipSpace();
        if (m_nAt < m_json.size() && (m_json[m_nAt] == '[' || m_json[m_nAt] == '{')) {
            bool bFilled = false;
            value(0, &bFilled);
        }
        return m_strMended;
    }

private:
    struct Member {
        std::string_view key; // with its quotes, as the text has it
        size_t nValueAt;
        size_t nValueSize;
        bool bFilledContainer;
    };

    char peek() const { return m_nAt < m_json.size() ? m_json[m_nAt] : '\0'; }

    void skipSpace()
    {
        while (m_nAt < m_json.size()
               && (m_json[m_nAt] == ' ' || m_json[m_nAt] == '\t' || m_json[m_nAt] == '\n'
                   || m_json[m_nAt] == '\r'))
            ++m_nAt;
    }

    // Reads a value; *pFilled tells whether it is an array or object with
    // something in it.
    bool value(int nDepth, bool *pFilled)
    {
        *pFilled = false;
        switch (peek()) {
        case '{':
            return object(nDepth + 1, pFilled);
        case '[':
            return array(nDepth + 1, pFilled);
        case '"':
            return string();
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default:
            return number();
        }
    }

    bool literal(std::string_view word)
    {
        if (m_json.compare(m_nAt, word.size(), word) != 0)
            return false;
        m_nAt += word.size();
        return true;
    }

    bool array(int nDepth, bool *pFilled)
    {
        if (nDepth > kQtNestingLimit)
            return false;
        ++m_nAt;
        skipSpace();
        if (peek() == ']') {
            ++m_nAt;
            return true;
        }
        *pFilled = true;
        for (;;) {
            bool bFilled = false;
            if (!value(nDepth, &bFilled))
                return false;
            skipSpace();
            const char c = peek();
            ++m_nAt;
            if (c == ']')
                return true;
            if (c != ',')
                return false;
            skipSpace();
        }
    }

    bool object(int nDepth, bool *pFilled)
    {
        if (nDepth > kQtNestingLimit)
            return false;
        ++m_nAt;
        skipSpace();
        if (peek() == '}') {
            ++m_nAt;
            return true;
        }
        *pFilled = true;
        std::vector<Member> vecMembers;
        bool bAnyFilled = false;
        for (;;) {
            const size_t nKeyAt = m_nAt;
            if (peek() != '"' || !string())
                return false;
            const std::string_view key = m_json.substr(nKeyAt, m_nAt - nKeyAt);
            skipSpace();
            if (peek() != ':')
                return false;
            ++m_nAt;
            skipSpace();
            const size_t nValueAt = m_nAt;
            bool bFilled = false;
            if (!value(nDepth, &bFilled))
                return false;
            vecMembers.push_back({key, nValueAt, m_nAt - nValueAt, bFilled});
            bAnyFilled = bAnyFilled || bFilled;
            skipSpace();
            const char c = peek();
            ++m_nAt;
            if (c == '}')
                break;
            if (c != ',')
                return false;
            skipSpace();
        }
        if (bAnyFilled && vecMembers.size() > 1)
            replaceDropped(vecMembers);
        return true;
    }

    // Which member of a repeated key Qt 5 keeps depends on its sort of the
    // keys alone, so Qt itself tells it from the same keys holding each
    // member's index, a text it reads without a leak.
    void replaceDropped(const std::vector<Member> &vecMembers)
    {
        QByteArray baIndices("{");
        for (size_t i = 0; i < vecMembers.size(); ++i) {
            if (i > 0)
                baIndices += ',';
            baIndices.append(vecMembers[i].key.data(), int(vecMembers[i].key.size()));
            baIndices += ':' + QByteArray::number(qulonglong(i));
        }
        baIndices += '}';
        QJsonParseError error;
        const QJsonObject indices = QJsonDocument::fromJson(baIndices, &error).object();
        if (error.error != QJsonParseError::NoError || indices.size() == int(vecMembers.size()))
            return;
        std::vector<bool> vecKept(vecMembers.size(), false);
        for (const QJsonValue index : indices)
            vecKept[size_t(index.toInt())] = true;
        for (size_t i = 0; i < vecMembers.size(); ++i) {
            const Member &member = vecMembers[i];
            if (vecKept[i] || !member.bFilledContainer)
                continue;
            if (m_strMended.empty())
                m_strMended.assign(m_json.data(), m_json.size());
            m_strMended.replace(member.nValueAt, member.nValueSize, member.nValueSize, ' ');
            m_strMended[member.nValueAt] = '0';
        }
    }

    bool string()
    {
        ++m_nAt;
        while (m_nAt < m_json.size()) {
            const uchar c = uchar(m_json[m_nAt]);
            if (c == '"') {
                ++m_nAt;
                return true;
            }
            if (c == '\\') {
                if (!escape())
                    return false;
            } else if (c >= 0x80) {
                if (!utf8())
                    return false;
            } else {
                ++m_nAt; // control characters included, which Qt takes as they are
            }
        }
        return false;
    }

    // Qt takes \u with four hexadecimal digits, a lone surrogate included,
    // and any other byte after a backslash as a character of its own: a
    // control character, or a byte of UTF-8 (whose next byte, when it
    // continues that sequence, then no longer reads as UTF-8).
    bool escape()
    {
        ++m_nAt;
        const char c = peek();
        if (c == 'u') {
            for (size_t i = 1; i <= 4; ++i) {
                const char h = m_nAt + i < m_json.size() ? m_json[m_nAt + i] : '\0';
                if (!isDigit(h) && !((h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F')))
                    return false;
            }
            m_nAt += 5;
            return true;
        }
        if (m_nAt == m_json.size())
            return false;
        ++m_nAt;
        return true;
    }

    // A well-formed UTF-8 sequence of a scalar value: no overlong form, no
    // surrogate, nothing past U+10FFFF.
    bool utf8()
    {
        const uchar c = uchar(m_json[m_nAt]);
        size_t nMore = 0;
        uchar nLow = 0x80;
        uchar nHigh = 0xbf;
        if (c >= 0xc2 && c <= 0xdf) {
            nMore = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            nMore = 2;
            nLow = c == 0xe0 ? 0xa0 : 0x80;
            nHigh = c == 0xed ? 0x9f : 0xbf;
        } else if (c >= 0xf0 && c <= 0xf4) {
            nMore = 3;
            nLow = c == 0xf0 ? 0x90 : 0x80;
            nHigh = c == 0xf4 ? 0x8f : 0xbf;
        } else {
            return false;
        }
        if (m_nAt + nMore >= m_json.size())
            return false;
        for (size_t i = 1; i <= nMore; ++i) {
            const uchar d = uchar(m_json[m_nAt + i]);
            if (d < (i == 1 ? nLow : 0x80) || d > (i == 1 ? nHigh : 0xbf))
                return false;
        }
        m_nAt += nMore + 1;
        return true;
    }

    // A number as far as Qt's parser reads one (digits before and after a
    // point both optional), which Qt takes when it converts whole: to a
    // 64-bit integer, or else to a double that neither overflows nor reads
    // as zero when it is not.
    bool number()
    {
        const size_t nStart = m_nAt;
        if (peek() == '-')
            ++m_nAt;
        if (peek() == '0')
            ++m_nAt;
        else
            skipDigits();
        if (peek() == '.') {
            ++m_nAt;
            skipDigits();
        }
        if (peek() == 'e' || peek() == 'E') {
            ++m_nAt;
            if (peek() == '+' || peek() == '-')
                ++m_nAt;
            skipDigits();
        }
        const QByteArray baNumber =
                QByteArray::fromRawData(m_json.data() + nStart, int(m_nAt - nStart));
        bool bOk = false;
        baNumber.toLongLong(&bOk);
        if (!bOk)
            baNumber.toDouble(&bOk);
        return bOk;
    }

    void skipDigits()
    {
        while (isDigit(peek()))
            ++m_nAt;
    }

    const std::string_view m_json;
    size_t m_nAt = 0;
    std::string m_strMended;
};
#endif

QVariant qtDecode(const char *pData, qsizetype nSize, QJsonParseError *pError)
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    const std::string strMended =
            ZuQt5DroppedValues(std::string_view(pData, size_t(nSize))).mended();
    if (!strMended.empty())
        pData = strMended.data();
#endif
    return QJsonDocument::fromJson(QByteArray::fromRawData(pData, int(nSize)), pError).toVariant();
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
            [[maybe_unused]] bool bZeroInKey = false;
            for (const simdjson::dom::key_value_pair field : object) {
                // One look-up: operator[] takes two for a new key.
                fill(&map.insert(key(field.key), QVariant()).value(), field.value);
                ++nMembers;
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
                bZeroInKey = bZeroInKey || field.key.find('\0') != std::string_view::npos;
#endif
            }
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
            // Qt 5 compares keys only up to a zero character in them, so that
            // "\0a" and "\0b" are one key there.
            if (bZeroInKey && nMembers > 1)
                m_bLeaveToQt = true;
            else if (map.size() < nMembers && nMembers > kQt5InsertionSortMembers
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
    [[maybe_unused]] const bool m_bEscaped; // read on Qt 5 only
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
