// SPDX-License-Identifier: MIT
#ifndef ZUJSONDECODER_H
#define ZUJSONDECODER_H

#include <QtCore/QJsonParseError>
#include <QtCore/QVariant>

// Decodes JSON text to exactly the variant QJsonDocument::fromJson(...).toVariant()
// gives, down to each value's type, with simdjson: several times faster, and
// without Qt 5's leak on an object that repeats a key holding an array or object.
// Text that simdjson refuses (invalid JSON, and what only Qt's lenient parser
// takes: lone surrogate escapes, unescaped control characters, integers beyond
// 64 bits, 1024 levels of nesting) or that Qt would refuse (a non-zero number
// that reads as zero) is left to Qt's parser, so that it fails or decodes as Qt
// does; there Qt 5's leak remains. Pure and reentrant: may be called from any
// thread, each keeping its own parser's buffers.
namespace ZuJsonDecoder {

// The object or array in nSize bytes of UTF-8; an invalid variant, with
// *pError set as Qt's parser sets it, when Qt's parser refuses the text.
// *pByQt tells whether the text was left to Qt's parser.
QVariant decode(const char *pData, qsizetype nSize, QJsonParseError *pError = nullptr,
                bool *pByQt = nullptr);

} // namespace ZuJsonDecoder

#endif // ZUJSONDECODER_H
