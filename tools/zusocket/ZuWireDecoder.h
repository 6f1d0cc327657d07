// SPDX-License-Identifier: MIT
#ifndef ZUWIREDECODER_H
#define ZUWIREDECODER_H

#include "wire/ZuFrameReader.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>

// Follows one direction of a connection as the library would read it, for the
// proxy's record: the host's lines, or the companion's frames, cut by the
// library's own frame reader. It keeps only the first bytes of each line or
// frame, so a large one costs no more memory than a small one. Knows nothing
// of sockets; each record is one JSON object without the fields the caller
// adds (time, connection, direction).
class ZuWireDecoder
{
public:
    enum Kind { Lines, Frames };
    // Bytes of text (and of hex with bRaw) kept per record.
    static constexpr int kPreviewBytes = 256;

    // bEnveloped: the lines carry the request envelope (the host is a request client).
    ZuWireDecoder(Kind kind, bool bEnveloped, bool bRaw, qint64 nMaxFrameSize);

    // Feeds the next bytes and appends one record per line or frame completed,
    // and one for the first malformed bytes, after which decoding stops as the
    // library's reading does.
    void feed(const QByteArray &baBytes, QList<QJsonObject> &listRecords);
    // The stream has ended: a line or frame cut short is recorded as such.
    void finish(QList<QJsonObject> &listRecords);

    Kind kind() const { return m_kind; }
    // The ids of requests seen on the line side; the frame side checks its answers against them.
    void setOutstanding(QSet<QString> *pOutstanding) { m_pOutstanding = pOutstanding; }

private:
    void feedLines(const char *pData, int nSize, QList<QJsonObject> &listRecords);
    void feedFrames(const char *pData, int nSize, QList<QJsonObject> &listRecords);
    // Why the reader stopped at the head, as the record says it.
    QString blockedText() const;
    // The bytes it stopped at: the stray byte, or the header it could not read.
    QByteArray blockedBytes() const;
    void keep(const char *pData, int nSize);
    QJsonObject record(const QString &strKind) const;
    void lineDone(QList<QJsonObject> &listRecords);
    void frameDone(QList<QJsonObject> &listRecords);
    void malformed(const QString &strWhat, const QByteArray &baBytes,
                   QList<QJsonObject> &listRecords);

    const Kind m_kind;
    const bool m_bEnveloped;
    const bool m_bRaw;
    const qint64 m_nMaxFrameSize;
    QSet<QString> *m_pOutstanding = nullptr;
    bool m_bStopped = false;

    ZuFrameReader m_reader; // frames, keeping a preview of each
    QByteArray m_baHeader;  // frames: "FCS..." up to and with "#", of the frame recorded
    QByteArray m_baStart;   // the first kPreviewBytes bytes of the line or payload
    qint64 m_nBytes = 0;    // bytes of the line or payload so far
};

#endif // ZUWIREDECODER_H
