// SPDX-License-Identifier: MIT
#ifndef ZUSOCKETCLIENT_H
#define ZUSOCKETCLIENT_H

#include "ZuSocketExport.h"

#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <memory>

class ZuSocketClientPrivate;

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
        ConnectionFailed, // refused, or the 30000 ms connection wait ran out
        HandshakeTimeout, // no handshake answer within 30000 ms; the connection stays open
        DeliveryStopped,  // an unreadable frame header; nothing more arrives on this connection
        FrameTooLarge,    // a frame declared more than maxFrameSize(); delivery stopped
        UnexpectedAnswer, // an answer for no request on the wire was ignored
        AnswerTimeout,    // the outstanding request got no answer within answerTimeout()
        NoDescriptors     // the process has no file descriptors left for the connection
    };
    Q_ENUM(Failure)

    // Not connected until connectToHost; the creating thread becomes the owner thread.
    explicit ZuSocketClient(QObject *parent = nullptr);
    // Stops and deletes the connection worker, waiting for its thread (owner thread).
    ~ZuSocketClient() override;

    // Replaces the connection by a new one to 127.0.0.1:nPort; queued requests
    // carry over, and a connection still being made is abandoned at once.
    // Owner thread only; a failure comes as sgFailure.
    void connectToHost(quint16 nPort);
    /// Replaces the connection by a new one to the local (Unix-domain) socket
    /// strName, with the same handshake, lines, frames and failures as on TCP;
    /// queued requests carry over, as with connectToHost. Owner thread only; a
    /// failure (no such socket, nobody listening, no name) comes as sgFailure
    /// with ConnectionFailed.
    /// \param strName A name with a "/" is a path, used as given; a bare name
    ///        lives in $XDG_RUNTIME_DIR when that is set, else in the temporary
    ///        folder, as QLocalServer places it.
    void connectToServer(const QString &strName);
    // True while the TCP connection is up (the handshake may still be running).
    // Callable from any thread.
    bool isConnected() const;
    // Queues strData; returns its id (0-511), or -1 when the queue is full (512
    // requests, or maxQueuedBytes()), no id is free, no connection took it, or
    // strData holds a "\n" (which would end the line early); after -1 nothing
    // of it is kept. Callable from any thread.
    short request(const QString &strData);
    // Forgets a request. True when no sgResponse for it will follow; false when
    // it is not pending (unknown, or already answered) or its sgResponse had
    // already begun in the owner thread, which may still reach the slots. The id
    // of a request already sent stays taken until its answer arrives or its
    // connection ends. Callable from any thread; never waits for the owner thread.
    bool cancel(short nRequest);

    // Drops the outstanding request when its answer has not come within msecs,
    // reports AnswerTimeout and sends the next one; 0 (the default) waits for
    // ever. The dropped request's id stays taken until its late answer arrives
    // (then reported as UnexpectedAnswer) or the connection ends, so that the
    // answer cannot complete another request; when timed-out ids have taken
    // every id, request returns -1 until connectToHost frees them. Owner thread only.
    void setAnswerTimeout(int msecs);
    // The answer timeout in ms; 0 when there is none.
    int answerTimeout() const;
    // Largest frame a companion may declare (default 64 MiB); a larger one stops
    // delivery on its connection and is reported as FrameTooLarge. Takes effect
    // from the next connectToHost. Owner thread only.
    void setMaxFrameSize(int nBytes);
    // The largest frame length accepted, in bytes.
    int maxFrameSize() const;
    // Bound of the texts waiting in the queue, the outstanding one included, in
    // bytes of their UTF-16 text (default 64 MiB); request returns -1 for a text
    // that would go beyond it. Owner thread only.
    void setMaxQueuedBytes(qint64 nBytes);
    // The bound of the queue in bytes.
    qint64 maxQueuedBytes() const;

    // scheme "://" path, then "?" and the sorted key=value pairs joined by "&",
    // with the values percent-encoded. Callable from any thread; never fails.
    static QString buildQuery(const QString &strScheme, const QString &strPath,
                              const QMap<QString, QString> &mapParams);
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // The same for a multi-map, since a Qt 6 QMap holds one value per key.
    static QString buildQuery(const QString &strScheme, const QString &strPath,
                              const QMultiMap<QString, QString> &mapParams);
#endif

Q_SIGNALS:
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

private:
    // Every member lives behind this pointer, so that the class can grow
    // without changing its size for hosts built against an earlier version.
    // Not QObject's d_ptr, which this would hide.
    const std::unique_ptr<ZuSocketClientPrivate> m_pPrivate;
    Q_DECLARE_PRIVATE_D(m_pPrivate, ZuSocketClient)
};

#endif // ZUSOCKETCLIENT_H
