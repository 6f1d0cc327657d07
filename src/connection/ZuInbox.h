// SPDX-License-Identifier: MIT
#ifndef ZUINBOX_H
#define ZUINBOX_H

#include "ZuMessage.h"

#include <QtCore/QMutex>
#include <QtCore/QString>
#include <QtCore/QVector>

#include <atomic>

// What a connection's thread has to tell its owner thread, kept in arrival
// order until the owner takes it all at once: one crossing between the
// threads for everything one read yields, and for whatever arrives while the
// owner has not taken the previous batch yet.
class ZuInbox
{
public:
    struct Event {
        // HandedOver: a message whose answer already went to its handle.
        enum Type : quint8 { Message, Connected, Disconnected, Failure, HandedOver };
        Type type;
        int nKind;       // Failure only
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
    // Connection thread: hands what was staged to the owner. True when the
    // owner has to be asked to take the batch, which is once per batch.
    bool flush();

    // Owner thread: everything in arrival order. *pWasPaused tells whether the
    // connection stopped reading and must be told to go on.
    QVector<Event> take(bool *pWasPaused);

    // Connection thread: whether to leave the socket unread for now.
    bool isPaused() const { return m_bPaused.load(std::memory_order_acquire); }

private:
    QVector<Event> m_vecStaged; // connection thread only
    qint64 m_nStagedBytes = 0;

    QMutex m_mutex; // guards the members below but m_bPaused
    QVector<Event> m_vecEvents;
    qint64 m_nPendingBytes = 0;
    bool m_bTakePosted = false;
    std::atomic<bool> m_bPaused{false};
};

#endif // ZUINBOX_H
