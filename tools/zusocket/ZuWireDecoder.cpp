// SPDX-License-Identifier: MIT
#include "ZuWireDecoder.h"

#include "check/ZuCheckStream.h"
#include "wire/ZuProtocol.h"

namespace {

// The library looks this far for the "#" that ends a frame header.
constexpr int kMaxHeader = 64 * 1024;

bool isHexId(const QByteArray &baLine)
{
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

ZuWireDecoder::ZuWireDecoder(Kind kind, bool bEnveloped, bool bRaw, qint64 nMaxFrameSize)
    : m_kind(kind)
    , m_bEnveloped(bEnveloped)
    , m_bRaw(bRaw)
    , m_nMaxFrameSize(nMaxFrameSize)
    , m_nLeft(kind == Frames ? -1 : 0)
{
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
    if (m_kind == Lines && m_nBytes > 0) {
        QJsonObject object = record(QStringLiteral("line"));
        object.insert(QStringLiteral("unterminated"), true);
        listRecords.append(object);
    } else if (m_kind == Frames && (m_nLeft > 0 || !m_baHeader.isEmpty())) {
        malformed(QStringLiteral("the connection ended inside a frame (%1 of %2 bytes came)")
                          .arg(m_baHeader.size() + m_nBytes)
                          .arg(m_nDeclared),
                  m_baHeader, listRecords);
    }
}

void ZuWireDecoder::keep(const char *pData, int nSize)
{
    const int nRoom = kPreviewBytes - m_baStart.size();
    if (nRoom > 0)
        m_baStart.append(pData, qMin(nRoom, nSize));
    m_nBytes += nSize;
}

QJsonObject ZuWireDecoder::record(const QString &strKind) const
{
    QJsonObject object{{QStringLiteral("kind"), strKind}, {QStringLiteral("bytes"), m_nBytes}};
    QByteArray baText = m_baStart;
    if (strKind == QLatin1String("request") || strKind == QLatin1String("answer")) {
        object.insert(QStringLiteral("id"), QString::fromLatin1(m_baStart.left(4)));
        baText = m_baStart.mid(5);
    }
    object.insert(QStringLiteral("text"), text(baText));
    if (m_nBytes > m_baStart.size())
        object.insert(QStringLiteral("truncated"), true);
    // A sequence cut by the preview's end is not a fault of the stream.
    const int nInvalid = ZuCheckStream::invalidUtf8At(m_baStart);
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
        if (!pEnd)
            return;
        ++nAt; // the "\n"
        lineDone(listRecords);
    }
}

void ZuWireDecoder::lineDone(QList<QJsonObject> &listRecords)
{
    QString strKind = QStringLiteral("line");
    if (m_nBytes == 3 && (m_baStart == ZuProtocol::kSyn || m_baStart == ZuProtocol::kAck)) {
        strKind = QStringLiteral("handshake");
    } else if (m_bEnveloped && isHexId(m_baStart)) {
        strKind = QStringLiteral("request");
        if (m_pOutstanding)
            m_pOutstanding->insert(QString::fromLatin1(m_baStart.left(4)).toLower());
    }
    listRecords.append(record(strKind));
    m_baStart.clear();
    m_nBytes = 0;
}

void ZuWireDecoder::feedFrames(const char *pData, int nSize, QList<QJsonObject> &listRecords)
{
    int nAt = 0;
    while (nAt < nSize && !m_bStopped) {
        if (m_nLeft < 0) {
            // In the header: "FCS", the length field, "#".
            const char c = pData[nAt++];
            m_baHeader.append(c);
            const int nHave = m_baHeader.size();
            if (nHave <= ZuProtocol::kFrameMarkerSize) {
                if (m_baHeader.at(nHave - 1) != ZuProtocol::kFrameMarker[nHave - 1])
                    malformed(QStringLiteral("stray byte(s) where a frame should begin: the "
                                             "library stops reading here"),
                              m_baHeader, listRecords);
                continue;
            }
            if (c != '#') {
                if (nHave > kMaxHeader)
                    malformed(QStringLiteral("no \"#\" within 64 KiB after \"FCS\""), m_baHeader,
                              listRecords);
                continue;
            }
            m_nDeclared = ZuCheckStream::declaredLength(m_baHeader.mid(3, nHave - 4));
            if (m_nDeclared < nHave) {
                malformed(m_nDeclared == 0 ? QStringLiteral("length field does not convert")
                                           : QStringLiteral("length %1 is smaller than the header")
                                                     .arg(m_nDeclared),
                          m_baHeader, listRecords);
                continue;
            }
            if (m_nMaxFrameSize > 0 && m_nDeclared > m_nMaxFrameSize) {
                malformed(QStringLiteral("frame of %1 bytes is larger than the limit of %2 "
                                         "bytes (FrameTooLarge)")
                                  .arg(m_nDeclared)
                                  .arg(m_nMaxFrameSize),
                          m_baHeader, listRecords);
                continue;
            }
            m_nLeft = m_nDeclared - nHave;
            if (m_nLeft == 0)
                frameDone(listRecords);
            continue;
        }
        const int nTake = int(qMin<qint64>(m_nLeft, nSize - nAt));
        keep(pData + nAt, nTake);
        nAt += nTake;
        m_nLeft -= nTake;
        if (m_nLeft == 0)
            frameDone(listRecords);
    }
}

void ZuWireDecoder::frameDone(QList<QJsonObject> &listRecords)
{
    QString strKind = QStringLiteral("frame");
    bool bUnexpected = false;
    if (m_baStart == ZuProtocol::kSynAck && m_nBytes == ZuProtocol::kSynAckChars) {
        strKind = QStringLiteral("handshake");
    } else if (m_bEnveloped) {
        strKind = QStringLiteral("answer");
        const QString strId = QString::fromLatin1(m_baStart.left(4)).toLower();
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
    m_nLeft = -1;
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
