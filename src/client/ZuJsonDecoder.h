// SPDX-License-Identifier: MIT
#ifndef ZUJSONDECODER_H
#define ZUJSONDECODER_H

#include <QtCore/QJsonParseError>
#include <QtCore/QVariant>

// Decodes JSON text to exactly the variant QJsonDocument::fromJson(...).toVariant()
// gives, down to each value's type, with simdjson: about twice as fast, and
// without Qt 5's leak on an object that repeats a key holding an array or object.
// Left to Qt's parser, so that they fail or decode as Qt has them (on Qt 5 with
// each array or object Qt would drop for a repeated key first blanked out, as
// Qt 5 leaks it): text simdjson refuses (invalid JSON, and what only Qt's
// lenient parser takes: lone surrogate escapes, unknown escapes, integers beyond
// 64 bits, 1024 levels of nesting; control characters unescaped in a string are
// read escaped), text Qt would refuse (a non-zero number that reads as zero),
// and text whose variant only Qt can tell (a byte order mark inside a string;
// on Qt 5, an object of two members or more with a zero character in a key,
// one of more than 16 members that repeats keys and has a key with a control
// character, or keys with characters both past U+FFFF and from
// U+E000 to U+FFFF in a text with escapes). Pure and reentrant: may be called
// from any thread, each keeping its own parser's buffers.
namespace ZuJsonDecoder {

// The object or array in nSize bytes of UTF-8; an invalid variant, with
// *pError set as Qt's parser sets it, when Qt's parser refuses the text.
// *pByQt tells whether the text was left to Qt's parser.
QVariant decode(const char *pData, qsizetype nSize, QJsonParseError *pError = nullptr,
                bool *pByQt = nullptr);

} // namespace ZuJsonDecoder

#endif // ZUJSONDECODER_H
