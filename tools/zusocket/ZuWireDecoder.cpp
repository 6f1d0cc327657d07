// SPDX-License-Identifier: MIT
#include "ZuWireDecoder.h"

#include "check/ZuCheckStream.h"
#include "wire/ZuProtocol.h"

#include <climits>

namespace {

// Turns the bytes of one direction, fed in chunks of any size, into JSON records. Line bytes pass
// through keep to lineDone at each newline; frame bytes pass through m_reader to frameDone. Both
// leave the start and the full size in m_baStart and m_nBytes, from which record builds the
// object, and then clear them. A request line adds its id to the set behind m_pOutstanding and the
// answer frame removes it, so a request must be fed before its answer. Malformed framing sets
// m_bStopped, after which feed and finish do nothing.
bool isHexId(const QByteArray &baLine)
{
    // The shape is four hex digits and "#", as in "00af#text". The size is tested first because
    // at() must stay inside the array.
    if (baLine.size() < 5 || baLine.at(4) != '#')
        return false;
    for (int i = 0; i < 4; ++i) {
        const char c = baLine.at(i);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

// Text without its surrounding quotes, cut at a UTF-8 boundary; the JSON writer escapes it.
QString text(const QByteArray &baBytes)
{
    const QString strQuoted = ZuCheckStream::preview(baBytes, int(baBytes.size()));
    return strQuoted.mid(1, strQuoted.size() - 2);
}

} // namespace

// A limit of 0 or less, or one of INT_MAX and above, gives the reader INT_MAX; one such as 1048576
// is passed on unchanged. m_nMaxFrameSize keeps the number as given, for the message about a frame
// that is too large.
ZuWireDecoder::ZuWireDecoder(Kind kind, bool bEnveloped, bool bRaw, qint64 nMaxFrameSize)
    : m_kind(kind)
    , m_bEnveloped(bEnveloped)
    , m_bRaw(bRaw)
    , m_nMaxFrameSize(nMaxFrameSize)
    , m_reader(nMaxFrameSize > 0 && nMaxFrameSize < INT_MAX ? qint32(nMaxFrameSize) : INT_MAX)
{
    // The same bound as for lines, since record treats m_baStart alike for both kinds.
    m_reader.setPreviewLimit(kPreviewBytes);
}

void ZuWireDecoder::feed(const QByteArray &baBytes, QList<QJsonObject> &listRecords)
{
    if (m_bStopped)
        return;
    if (m_kind == Lines)
        feedLines(baBytes.constData(), baBytes.size(), listRecords);
    else
        feedFrames(baBytes.constData(), baBytes.size(), listRecords);
}

void ZuWireDecoder::finish(QList<QJsonObject> &listRecords)
{
    if (m_bStopped)
        return;
    // Bytes without a final newline are recorded as a plain "line" even if they look like a
    // request, and their id is not added to the outstanding ones. A stream that ended with a
    // newline leaves nothing to record.
    if (m_kind == Lines && m_nBytes > 0) {
        QJsonObject object = record(QStringLiteral("line"));
        object.insert(QStringLiteral("unterminated"), true);
        listRecords.append(object);
    } else if (m_kind == Frames && m_reader.heldSize() > 0) {
        // Once the length is known the record shows just the header; before that it shows what is
        // held, up to kPreviewBytes.
        malformed(QStringLiteral("the connection ended inside a frame (%1 of %2 bytes came)")
                          .arg(m_reader.receivedSize())
                          .arg(m_reader.declaredLength()),
                  QByteArray(m_reader.held(),
                             m_reader.declaredLength() > 0
                                     ? m_reader.payloadOffset()
                                     : qMin(m_reader.heldSize(), kPreviewBytes)),
                  listRecords);
    }
}

void ZuWireDecoder::keep(const char *pData, int nSize)
{
    // With 250 bytes kept and 100 arriving, nRoom is 6: six bytes are appended, while m_nBytes
    // still grows by 100. The difference between the two sizes is how record knows that text was
    // cut.
    const int nRoom = kPreviewBytes - m_baStart.size();
    if (nRoom > 0)
        m_baStart.append(pData, qMin(nRoom, nSize));
    m_nBytes += nSize;
}

QJsonObject ZuWireDecoder::record(const QString &strKind) const
{
    // "bytes" is the full size, including the five bytes of the envelope that are taken out of
    // "text" below.
    QJsonObject object{{QStringLiteral("kind"), strKind}, {QStringLiteral("bytes"), m_nBytes}};
    QByteArray baText = m_baStart;
    if (strKind == QLatin1String("request") || strKind == QLatin1String("answer")) {
        // The id is shown as it came, in its own case; only the copy used for matching is made
        // lower case. For "00AF#hi" the id is "00AF" and the text "hi".
        object.insert(QStringLiteral("id"), QString::fromLatin1(m_baStart.left(4)));
        baText = m_baStart.mid(5);
    }
    object.insert(QStringLiteral("text"), text(baText));
    if (m_nBytes > m_baStart.size())
        object.insert(QStringLiteral("truncated"), true);
    // A sequence cut by the preview's end is not a fault of the stream.
    const int nInvalid = ZuCheckStream::invalidUtf8At(m_baStart);
    // A UTF-8 sequence has at most four bytes, so one cut by the preview can start only in its
    // last three. With 256 bytes kept out of more, a fault at 252 is reported and one at 253 is
    // not; with the whole text kept, both are.
    if (nInvalid >= 0 && (m_nBytes == m_baStart.size() || nInvalid < m_baStart.size() - 3))
        object.insert(QStringLiteral("malformed"),
                      QStringLiteral("not UTF-8: the host gets U+FFFD in its place"));
    if (m_bRaw)
        object.insert(QStringLiteral("hex"),
                      QString::fromLatin1((m_kind == Frames ? m_baHeader : QByteArray()).toHex()
                                          + m_baStart.toHex()));
    return object;
}

void ZuWireDecoder::feedLines(const char *pData, int nSize, QList<QJsonObject> &listRecords)
{
    int nAt = 0;
    while (nAt < nSize) {
        const char *pEnd =
                static_cast<const char *>(memchr(pData + nAt, '\n', size_t(nSize - nAt)));
        const int nTake = pEnd ? int(pEnd - (pData + nAt)) : nSize - nAt;
        keep(pData + nAt, nTake);
        nAt += nTake;
        // The line goes on in a later chunk; what was kept stays in the members until its newline
        // comes.
        if (!pEnd)
            return;
        ++nAt; // the "\n"
        lineDone(listRecords);
    }
}

void ZuWireDecoder::lineDone(QList<QJsonObject> &listRecords)
{
    QString strKind = QStringLiteral("line");
    // m_nBytes is the length of the whole line, so a longer line that merely begins like a
    // handshake does not match.
    if (m_nBytes == 3 && (m_baStart == ZuProtocol::kSyn || m_baStart == ZuProtocol::kAck)) {
        strKind = QStringLiteral("handshake");
    } else if (m_bEnveloped && isHexId(m_baStart)) {
        strKind = QStringLiteral("request");
        // Stored in lower case, as frameDone looks it up, so a request "00AF" is matched by an
        // answer "00af".
        if (m_pOutstanding)
            m_pOutstanding->insert(QString::fromLatin1(m_baStart.left(4)).toLower());
    }
    listRecords.append(record(strKind));
    m_baStart.clear();
    m_nBytes = 0;
}

void ZuWireDecoder::feedFrames(const char *pData, int nSize, QList<QJsonObject> &listRecords)
{
    // One chunk may complete several frames or none, hence the loop until the reader wants more
    // bytes or stops.
    m_reader.append(pData, nSize);
    for (;;) {
        switch (m_reader.next()) {
        case ZuFrameReader::Status::Frame:
            // frameDone copies from the reader's buffer, so it has to run before consume gives the
            // frame up.
            frameDone(listRecords);
            m_reader.consume();
            continue;
        case ZuFrameReader::Status::Incomplete:
            m_reader.compact();
            return;
        case ZuFrameReader::Status::Blocked:
            // malformed also sets m_bStopped, so the reader is not asked again after this return.
            malformed(blockedText(), blockedBytes(), listRecords);
            return;
        case ZuFrameReader::Status::TooLarge:
            malformed(QStringLiteral("frame of %1 bytes is larger than the limit of %2 bytes "
                                     "(FrameTooLarge)")
                              .arg(m_reader.declaredLength())
                              .arg(m_nMaxFrameSize),
                      QByteArray(m_reader.held(), m_reader.payloadOffset()), listRecords);
            return;
        }
    }
}

QByteArray ZuWireDecoder::blockedBytes() const
{
    const char *pHeld = m_reader.held();
    const int nHeld = m_reader.heldSize();
    switch (m_reader.blocker()) {
    case ZuFrameReader::Blocker::Marker: {
        // Up to the first byte that is not the marker's.
        int nAt = 0;
        // Counts the bytes that agree with the marker. For a marker beginning "FCS", held bytes
        // "FCX12" give nAt 2, and the record shows "FCX", the stray byte last.
        while (nAt < nHeld && nAt < ZuProtocol::kFrameMarkerSize
               && pHeld[nAt] == ZuProtocol::kFrameMarker[nAt])
            ++nAt;
        return QByteArray(pHeld, qMin(nHeld, nAt + 1));
    }
    case ZuFrameReader::Blocker::Length:
    case ZuFrameReader::Blocker::ShortLength:
        return QByteArray(pHeld, qMin(nHeld, int(m_reader.payloadOffset())));
    case ZuFrameReader::Blocker::Separator:
    case ZuFrameReader::Blocker::None:
        break;
    }
    // Without the "#" there is no end of the header to cut at, so the plain preview bound applies.
    return QByteArray(pHeld, qMin(nHeld, kPreviewBytes));
}

QString ZuWireDecoder::blockedText() const
{
    switch (m_reader.blocker()) {
    case ZuFrameReader::Blocker::Marker:
        return QStringLiteral("stray byte(s) where a frame should begin: the library stops "
                              "reading here");
    case ZuFrameReader::Blocker::Separator:
        return QStringLiteral("no \"#\" within 64 KiB after \"FCS\"");
    case ZuFrameReader::Blocker::ShortLength:
        return QStringLiteral("the length is smaller than the frame's header");
    case ZuFrameReader::Blocker::Length:
    case ZuFrameReader::Blocker::None:
        break;
    }
    return QStringLiteral("length field does not convert");
}

void ZuWireDecoder::frameDone(QList<QJsonObject> &listRecords)
{
    // For a frame, m_baStart and m_nBytes are set here in one go; keep serves the lines only.
    m_baHeader = QByteArray(m_reader.frame(), m_reader.payloadOffset());
    m_baStart = QByteArray(m_reader.payload(), m_reader.previewSize());
    m_nBytes = m_reader.payloadSize();
    QString strKind = QStringLiteral("frame");
    bool bUnexpected = false;
    // Tested before the envelope, because a handshake answer carries no id and would otherwise be
    // looked up as one.
    if (ZuProtocol::isHandshakeAnswer(m_reader.payload(), m_reader.payloadSize())) {
        strKind = QStringLiteral("handshake");
    } else if (m_bEnveloped) {
        strKind = QStringLiteral("answer");
        const QString strId = QString::fromLatin1(m_baStart.left(4)).toLower();
        // remove both tests and takes out the id, so a second answer to the same request is marked
        // as unexpected. Without a set no answer is checked.
        bUnexpected = m_pOutstanding && !m_pOutstanding->remove(strId);
    }
    QJsonObject object = record(strKind);
    if (bUnexpected)
        object.insert(QStringLiteral("malformed"),
                      QStringLiteral("an answer for no request (UnexpectedAnswer)"));
    listRecords.append(object);
    m_baHeader.clear();
    m_baStart.clear();
    m_nBytes = 0;
}

void ZuWireDecoder::malformed(const QString &strWhat, const QByteArray &baBytes,
                              QList<QJsonObject> &listRecords)
{
    QJsonObject object{{QStringLiteral("kind"), QStringLiteral("malformed")},
                       {QStringLiteral("malformed"), strWhat},
                       {QStringLiteral("text"), text(baBytes.left(kPreviewBytes))}};
    if (m_bRaw)
        object.insert(QStringLiteral("hex"),
                      QString::fromLatin1(baBytes.left(kPreviewBytes).toHex()));
    listRecords.append(object);
    // Like the library, nothing after this point is read as frames any more.
    m_bStopped = true;
}
