// SPDX-License-Identifier: MIT
#include "ZuReply.h"
#include "ZuReplyPrivate.h"
#include "ZuRequestError.h"

#include "ZuMutexLocker.h"
#include "ZuSocketClientPrivate.h"

#include <QtCore/QThread>

// A host's binary holds the public object, so only the private one may grow.
static_assert(sizeof(ZuReply) == sizeof(QObject) + sizeof(void *),
              "ZuReply keeps its state behind one pointer");

ZuReplyResult ZuReplyResult::answered(const QVariant &value)
{
    ZuReplyResult result;
    result.value = value;
    return result;
}

ZuReplyResult ZuReplyResult::failed(ZuSocketClient::Failure nFailure, const QString &strText)
{
    ZuReplyResult result;
    result.bFailed = true;
    result.nFailure = nFailure;
    result.strText = strText;
    return result;
}

ZuReplyCore::~ZuReplyCore() = default;

ZuReplyObjectCore::ZuReplyObjectCore(ZuReply *pReply)
    : m_pReply(pReply)
{
}

void ZuReplyObjectCore::finish(const ZuReplyResult &result)
{
    ZuMutexLocker locker(&m_mutex);
    ZuReply *const pReply = m_pReply;
    if (!pReply)
        return;
    if (pReply->thread() == QThread::currentThread()) {
        // Only this thread can delete the reply, so it needs no lock to stay.
        locker.unlock();
        if (ZuReplyPrivate::get(pReply)->complete(result))
            ZuReplyPrivate::get(pReply)->postFinished();
        return;
    }
    // Under the lock: the reply's destructor waits for it, and an event posted
    // before it ran is discarded with the reply.
    QMetaObject::invokeMethod(
            pReply,
            [pReply, result] {
                if (ZuReplyPrivate::get(pReply)->complete(result))
                    ZuReplyPrivate::get(pReply)->emitFinished();
            },
            Qt::QueuedConnection);
}

void ZuReplyObjectCore::cancelRequest()
{
    ZuMutexLocker locker(&m_pLink->mutex);
    if (m_pLink->pClient)
        m_pLink->pClient->cancelReply(this);
}

void ZuReplyObjectCore::detach()
{
    ZuMutexLocker locker(&m_mutex);
    m_pReply = nullptr;
}

ZuFutureCore::ZuFutureCore()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    m_promise.start();
#else
    m_interface.reportStarted();
#endif
}

ZuFutureCore::~ZuFutureCore() = default;

QFuture<QVariant> ZuFutureCore::future()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return m_promise.future();
#else
    return m_interface.future();
#endif
}

void ZuFutureCore::finish(const ZuReplyResult &result)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    if (result.bFailed)
        m_promise.setException(ZuRequestError(result.nFailure, result.strText));
    else
        m_promise.addResult(result.value);
    m_promise.finish();
#else
    if (result.bFailed)
        m_interface.reportException(ZuRequestError(result.nFailure, result.strText));
    else
        m_interface.reportResult(result.value);
    m_interface.reportFinished();
#endif
}

ZuReplyPrivate::ZuReplyPrivate(ZuReply *pReply)
    : q_ptr(pReply)
    , m_pCore(std::make_shared<ZuReplyObjectCore>(pReply))
{
}

ZuReply *ZuReplyPrivate::create()
{
    return new ZuReply;
}

bool ZuReplyPrivate::complete(const ZuReplyResult &result)
{
    if (m_bFinished)
        return false;
    m_bFinished = true;
    m_result = result;
    return true;
}

void ZuReplyPrivate::emitFinished()
{
    if (m_bEmitted)
        return;
    m_bEmitted = true;
    Q_EMIT q_ptr->sgFinished();
}

void ZuReplyPrivate::postFinished()
{
    ZuReply *const q = q_ptr;
    QMetaObject::invokeMethod(
            q, [q] { ZuReplyPrivate::get(q)->emitFinished(); }, Qt::QueuedConnection);
}

ZuReply::ZuReply(QObject *parent)
    : QObject(parent)
    , m_pPrivate(new ZuReplyPrivate(this))
{
}

ZuReply::~ZuReply()
{
    Q_D(ZuReply);
    if (!d->m_bFinished && d->m_pCore->m_pLink)
        d->m_pCore->cancelRequest();
    d->m_pCore->detach();
}

short ZuReply::id() const
{
    Q_D(const ZuReply);
    return d->m_nId;
}

bool ZuReply::isFinished() const
{
    Q_D(const ZuReply);
    return d->m_bFinished;
}

bool ZuReply::isFailed() const
{
    Q_D(const ZuReply);
    return d->m_bFinished && d->m_result.bFailed;
}

QVariant ZuReply::value() const
{
    Q_D(const ZuReply);
    return d->m_result.value;
}

ZuSocketClient::Failure ZuReply::failure() const
{
    Q_D(const ZuReply);
    return d->m_result.nFailure;
}

QString ZuReply::failureText() const
{
    Q_D(const ZuReply);
    return d->m_result.strText;
}

void ZuReply::cancel()
{
    Q_D(ZuReply);
    if (d->m_bFinished)
        return;
    // Finished first, so that an answer already posted to this thread is dropped.
    d->complete(ZuReplyResult::failed(ZuSocketClient::RequestCancelled,
                                      QStringLiteral("Request %1 was cancelled").arg(d->m_nId)));
    if (d->m_pCore->m_pLink)
        d->m_pCore->cancelRequest();
    d->postFinished();
}
