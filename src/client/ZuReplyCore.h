// SPDX-License-Identifier: MIT
#ifndef ZUREPLYCORE_H
#define ZUREPLYCORE_H

#include "ZuSocketClient.h"

#include <QtCore/QAtomicInteger>
#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariant>

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#  include <QtCore/QPromise>
#else
#  include <QtCore/QFutureInterface>
#endif

#include <memory>

class QThread;
class ZuReply;
class ZuSocketClientPrivate;

// How a handle reaches its client to cancel: the client clears the pointer,
// under the lock, before it goes. Taken before the client's own lock, never
// after it.
struct ZuClientLink {
    QMutex mutex;
    ZuSocketClientPrivate *pClient = nullptr;
};

// How a request made through a handle ended.
struct ZuReplyResult {
    bool bFailed = false;
    QVariant value;
    ZuSocketClient::Failure nFailure = ZuSocketClient::ConnectionFailed;
    QString strText;

    static ZuReplyResult answered(const QVariant &value);
    static ZuReplyResult failed(ZuSocketClient::Failure nFailure, const QString &strText);
};

// One request made through a handle, shared between the client's table of
// pending handles and whatever waits for it. Whoever takes it out of that
// table finishes it, exactly once, in any thread, with no client lock held.
class ZuReplyCore
{
public:
    virtual ~ZuReplyCore();
    virtual void finish(const ZuReplyResult &result) = 0;

    // The id the request went out under, -1 until it is written; set under
    // the client's lock, read from the reply's thread.
    QAtomicInteger<short> m_nRequest{-1};
    std::shared_ptr<ZuClientLink> m_pLink;
};

// Finishes a ZuReply in the reply's own thread. Answers are posted to a
// receiver of the core's own rather than to the reply, so that posting needs
// no lock against the reply's deletion, and the reply's thread never waits
// for the one that posts.
class ZuReplyObjectCore : public ZuReplyCore, public std::enable_shared_from_this<ZuReplyObjectCore>
{
public:
    explicit ZuReplyObjectCore(ZuReply *pReply);
    ~ZuReplyObjectCore() override;
    void finish(const ZuReplyResult &result) override;
    // Moves the core's side to pThread with its reply, before the request is made.
    void moveToThread(QThread *pThread);
    // Withdraws the request from the client, if it still exists. Reply's thread.
    void cancelRequest();
    // The reply is going: nothing reaches it from here on. Reply's thread.
    void detach();

private:
    QObject *const m_pReceiver; // lives in the reply's thread as long as the core
    ZuReply *m_pReply;          // reply's thread only
};

// Finishes a future from whichever thread ends the request.
class ZuFutureCore : public ZuReplyCore
{
public:
    ZuFutureCore();
    ~ZuFutureCore() override;
    QFuture<QVariant> future();
    void finish(const ZuReplyResult &result) override;

private:
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    QPromise<QVariant> m_promise;
#else
    QFutureInterface<QVariant> m_interface;
#endif
};

#endif // ZUREPLYCORE_H
