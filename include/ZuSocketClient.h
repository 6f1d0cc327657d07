// SPDX-License-Identifier: MIT
#ifndef ZUSOCKETCLIENT_H
#define ZUSOCKETCLIENT_H

#include "ZuPeerPolicy.h"
#include "ZuSocketExport.h"

#include <QtCore/QFuture>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <functional>
#include <memory>

class ZuReply;
class ZuSocketClientPrivate;

/// Asynchronous client of a companion listening on a loopback port or a local
/// socket: numbered requests go out one at a time from a queue, and each
/// answer comes back through sgResponse, decoded and tagged with its request's id.
///
/// \code
/// ZuSocketClient client; // in a thread that runs an event loop
/// QObject::connect(&client, &ZuSocketClient::sgConnected, [&client] {
///     ZuReply *pReply = client.send(QStringLiteral("hello"), 5000); // 5 s for its answer
///     QObject::connect(pReply, &ZuReply::sgFinished, [pReply] {
///         pReply->deleteLater();
///         std::printf("%s\n", qPrintable(pReply->isFailed() ? pReply->failureText()
///                                                           : pReply->value().toString()));
///     });
/// });
/// client.connectToHost(4711); // or connectToServer(QStringLiteral("/run/user/1000/companion"))
/// \endcode
///
/// request, cancel and isConnected may be called from any thread; everything
/// else, and every signal, belongs to the thread that created the object.
///
/// The queue: a request made with request takes its id when called, so at
/// most 512 of those wait at once; a request made through a handle (send,
/// sendFuture, the callback forms) takes its id only when it is written, so a
/// burst of them is bounded by maxQueuedBytes() alone. A host that produces
/// faster than the companion answers paces itself with queuedBytes(),
/// hasBackpressure() and sgBackpressureChanged, which has a gap between its
/// marks so that it does not chatter. A frame that no request on the wire
/// asked for is reported as UnexpectedAnswer, whichever form made the request.
class ZUSOCKET_EXPORT ZuSocketClient : public QObject
{
    Q_OBJECT

public:
    /// What went wrong, as sgFailure reports it.
    enum Failure {
        ConnectionFailed, ///< Refused, or the 30000 ms connection wait ran out.
        HandshakeTimeout, ///< No handshake answer within 30000 ms; the connection stays open.
        DeliveryStopped,  ///< An unreadable frame header; nothing more arrives on this connection.
        FrameTooLarge,    ///< A frame declared more than maxFrameSize(); delivery stopped.
        UnexpectedAnswer, ///< An answer for no request on the wire was ignored.
        AnswerTimeout,    ///< The outstanding request got no answer within answerTimeout().
        NoDescriptors,    ///< The process has no file descriptors left for the connection.
        /// The companion's end belongs to another user (or its user cannot be
        /// learned) under peerPolicy(): closed before "SYN", nothing was sent.
        PeerRejected,
        RequestRefused,  ///< A request made through a handle was refused; the text says why.
        ConnectionLost,  ///< The connection or the client ended before the answer came.
        RequestCancelled ///< The request was cancelled through its handle or its id.
    };
    Q_ENUM(Failure)

    /// Not connected until connectToHost; the creating thread becomes the owner thread.
    /// \param parent the QObject parent, or nullptr
    explicit ZuSocketClient(QObject *parent = nullptr);
    /// Stops and deletes the connection worker, waiting for its thread (owner thread).
    ~ZuSocketClient() override;

    /// Replaces the connection by a new one to 127.0.0.1:nPort; queued requests
    /// carry over, and a connection still being made is abandoned at once.
    /// Owner thread only; a failure comes as sgFailure.
    /// \param nPort the companion's port on 127.0.0.1
    void connectToHost(quint16 nPort);
    /// Replaces the connection by a new one to the local (Unix-domain) socket
    /// strName, with the same handshake, lines, frames and failures as on TCP;
    /// queued requests carry over, as with connectToHost. The listener is
    /// checked against peerPolicy() with the kernel's word on its user before
    /// "SYN", and refused as PeerRejected. Owner thread only; a failure (no
    /// such socket, nobody listening, no name) comes as sgFailure with
    /// ConnectionFailed.
    /// \param strName a name with a "/" is a path, used as given; a bare name
    ///        lives in $XDG_RUNTIME_DIR when that is set, else in the temporary
    ///        folder, as QLocalServer places it.
    void connectToServer(const QString &strName);
    /// Whether the connection, TCP or local socket, is up. Callable from any thread.
    /// \return true while the connection is up (the handshake may still be running)
    bool isConnected() const;
    /// Queues strData, taking its id now. Callable from any thread.
    /// \param strData the request's text, one line without its "\n"
    /// \return its id (0-511), or -1 when the queue is full (512 requests made
    /// with request, or maxQueuedBytes()), no id is free, nothing is
    /// outstanding and no connection can take it, or strData holds a "\n"
    /// (which would end the line early); after -1 nothing of it is kept.
    /// Refusals are logged at most a few lines a second per reason, then
    /// "<the line> ... 1,234 more" for those left out.
    short request(const QString &strData);
    /// Forgets a request. The id of a request already sent stays taken until its
    /// answer arrives or its connection ends. Callable from any thread; never
    /// waits for the owner thread.
    /// \param nRequest the id request returned
    /// \return true when no sgResponse for it will follow; false when it is not
    /// pending (unknown, or already answered) or its sgResponse had already begun
    /// in the owner thread, which may still reach the slots
    bool cancel(short nRequest);

