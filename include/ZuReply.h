// SPDX-License-Identifier: MIT
#ifndef ZUREPLY_H
#define ZUREPLY_H

#include "ZuSocketClient.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <memory>

class ZuReplyPrivate;

/// The handle of one request made with ZuSocketClient::send: it finishes once,
/// with the answer's value or with a failure, and then emits sgFinished.
///
/// \code
/// ZuReply *pReply = client.send(QStringLiteral("hello"));
/// QObject::connect(pReply, &ZuReply::sgFinished, [pReply] {
///     pReply->deleteLater();
///     if (pReply->isFailed()) {
///         std::fprintf(stderr, "%s\n", qPrintable(pReply->failureText()));
///         return;
///     }
///     const QVariantMap mapAnswer = pReply->value().toMap(); // {"echo":"hello"}
///     std::printf("%s\n", qPrintable(mapAnswer.value(QStringLiteral("echo")).toString()));
/// });
/// \endcode
///
/// It lives in the thread that called send, where all its members are called
/// and its signal is emitted; the host deletes it (with deleteLater from a slot)
/// when done. Deleting a reply that has not finished cancels its request.
/// A reply outlives its client safely: the client's end finishes it with
/// ConnectionLost.
class ZUSOCKET_EXPORT ZuReply : public QObject
{
    Q_OBJECT

public:
    /// Cancels the request if it has not finished. Reply's thread only.
    ~ZuReply() override;

    /// The id the request was written under, the same one sgResponse carries;
    /// -1 while it waits in the queue (it takes its id only when written) and
    /// when it was refused. Reply's thread only.
    /// \return the id, 0-511, or -1
    short id() const;
    /// Whether the reply has finished, with a value or a failure. Reply's thread only.
    /// \return true once finished
    bool isFinished() const;
    /// Whether the reply finished with a failure. Reply's thread only.
    /// \return true when finished and failed
    bool isFailed() const;
    /// The answer: a string for a raw answer, otherwise the parsed JSON object
    /// or array. Invalid until the reply has finished with a value. Reply's thread only.
    /// \return the answer's value
    QVariant value() const;
    /// What went wrong; meaningful only when isFailed(). Reply's thread only.
    /// \return the failure kind
    ZuSocketClient::Failure failure() const;
    /// What went wrong, for a person; empty unless isFailed(). Reply's thread only.
    /// \return the failure text
    QString failureText() const;

    /// Withdraws the request: once this returns the reply never gets a value.
    /// An unfinished reply finishes with RequestCancelled (sgFinished follows
    /// from the event loop); a finished one is left as it is. A request already
    /// written keeps its id until its answer arrives or its connection ends.
    /// Reply's thread only; never waits.
    void cancel();

Q_SIGNALS:
    /// The reply has finished; value() or failure() can be read. Emitted once,
    /// in the reply's thread, from its event loop.
    void sgFinished();

private:
    explicit ZuReply(QObject *parent = nullptr);
    friend class ZuReplyPrivate;

    // Every member lives behind this pointer, so that the class can grow
    // without changing its size for hosts built against an earlier version.
    const std::unique_ptr<ZuReplyPrivate> m_pPrivate;
    Q_DECLARE_PRIVATE_D(m_pPrivate, ZuReply)
};

#endif // ZUREPLY_H
