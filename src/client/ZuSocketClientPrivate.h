#ifndef ZUSOCKETCLIENTPRIVATE_H
#define ZUSOCKETCLIENTPRIVATE_H

#include "ZuSocketClient.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QSet>

#include <memory>

class QTimer;
class ZuLogLimiter;
class ZuSocketThread;

// The state of a ZuSocketClient and the work behind its public calls.
class ZuSocketClientPrivate
{
    Q_DECLARE_PUBLIC(ZuSocketClient)

public:
    explicit ZuSocketClientPrivate(ZuSocketClient *pClient);
    ~ZuSocketClientPrivate();

    ZuSocketClientPrivate(const ZuSocketClientPrivate &) = delete;
    ZuSocketClientPrivate &operator=(const ZuSocketClientPrivate &) = delete;

    void connectToHost(quint16 nPort);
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

    void processQueue();
    // Takes the current worker out of reach of every other thread.
    ZuSocketThread *takeWorker();
    // Breaks the worker's connections to this client and waits for its thread to end.
    void stopWorker(ZuSocketThread *pThread);
    void reportFailure(ZuSocketClient::Failure nFailure, const QString &strText);
    // Nothing is on the wire any more; called with m_mutex held.
    void clearWireLocked();
    // Forgets a request's text and its bytes; called with m_mutex held.
    void forgetTextLocked(short nRequest);
    // Frees every mark and text and empties the queue; called with m_mutex held.
    void dropAllLocked();

    ZuSocketClient *const q_ptr;

    mutable QMutex m_mutex; // guards the members below, up to the owner thread's
    // Replaced only in the owner thread, by connectToHost and the destructor,
    // under m_mutex, so that another thread reaches a worker only while it is current.
    ZuSocketThread *m_pThread;
    bool m_bBusy;
    bool m_bUsed[512]; // one mark per request id
    short m_nId;
    QList<short> m_listQueue;
    QMap<short, QString> m_mapRequest;
    // The request handed to the connection while m_bBusy is set; its id stays
    // marked after a cancel, so that its late answer cannot complete another.
    short m_nWire = -1;
    bool m_bWireCancelled = false;
    QElapsedTimer m_timerSent; // since m_nWire was handed over
    // Requests dropped by the answer timeout whose late answer may still come:
    // their ids stay marked until then.
    QSet<short> m_setTimedOut;
    // The answer being handed to the host: its id stays taken until then, and a
    // cancel meanwhile stops it unless its emission has begun.
    short m_nDelivering = -1;
    bool m_bDeliveryCancelled = false;
    bool m_bEmitting = false;
    int m_nAnswerTimeout = 0;
    qint64 m_nQueuedBytes = 0; // of the texts in m_mapRequest
    qint64 m_nMaxQueuedBytes;

    // Owner thread only.
    int m_nMaxFrameSize;
    QTimer *m_pAnswerTimer;
    std::unique_ptr<ZuLogLimiter> m_pLogLimiter; // failure lines of the current connection
};

#endif // ZUSOCKETCLIENTPRIVATE_H
