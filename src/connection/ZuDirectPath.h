// SPDX-License-Identifier: MIT
#ifndef ZUDIRECTPATH_H
#define ZUDIRECTPATH_H

#include <QtCore/QByteArray>
#include <QtCore/QMutex>
#include <QtCore/QPointer>

class QObject;

// Lets the thread that posts a line write it to the connection itself, saving
// the hop through the worker's event loop, without ever reordering bytes.
// The worker opens the path only while the connection is up, the handshake is
// done and its own write buffer and queue are empty; it closes the path under
// the same lock before any write of its own, any state change and the close.
// The path writes to a duplicate of the socket's descriptor (TCP or local), which stays ours
// until the worker closes it, so it can never reach a reused descriptor.
class ZuDirectPath
{
public:
    ZuDirectPath() = default;
    ~ZuDirectPath();
    ZuDirectPath(const ZuDirectPath &) = delete;
    ZuDirectPath &operator=(const ZuDirectPath &) = delete;

    // Guards everything below; the worker holds it around every write of its own.
    QMutex &mutex() { return m_mutex; }

    // With the lock held: the whole line was written directly.
    // Otherwise the caller queues it (or, after a short write, the rest) for
    // the worker, and the path stays closed until the worker reopens it.
    bool writeLocked(const QByteArray &baLine, QByteArray *pRest);

    // With the lock held, in the worker thread.
    void lineQueuedLocked() { ++m_nQueuedLines; }
    void lineTakenLocked() { --m_nQueuedLines; }
    bool hasQueuedLinesLocked() const { return m_nQueuedLines > 0; }
    bool isOpenLocked() const { return m_nDescriptor >= 0; }
    void openLocked(qintptr nSocketDescriptor, const QByteArray &baPeer);
    void closeLocked();

private:
    QMutex m_mutex;
    int m_nDescriptor = -1;
    QByteArray m_baPeer;    // names the peer in the wire trace
    int m_nQueuedLines = 0; // posted to the worker and not yet written by it
};

#endif // ZUDIRECTPATH_H
