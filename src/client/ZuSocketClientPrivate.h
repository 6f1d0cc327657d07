// SPDX-License-Identifier: MIT
#ifndef ZUSOCKETCLIENTPRIVATE_H
#define ZUSOCKETCLIENTPRIVATE_H

#include "ZuSocketClient.h"

#include "ZuReplyCore.h"
#include "ZuRequestBook.h"
#include "connection/ZuSocketThread.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QMutex>

#include <memory>

class QTimer;
class ZuLogLimiter;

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

    // The private side of a public client, for the library's own classes.
    static ZuSocketClientPrivate *get(ZuSocketClient *pClient) { return pClient->d_func(); }

    // A local socket at strPath when it is not empty, else 127.0.0.1:nPort.
    void connectToPeer(quint16 nPort, const QString &strPath);
    // Ends the connection, if any, as its loss would: the waiting handles fail,
    // and sgDisconnected follows when it was up. Owner thread.
    void closeConnection();
    // Asked about every listener the policy admits, from the next connection on
    // (see ZuAdmission). Owner thread.
    void setPeerVetter(ZuAdmission::Vetter vetter) { m_vetPeer = std::move(vetter); }
    // What a request refused for want of a connection says; empty for the
    // usual text. Owner thread.
    void setNotConnectedText(const QString &strText);
    bool isConnected() const;
    // The one way in for every request: queues strData, for pCore when not
    // null, which is then finished with the answer or a failure; a refusal
    // finishes it before this returns -1. Any thread.
    short submit(const QString &strData, int nDeadlineMs,
                 const std::shared_ptr<ZuReplyCore> &pCore);
    bool cancel(short nRequest);
    // A handle's cancel: its request is withdrawn, nothing more is told to it.
    // Any thread; the caller holds the link's lock.
    void cancelReply(const ZuReplyCore *pCore);
    void setAnswerTimeout(int msecs);
    int answerTimeout() const;
    void setMaxQueuedBytes(qint64 nBytes);
    qint64 maxQueuedBytes() const;

    // Reached from the worker's signals and the answer timer, in the owner thread.
    void slResponse(const ZuMessage &message);
    void slDisconnect();
    void slConnected();
    void slFailure(int nKind, const QString &strText);
    void slArmAnswerTimer();
    void slCheckAnswerTimeout();
    void slHandedOver(const ZuMessage &message);

    // Connection thread: hands an answer for a handle straight to it.
    ZuSocketThread::Tap tapAnswer(ZuSocketThread *pFrom, const ZuMessage &message);

    // Whether a connection can take a line now; with m_mutex held.
    bool canSendLocked() const;
    // Carries out what the book decided: writes its lines in order, sets the
    // timer afresh and tells of the backpressure mark, the last two from the
    // owner thread's loop. Any thread, with m_mutex held.
    void runLocked(const ZuRequestBook::Steps &steps);
    // Fails the handles the book gave up as the connection or the client ends.
    void failReplies(const QList<std::shared_ptr<ZuReplyCore>> &listCores, const QString &strText);
    // Takes the current worker out of reach of every other thread.
    ZuSocketThread *takeWorker();
    // Breaks the worker's connections to this client and waits for its thread to end.
    void stopWorker(ZuSocketThread *pThread);
    void reportFailure(ZuSocketClient::Failure nFailure, const QString &strText);
    // Every sgFailure goes out here, so that errorString follows it. Owner thread.
    void emitFailure(ZuSocketClient::Failure nFailure, const QString &strText);

    // Why a request was refused before it could go out.
    enum class Refusal { LineBreak, QueueFull, TooManyBytes, NoFreeId, NotConnected };
    // Logs the refusal, a few lines a second of each kind with the count of
    // those left out, and returns its text, which a handle's failure carries.
    // Any thread; not with m_mutex held.
    QString refuse(Refusal nWhy, qint64 nMaxQueuedBytes = 0);
    // Writes the counts of refusals not logged yet.
    void finishRefusalLog();

    ZuSocketClient *const q_ptr;
    QElapsedTimer m_clock; // the book's time; started once, then only read, from any thread

    mutable QMutex m_mutex; // guards the members below, up to the owner thread's
    // Replaced only in the owner thread, by connectToHost and the destructor,
    // under m_mutex, so that another thread reaches a worker only while it is current.
    ZuSocketThread *m_pThread;
    ZuRequestBook m_book; // the handles waiting for answers included
    // Answers handed to their handle, as parsed for it, until their sgResponse.
    QHash<short, QVariant> m_hashHandedValues;

    // Owner thread only.
    int m_nMaxFrameSize;
    ZuPeer::Policy m_nPeerPolicy = ZuPeer::SameUser;
    ZuAdmission::Vetter m_vetPeer;
    QTimer *m_pAnswerTimer;
    std::unique_ptr<ZuLogLimiter> m_pLogLimiter; // failure lines of the current connection
    QString m_strError;                          // the text of the last sgFailure

    // Refusals come from any thread the host requests in, so their limiter has
    // a lock of its own, held while a line is decided, not while it is written.
    QMutex m_refusalMutex;
    std::unique_ptr<ZuLogLimiter> m_pRefusalLimiter;
    QString m_strNotConnected; // under m_refusalMutex

    const std::shared_ptr<ZuClientLink> m_pLink; // how handles reach this client
};

#endif // ZUSOCKETCLIENTPRIVATE_H