    /// Drops the outstanding request when its answer has not come within msecs,
    /// reports AnswerTimeout and sends the next one; 0 (the default) waits for
    /// ever. The dropped request's id stays taken until its late answer arrives
    /// (then reported as UnexpectedAnswer) or the connection ends, so that the
    /// answer cannot complete another request; when timed-out ids have taken
    /// every id, request returns -1 until connectToHost frees them. Owner thread only.
    /// \param msecs the bound in milliseconds, 0 for none
    void setAnswerTimeout(int msecs);
    /// Queues strData like request, and returns the handle that finishes with
    /// its answer; see ZuReply. sgResponse is still emitted for the answer.
    /// Callable from any thread: the reply lives in the calling thread, and the
    /// answer is handed from the connection's thread straight to it. The
    /// request takes its id when it is written, so it waits in the queue
    /// however many are ahead of it, bounded by maxQueuedBytes() alone. Never
    /// returns null: a request that cannot be queued finishes the reply at once
    /// with RequestRefused, and its text says why (not connected, the byte
    /// bound, a line break in the text).
    /// \param strData the request's text, without a line break
    /// \return a reply the caller owns
    ZuReply *send(const QString &strData);
    /// As send(strData), with a deadline: when no answer has come nDeadlineMs
    /// after this call, the reply fails with AnswerTimeout. Still queued then,
    /// the request is taken off the queue and never written; already written,
    /// it is dropped as by setAnswerTimeout (reported as sgFailure too, its id
    /// stays taken until its late answer or the connection's end). 0 or less:
    /// no deadline of its own, and answerTimeout() applies. Any thread.
    /// \param strData the request's text, without a line break
    /// \param nDeadlineMs the time the answer has, in ms from this call
    /// \return a reply the caller owns
    ZuReply *send(const QString &strData, int nDeadlineMs);
    /// Queues strData and calls fnValue with its answer in pContext's thread,
    /// the way QTimer::singleShot(0, pContext, functor) runs its functor. Once
    /// pContext is destroyed nothing is called, and the request is cancelled.
    /// A null pContext runs fnValue in the calling thread, bound by nothing.
    /// A failure, a refusal included, is dropped. Any thread.
    /// \param strData the request's text, without a line break
    /// \param pContext the object whose thread and life bound the call
    /// \param fnValue gets the answer's value
    void send(const QString &strData, const QObject *pContext,
              std::function<void(const QVariant &)> fnValue);
    /// As above, and calls fnFailure instead of fnValue when the request fails
    /// or is refused (then from pContext's event loop, after this returns).
    /// \param strData the request's text, without a line break
    /// \param pContext the object whose thread and life bound the call
    /// \param fnValue gets the answer's value
    /// \param fnFailure gets the failure's kind and text
    void send(const QString &strData, const QObject *pContext,
              std::function<void(const QVariant &)> fnValue,
              std::function<void(ZuSocketClient::Failure, const QString &)> fnFailure);
    /// As above, with a deadline as for send(strData, nDeadlineMs).
    /// \param strData the request's text, without a line break
    /// \param nDeadlineMs the time the answer has, in ms from this call
    /// \param pContext the object whose thread and life bound the call
    /// \param fnValue gets the answer's value
    /// \param fnFailure gets the failure's kind and text
    void send(const QString &strData, int nDeadlineMs, const QObject *pContext,
              std::function<void(const QVariant &)> fnValue,
              std::function<void(ZuSocketClient::Failure, const QString &)> fnFailure);
    /// Queues strData and returns a future that finishes with its answer's
    /// value, or with a ZuRequestError carrying the failure (at once for a
    /// refusal). The future is finished from the connection's thread; cancelling
    /// it does not withdraw the request. Any thread.
    /// \param strData the request's text, without a line break
    /// \return the future of the answer's value
    QFuture<QVariant> sendFuture(const QString &strData);
    /// As sendFuture(strData), with a deadline as for send(strData, nDeadlineMs).
    /// \param strData the request's text, without a line break
    /// \param nDeadlineMs the time the answer has, in ms from this call
    /// \return the future of the answer's value
    QFuture<QVariant> sendFuture(const QString &strData, int nDeadlineMs);

