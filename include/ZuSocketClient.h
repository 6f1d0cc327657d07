#ifndef ZUSOCKETCLIENT_H
#define ZUSOCKETCLIENT_H

#include "ZuSocketExport.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtCore/QWaitCondition>

#include <memory>

class QTimer;
class ZuLogLimiter;
class ZuSocketThread;

// Asynchronous client of a companion listening on a loopback port: numbered
// requests go out one at a time from a queue, and each answer comes back
// through sgResponse, decoded and tagged with its request's id.
// request, cancel and isConnected may be called from any thread; everything
// else, and every signal, belongs to the thread that created the object.
class ZUSOCKET_EXPORT ZuSocketClient : public QObject
{
    Q_OBJECT

public:
    // What went wrong, as sgFailure reports it.
    enum Failure {
        ConnectionFailed,  // refused, or the 30000 ms connection wait ran out
        HandshakeTimeout,  // no handshake answer within 30000 ms; the connection stays open
        DeliveryStopped,   // an unreadable frame header; nothing more arrives on this connection
        FrameTooLarge,     // a frame declared more than maxFrameSize(); delivery stopped
        UnexpectedAnswer,  // an answer for no request on the wire was ignored
        AnswerTimeout,     // the outstanding request got no answer within answerTimeout()
        NoDescriptors      // the process has no file descriptors left for the connection
    };
    Q_ENUM(Failure)

    // Not connected until connectToHost; the creating thread becomes the owner thread.
    explicit ZuSocketClient(QObject *parent = nullptr);
    // Stops and deletes the connection worker, waiting for its thread (owner thread).
    ~ZuSocketClient() override;

    // Replaces the connection by a new one to 127.0.0.1:nPort; queued requests
    // carry over. Owner thread only; a failure comes as sgFailure.
    void connectToHost(quint16 nPort);
    // True while the TCP connection is up (the handshake may still be running).
    // Callable from any thread.
    bool isConnected();
    // Queues strData; returns its id (0-511), or -1 when the queue is full, no
    // connection took it, or strData holds a "\n" (which would end the line
    // early); after -1 nothing of it is kept. Callable from any thread.
    short request(const QString &strData);
    // Forgets a request; an answer already on its way produces no signal. The id
    // of a request already sent stays taken until its answer arrives, its
    // connection ends or its answer times out. Callable from any thread; from
    // another thread than the owner it waits while that request's sgResponse
    // is being emitted, so that no answer follows its return.
    void cancel(short nRequest);

    // Drops the outstanding request when its answer has not come within msecs,
    // reports AnswerTimeout and sends the next one; 0 (the default) waits for
    // ever. Owner thread only.
    void setAnswerTimeout(int msecs);
    // The answer timeout in ms; 0 when there is none.
    int answerTimeout() const;
    // Largest frame a companion may declare (default 64 MiB); a larger one stops
    // delivery on its connection and is reported as FrameTooLarge. Takes effect
    // from the next connectToHost. Owner thread only.
    void setMaxFrameSize(int nBytes);
    // The largest frame length accepted, in bytes.
    int maxFrameSize() const;

    // scheme "://" path, then "?" and the sorted key=value pairs joined by "&",
    // with the values percent-encoded. Callable from any thread; never fails.
    static const QString buildQuery(const QString &strScheme, const QString &strPath,
                                    const QMap<QString, QString> &mapParams);
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // The same for a multi-map, since a Qt 6 QMap holds one value per key.
    static const QString buildQuery(const QString &strScheme, const QString &strPath,
                                    const QMultiMap<QString, QString> &mapParams);
#endif

signals:
    // The handshake with the companion is complete.
    void sgConnected();
    // The connection was lost; it is not re-established by itself. Every request
    // not answered by then has been dropped: after sgDisconnected no earlier
    // request will be answered.
    void sgDisconnected();
    // The answer to request nRequest: a string for a raw answer, otherwise the
    // parsed JSON object or array (invalid when the body is neither).
    void sgResponse(short nRequest, const QVariant &json);
    // Something went wrong; strText says what, for a person. Emitted for every
    // failure; the log gets at most a few lines of one kind per second and
    // connection, and then "<Kind> ... 1,234 more" for those it left out.
    void sgFailure(ZuSocketClient::Failure nFailure, const QString &strText);

private slots:
    void slResponse(const QString &strData);
    void slDisconnect();
    void slConnected();
    void slFailure(int nKind, const QString &strText);
    void slArmAnswerTimer();
    void slCheckAnswerTimeout();

private:
    void processQueue();
    // Breaks the worker's connections to this client and waits for its thread to end.
    void stopWorker();
    void reportFailure(Failure nFailure, const QString &strText);
    // Nothing is on the wire any more; called with m_mutex held.
    void clearWireLocked();
    // Frees every mark and text and empties the queue; called with m_mutex held.
    void dropAllLocked();

    // Changed only in the owner thread, by connectToHost and the destructor.
    ZuSocketThread *m_pThread;
    bool m_bBusy;
    mutable QMutex m_mutex; // guards m_bBusy and the members below
    bool m_bUsed[512]; // one mark per request id
    short m_nId;
    QList<short> m_listQueue;
    QMap<short, QString> m_mapRequest;
    // The request handed to the connection while m_bBusy is set; its id stays
    // marked after a cancel, so that its late answer cannot complete another.
    short m_nWire = -1;
    bool m_bWireCancelled = false;
    QElapsedTimer m_timerSent; // since m_nWire was handed over
    // The answer being handed to the host: its id stays taken until then, and a
    // cancel from another thread meanwhile either stops it or waits for it.
    short m_nDelivering = -1;
    bool m_bDeliveryCancelled = false;
    bool m_bEmitting = false;
    QWaitCondition m_condDelivered;
    int m_nAnswerTimeout = 0;

    // Owner thread only.
    int m_nMaxFrameSize;
    QTimer *m_pAnswerTimer;
    std::unique_ptr<ZuLogLimiter> m_pLogLimiter; // failure lines of the current connection
};

#endif // ZUSOCKETCLIENT_H
