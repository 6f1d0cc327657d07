// SPDX-License-Identifier: MIT
#ifndef ZUFRAMEREADER_H
#define ZUFRAMEREADER_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <climits>

// Cuts "FCS<length>#<payload>" frames out of a byte buffer without copying it.
// Pure byte work: no socket, no signals, so tests, benchmarks and fuzzers can
// drive it directly.
namespace ZuFrameReader {

enum class Status {
    Frame,      // a whole frame starts at the head; its payload is known
    Incomplete, // wait for more bytes
    Blocked,    // the head can never become a frame; nothing is consumed
    TooLarge    // the head declares more than the caller accepts; nothing is consumed
};

// A real header is "FCS", at most ten digits and a few characters of white
// space and sign; this many bytes after "FCS" without a "#" can never be one.
constexpr int kMaxHeaderScan = 64 * 1024;

// Examines the frame that starts at nHead of baBuffer. nLength and nOffset are
// the frame's declared length and payload offset relative to nHead (0 while no
// usable header is known); nScanned is where the search for the header's "#"
// resumes. All three are kept by the caller between calls for the same head and
// reset to 0 once a frame has been consumed. On Frame, the payload is the bytes
// [nHead + nOffset, nHead + nLength). A declared length above nMaxLength gives
// TooLarge, with nLength holding that length.
Status next(const QByteArray &baBuffer, int nHead, qint32 &nLength, qint32 &nOffset, int &nScanned,
            qint32 nMaxLength = INT_MAX);

// The payload as text: UTF-8, ending at the first zero byte.
QString payloadText(const char *pData, int nSize);
// Whether every byte is ASCII and none is zero: payloadText() then holds
// exactly these bytes, one character each.
bool isPlainAscii(const char *pData, int nSize);

} // namespace ZuFrameReader

#endif // ZUFRAMEREADER_H