    /// The answer timeout.
    /// \return the bound in ms; 0 when there is none
    int answerTimeout() const;
    /// Largest frame a companion may declare (default 64 MiB); a larger one stops
    /// delivery on its connection and is reported as FrameTooLarge. Takes effect
    /// from the next connectToHost. Owner thread only.
    /// \param nBytes the bound in bytes
    void setMaxFrameSize(int nBytes);
    /// The largest frame length accepted.
    /// \return the bound in bytes
    int maxFrameSize() const;
    /// Bound of the texts waiting in the queue, the outstanding one included, in
    /// bytes of their UTF-16 line (default 64 MiB); request returns -1, and a
    /// handle fails with RequestRefused, for a text that would go beyond it.
    /// Owner thread only.
    /// \param nBytes the bound in bytes
    void setMaxQueuedBytes(qint64 nBytes);
    /// The bound of the queue.
    /// \return the bound in bytes
    qint64 maxQueuedBytes() const;
    /// Bytes the queue holds now, by the measure of setMaxQueuedBytes, the
    /// requests on the wire included. Callable from any thread; never fails.
    /// \return the bytes of the texts queued and not answered yet
    qint64 queuedBytes() const;
    /// Whether the queue is filling up: true from the moment queuedBytes()
    /// reaches three quarters of maxQueuedBytes() until it falls to half of it
    /// again, as sgBackpressureChanged tells. A host that produces requests
    /// faster than the companion answers pauses while this holds, and no
    /// request of its is refused for the bytes. Callable from any thread.
    /// \return true while the queue is past its high mark
    bool hasBackpressure() const;
    /// Whose companion a connection may reach (default ZuPeer::SameUser): a
    /// companion's end owned by another user is closed before "SYN" and
    /// reported as PeerRejected. Takes effect from the next connectToHost.
    /// Owner thread only; never fails.
    /// \param nPolicy the policy for connections made afterwards
    void setPeerPolicy(ZuPeer::Policy nPolicy);
    /// The policy connections made from now on are checked against.
    /// \return the policy last set, ZuPeer::SameUser by default
    ZuPeer::Policy peerPolicy() const;
    /// The text of the last sgFailure, empty before the first. Owner thread only; never fails.
    /// \return the last failure's text
    QString errorString() const;

    /// Composes a query text. Callable from any thread; never fails.
    /// \param strScheme the text before "://"
    /// \param strPath the text after "://"
    /// \param mapParams the key=value pairs
    /// \return scheme "://" path, then "?" and the sorted key=value pairs joined
    /// by "&", with the values percent-encoded
    static QString buildQuery(const QString &strScheme, const QString &strPath,
                              const QMap<QString, QString> &mapParams);
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    /// The same for a multi-map, since a Qt 6 QMap holds one value per key (Qt 6 only).
    /// \param strScheme the text before "://"
    /// \param strPath the text after "://"
    /// \param mapParams the key=value pairs, a key repeated for each of its values
    /// \return as the QMap overload
    static QString buildQuery(const QString &strScheme, const QString &strPath,
                              const QMultiMap<QString, QString> &mapParams);
#endif

Q_SIGNALS:
    /// The handshake with the companion is complete.
    void sgConnected();
    /// The connection was lost; it is not re-established by itself. Every request
    /// not answered by then has been dropped: after sgDisconnected no earlier
    /// request will be answered.
    void sgDisconnected();
    /// The answer to request nRequest. Emitted for every answer delivered,
    /// whether the request was made with request or through a handle (send,
    /// sendFuture), in arrival order with the other signals; a host that uses
    /// handles only need not connect it.
    /// \param nRequest the id request returned
    /// \param json a string for a raw answer, otherwise the parsed JSON object or
    /// array (invalid when the body is neither)
    void sgResponse(short nRequest, const QVariant &json);
    /// Something went wrong. Emitted for every failure; the log gets at most a few
    /// lines of one kind per second and connection, and then "<Kind> ... 1,234 more"
    /// for those it left out.
    /// \param nFailure what kind of failure
    /// \param strText what went wrong, for a person
    void sgFailure(ZuSocketClient::Failure nFailure, const QString &strText);
    /// The queue passed its high mark (true: three quarters of
    /// maxQueuedBytes()) or fell back to its low one (false: half of it); the
    /// gap between the marks keeps a queue that hovers around one from
    /// chattering. Emitted in the owner thread, after the change, in the order
    /// of the changes.
    /// \param bBackpressure the new state, as hasBackpressure() returns it
    void sgBackpressureChanged(bool bBackpressure);

private:
    // Whether anything is connected to sgResponse; any thread.
    bool hasResponseReceivers() const;
    friend class ZuSocketClientPrivate;

    // Every member lives behind this pointer, so that the class can grow
    // without changing its size for hosts built against an earlier version.
    // Not QObject's d_ptr, which this would hide.
    const std::unique_ptr<ZuSocketClientPrivate> m_pPrivate;
    Q_DECLARE_PRIVATE_D(m_pPrivate, ZuSocketClient)
};

#endif // ZUSOCKETCLIENT_H
