// SPDX-License-Identifier: MIT
#ifndef ZUSOCKETCLIENTPRIVATE_H
#define ZUSOCKETCLIENTPRIVATE_H

#include "ZuSocketClient.h"

#include "ZuRequestBook.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QMutex>

#include <memory>

class QTimer;
class ZuLogLimiter;
class ZuSocketThread;

// The state of a ZuSocketClient: the worker, the lock and the signals around
// the request book, which decides what is sent, delivered and dropped.
class ZuSocketClientPrivate
{
    Q_DECLARE_PUBLIC(ZuSocketClient)

public:
    explicit ZuSocketClientPrivate(ZuSocketClient *pClient);
    ~ZuSocketClientPrivate();

    ZuSocketClientPrivate(const ZuSocketClientPrivate &) = delete;
    ZuSocketClientPrivate &operator=(const ZuSocketClientPrivate &) = delete;

    // A local socket at strPath when it is not empty, else 127.0.0.1:nPort.
    void connectToPeer(quint16 nPort, const QString &strPath);
    bool isConnected() const;
    short request(const QString &strData);
    bool cancel(short nRequest);
    void setAnswerTimeout(int msecs);
    int answerTimeout() const;
    void setMaxQueuedBytes(qint64 nBytes);
    qint64 maxQueuedBytes() const;

    // Reached from the worker's signals and the answer timer, in the owner thread.
    void slResponse(const QString &strData);
    void slDisconnect();
    void slConnected();
    void slFailure(int nKind, const QString &strText);
    void slArmAnswerTimer();
    void slCheckAnswerTimeout();

    // Sends the queue's head when nothing is outstanding and the socket is up.
    void processQueue();
    // Takes the current worker out of reach of every other thread.
    ZuSocketThread *takeWorker();
    // Breaks the worker's connections to this client and waits for its thread to end.
    void stopWorker(ZuSocketThread *pThread);
    void reportFailure(ZuSocketClient::Failure nFailure, const QString &strText);

    ZuSocketClient *const q_ptr;
    QElapsedTimer m_clock; // the book's time; started once, then only read, from any thread

    mutable QMutex m_mutex; // guards the members below, up to the owner thread's
    // Replaced only in the owner thread, by connectToHost and the destructor,
    // under m_mutex, so that another thread reaches a worker only while it is current.
    ZuSocketThread *m_pThread;
    ZuRequestBook m_book;

    // Owner thread only.
    int m_nMaxFrameSize;
    QTimer *m_pAnswerTimer;
    std::unique_ptr<ZuLogLimiter> m_pLogLimiter; // failure lines of the current connection
};

#endif // ZUSOCKETCLIENTPRIVATE_H
