// SPDX-License-Identifier: MIT
#ifndef ZUCHECKCONNECTION_H
#define ZUCHECKCONNECTION_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>

#include <functional>
#include <memory>

class QIODevice;

// One chunk of bytes that went over a connection, for --verbose.
struct ZuCheckTransfer {
    int nConnection = 0;
    bool bSent = false;
    QByteArray baBytes;
};

// A connection to the companion (TCP or local) driven with blocking waits: the checker runs
// one case at a time and needs no event loop of its own. It keeps every byte
// received, so that a case can measure frames after the fact, and where each
// read began, so that it can tell how an answer was split.
class ZuCheckConnection
{
public:
    ZuCheckConnection(QIODevice *pSocket, int nNumber, QList<ZuCheckTransfer> *pTranscript);
    ~ZuCheckConnection();

    int number() const { return m_nNumber; }
    // Either end closed the connection, or it broke.
    bool isClosed() const { return m_bClosed; }

    void send(const QByteArray &baBytes);
    // One write per byte with a pause after each, so that each byte arrives in a read of its own.
    void sendBytewise(const QByteArray &baBytes, int nGapMs);
    // Waits at most nMs until bDone() holds; false when the time ran out or the connection closed first.
    bool waitUntil(const std::function<bool()> &bDone, int nMs);
    // Waits at most nMs for bytes; false when none came.
    bool waitForMore(int nMs);
    void close();

    const QByteArray &received() const { return m_baReceived; }
    // How many reads delivered bytes of [nFrom, nTo).
    int readsBetween(int nFrom, int nTo) const;

    // Bookkeeping of the session that uses this connection.
    bool bPristine = true; // nothing sent yet
    bool bHandshaken = false;
    int nNextId = 1;
    int nScan = 0; // offset of the first byte no case has looked at
    int nAnswers = 0;
    // Server role: the lines sent and not yet answered, oldest first, with the
    // id the checker gave each; a frame answers the oldest one.
    QList<QPair<int, QByteArray>> listUnanswered;

private:
    void readAvailable();

    std::unique_ptr<QIODevice> m_pSocket;
    int m_nNumber;
    QList<ZuCheckTransfer> *m_pTranscript;
    QByteArray m_baReceived;
    QList<int> m_listReadStarts;
    bool m_bClosed = false;
};

#endif // ZUCHECKCONNECTION_H
