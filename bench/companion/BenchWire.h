// SPDX-License-Identifier: MIT
#ifndef BENCHWIRE_H
#define BENCHWIRE_H

// The few bytes of the wire protocol the benchmark's own ends need, without Qt.
// Not the library's wire module (Qt Core): the benchmark companion stays plain C++ and POSIX.

#include <cstddef>
#include <string>

namespace BenchWire {

// "FCS<total length>#<payload>", where the length counts the whole frame.
inline std::string frame(const std::string &strPayload)
{
    for (std::size_t nDigits = 1; nDigits < 12; ++nDigits) {
        const std::string strTotal = std::to_string(3 + nDigits + 1 + strPayload.size());
        if (strTotal.size() == nDigits)
            return "FCS" + strTotal + "#" + strPayload;
    }
    return std::string();
}

// Parses the header at pData; returns the frame's total length, 0 while the
// header is incomplete, -1 when the bytes cannot be a frame.
inline long frameLength(const char *pData, std::size_t nSize)
{
    if (nSize < 4)
        return 0;
    if (pData[0] != 'F' || pData[1] != 'C' || pData[2] != 'S')
        return -1;
    long nLength = 0;
    for (std::size_t i = 3; i < nSize; ++i) {
        if (pData[i] == '#')
            return nLength > long(i) ? nLength : -1;
        if (pData[i] < '0' || pData[i] > '9' || i > 13)
            return -1;
        nLength = nLength * 10 + (pData[i] - '0');
    }
    return 0;
}

// The body a companion answers with: "<id>#raw:" and nSize filler bytes.
inline std::string answerPayload(const char *pId, std::size_t nSize)
{
    std::string strPayload(pId, 4);
    strPayload += "#raw:";
    for (std::size_t i = 0; i < nSize; ++i)
        strPayload += char('a' + i % 26);
    return strPayload;
}

} // namespace BenchWire

#endif // BENCHWIRE_H
