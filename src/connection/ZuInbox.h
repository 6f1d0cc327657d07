// SPDX-License-Identifier: MIT
#ifndef ZUINBOX_H
#define ZUINBOX_H

#include "ZuMessage.h"

#include <QtCore/QMutex>
#include <QtCore/QString>
#include <QtCore/QVector>

#include <atomic>
#include <vector>

// What a connection's thread has to tell its owner thread, kept in arrival
// order until the owner takes it all at once: one crossing between the
// threads for everything one read yields, and for whatever arrives while the
// owner has not taken the previous batch yet.
class ZuInbox
{
public:
    struct Event {
        // HandedOver: a message whose answer already went to its handle.
        // Payloads: nKind payloads in a row, kept in the batch's byte buffer.
        enum Type : quint8 { Message, Connected, Disconnected, Failure, HandedOver, Payloads };
        Type type;
        int nKind;       // Failure: the kind; Payloads: how many
        QString strText; // Message, HandedOver and Failure
        // Message and HandedOver, in place of strText: the payload kept as bytes.
        QByteArray baAscii;
        bool bAscii = false;
    };

    // Received messages that may wait for the owner before the connection
    // stops reading, so that the transport's flow control slows the companion down.
    static constexpr qint64 kMaxPendingBytes = 4 * 1024 * 1024;

    // Connection thread: keeps an event back until flush(), so that everything
    // one read yields crosses under one lock.
    void stage(Event::Type type, const QString &strText = QString(), int nKind = 0);
    // Connection thread: as stage(), for a Message or HandedOver event.
    void stage(Event::Type type, const ZuMessage &message);
    // Connection thread: keeps a payload's bytes back until flush(), behind
    // those of the batch so far, so that a batch of messages costs one buffer
    // and no text is made in this thread.
    void stagePayload(const char *pData, int nSize);
    // Connection thread: hands what was staged to the owner. True when the
    // owner has to be asked to take what waits, which is once per take.
    bool flush();

    // What one flush hands over: the events in arrival order, and the
    // payloads' bytes back to back with their sizes, in the order the
    // Payloads events count them.
    struct Batch {
        QVector<Event> vecEvents;
        std::vector<char> vecPayloads;
        std::vector<int> vecSizes;

        void swap(Batch &other);
    };
    // Owner thread: every batch in arrival order, into *pBatches, which must
    // be empty. *pWasPaused tells whether the connection stopped reading and
    // must be told to go on.
    void take(std::vector<Batch> *pBatches, bool *pWasPaused);
    // Owner thread: gives the storage of batches delivered back to the
    // connection's thread, so that a flood reuses the same few buffers
    // instead of growing a new one for every read.
    void recycle(std::vector<Batch> *pBatches);

    // Connection thread: whether to leave the socket unread for now.
    bool isPaused() const { return m_bPaused.load(std::memory_order_acquire); }

private:
    Batch m_staged; // connection thread only
    qint64 m_nStagedBytes = 0;

    QMutex m_mutex; // guards the members below but m_bPaused
    // Each flush's batch as it was staged, so that nothing is copied while
    // the owner has not taken the previous ones.
    std::vector<Batch> m_vecPending;
    std::vector<Batch> m_vecFree; // emptied, with their storage
    qint64 m_nPendingBytes = 0;
    bool m_bTakePosted = false;
    std::atomic<bool> m_bPaused{false};
};

#endif // ZUINBOX_H
