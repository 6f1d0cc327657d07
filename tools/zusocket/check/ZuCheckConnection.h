// SPDX-License-Identifier: MIT
#ifndef ZUCHECKCONNECTION_H
#define ZUCHECKCONNECTION_H

#include "ZuCheckLedger.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <functional>
#include <memory>

class QIODevice;

// One answer frame as it arrived.
struct ZuCheckAnswer {
    QByteArray baPayload;
    int nStart = 0; // offset of its "FCS" in the connection's received bytes
    int nEnd = 0;
};

// One chunk of bytes that went over a connection, for --verbose: its first
// bytes only, and how many there were.
struct ZuCheckTransfer {
    int nConnection = 0;
    bool bSent = false;
    QByteArray baBytes;
    qint64 nBytes = 0;
};

// What --verbose shows of a case, bounded so that a companion that floods
// costs the transcript nothing.
struct ZuCheckTranscript {
    static constexpr int kMaxTransfers = 32;
    static constexpr int kMaxBytes = 48;

    QList<ZuCheckTransfer> listTransfers;
    int nMore = 0; // transfers left out

    void add(int nConnection, bool bSent, const QByteArray &baBytes)
    {
        if (listTransfers.size() >= kMaxTransfers) {
            ++nMore;
            return;
        }
        listTransfers.append({nConnection, bSent, baBytes.left(kMaxBytes), baBytes.size()});
    }
    void clear()
    {
        listTransfers.clear();
        nMore = 0;
    }
};

// The bytes received that the connections of a session hold between them,
// and the most they may hold.
struct ZuCheckBudget {
    qint64 nHeld = 0;
    qint64 nMax = 0;
};

// A connection to the companion (TCP or local) driven with blocking waits: the checker runs
// one case at a time and needs no event loop of its own. It keeps every byte
// received, so that a case can measure frames after the fact, and where each
// read began, so that it can tell how an answer was split. What it keeps
// counts against the session's budget; a companion that sends more is cut off.
class ZuCheckConnection
{
public:
    ZuCheckConnection(QIODevice *pSocket, int nNumber, bool bServerRole, ZuCheckBudget *pBudget,
                      ZuCheckTranscript *pTranscript);
    ~ZuCheckConnection();

    int number() const { return m_nNumber; }
    // Either end closed the connection, or it broke.
    bool isClosed() const { return m_bClosed; }
    // The checker cut the connection off because the budget ran out.
    bool isCutOff() const { return m_bCutOff; }

    void send(const QByteArray &baBytes);
    // One write per byte with a pause after each, so that each byte arrives in a read of its own.
    void sendBytewise(const QByteArray &baBytes, int nGapMs);
    // Waits at most nMs until bDone() holds; false when the time ran out or the connection closed first.
    bool waitUntil(const std::function<bool()> &bDone, int nMs);
    // Waits at most nMs for bytes; false when none came.
    bool waitForMore(int nMs);
    void close();
    // Drops the bytes before nScan, which no later case looks at, and gives their room back.
    void forgetScanned();

    const QByteArray &received() const { return m_baReceived; }
    // How many reads delivered bytes of [nFrom, nTo).
    int readsBetween(int nFrom, int nTo) const;

    // Bookkeeping of the session that uses this connection.
    bool bPristine = true; // nothing sent yet
    bool bHandshaken = false;
    bool bAsked = false; // a request line went out in the running case
    int nNextId = 1;
    int nScan = 0; // offset of the first byte no case has looked at
    int nAnswers = 0;
    ZuCheckLedger ledger;
    // Answers that came while the wait was for other requests, by id.
    QMap<int, ZuCheckAnswer> mapEarly;

private:
    void readAvailable();
    void cutOff();

    std::unique_ptr<QIODevice> m_pSocket;
    int m_nNumber;
    ZuCheckBudget *m_pBudget;
    ZuCheckTranscript *m_pTranscript;
    QByteArray m_baReceived;
    QList<int> m_listReadStarts;
    bool m_bClosed = false;
    bool m_bCutOff = false;
};

#endif // ZUCHECKCONNECTION_H
