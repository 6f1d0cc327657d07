// SPDX-License-Identifier: MIT
#ifndef ZUPROXYCONNECTION_H
#define ZUPROXYCONNECTION_H

#include "ZuWireDecoder.h"

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QTimer>

#include <memory>

class QIODevice;
struct ZuEndpoint;

// One connection through the proxy: the peer that connected to it and the
// one it connected to on its behalf. Every byte is written on to the other
// side as soon as it is read, before it is decoded for the record, and the
// record is one JSON line per line or frame on standard output. Which side
// writes lines (the host) is told by what it writes first: the library always
// opens with "SYN\n", a companion only ever writes frames. A side is not read
// while more than nMaxUnwritten bytes wait to be written to the other one, so
// a peer that stops reading holds the proxy to that bound, and the memory a
// large burst took is given back once it has gone out. Lives in the main thread.
class ZuProxyConnection : public QObject
{
    Q_OBJECT

public:
    struct Settings {
        int nNumber = 0; // the "connection" field of its records
        bool bRaw = false;
        qint64 nMaxFrameSize = 0;
        qint64 nMaxUnwritten = 0;
        int nTimeoutMs = 0; // bound of the connection on to the target
    };

    // Takes ownership of pAccepted (TCP or local); connects on to target.
    ZuProxyConnection(QIODevice *pAccepted, const ZuEndpoint &target, const Settings &settings,
                      QObject *parent = nullptr);
    ~ZuProxyConnection() override;

Q_SIGNALS:
    // Both sides are closed; the object may be deleted.
    void sgClosed();

private:
    struct Side {
        QIODevice *pSocket = nullptr;
        std::unique_ptr<ZuWireDecoder> pDecoder;
        QByteArray baEarly; // bytes read before the direction's kind was known
        bool bClosed = false;
        bool bPaused = false;      // not read until the other side has written enough
        qint64 nPeakUnwritten = 0; // the most waiting to be written to this side since it drained
    };

    // bForce reads even a paused side, for its last bytes once it has closed.
    void forward(Side &from, Side &to, bool bFromAccepted, bool bForce = false);
    // Bytes still to be written to side, those held until it connects included.
    qint64 unwritten(const Side &side) const;
    // to has written some bytes: from is read again once half the bound is free.
    void written(Side &to, Side &from, bool bFromAccepted);
    void decode(Side &from, bool bFromAccepted, const QByteArray &baBytes);
    void closed(Side &from, Side &to, bool bFromAccepted);
    void print(const Side &from, const QList<QJsonObject> &listRecords);
    // The target could not be reached: says so and closes the accepted side.
    void targetFailed(const QString &strError);

    Side m_accepted;
    Side m_target;
    const int m_nNumber;
    const bool m_bRaw;
    const qint64 m_nMaxFrameSize;
    const qint64 m_nMaxUnwritten;
    QTimer m_timerConnect;
    QByteArray m_baPending; // from the accepted side before the target connection is up
    QSet<QString> m_setOutstanding;
    bool m_bTargetUp = false;
    bool m_bTargetGone = false; // it could not be reached
    bool m_bDone = false;
};

#endif // ZUPROXYCONNECTION_H
