// SPDX-License-Identifier: MIT
#include "ZuReply.h"
#include "ZuReplyPrivate.h"
#include "ZuRequestError.h"

#include "ZuSocketClientPrivate.h"
#include "platform/ZuMutexLocker.h"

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

// The receiver has no parent and starts in the thread that builds the core. Its thread decides
// where finish() touches the reply, so it has to move along when the reply does.
ZuReplyObjectCore::ZuReplyObjectCore(ZuReply *pReply)
    : m_pReceiver(new QObject)
    , m_pReply(pReply)
{
}

// The last owner may be any thread; the receiver goes in its own, after
// whatever was posted to it.
ZuReplyObjectCore::~ZuReplyObjectCore()
{
    m_pReceiver->deleteLater();
}

void ZuReplyObjectCore::moveToThread(QThread *pThread)
{
    m_pReceiver->moveToThread(pThread);
}

// On the receiver's thread the result is stored at once and only the signal waits for the event
// loop, so no slot runs inside this call. From another thread both steps wait for one queued
// event.
void ZuReplyObjectCore::finish(const ZuReplyResult &result)
{
    if (m_pReceiver->thread() == QThread::currentThread()) {
        if (m_pReply && ZuReplyPrivate::get(m_pReply)->complete(result))
            ZuReplyPrivate::get(m_pReply)->postFinished();
        return;
    }
    // The event keeps the core, and with it the receiver, alive until it has run.
    const std::shared_ptr<ZuReplyObjectCore> pSelf = shared_from_this();
    QMetaObject::invokeMethod(
            m_pReceiver,
            [pSelf, result] {
                // Read only when the event runs: the reply may have been destroyed since the event
                // was posted, and detach() then left null here.
                ZuReply *const pReply = pSelf->m_pReply;
                if (pReply && ZuReplyPrivate::get(pReply)->complete(result))
                    ZuReplyPrivate::get(pReply)->emitFinished();
            },
            Qt::QueuedConnection);
}

// Callers check that m_pLink is set. The lock spans both the test of pClient and its use.
void ZuReplyObjectCore::cancelRequest()
{
    ZuMutexLocker locker(&m_pLink->mutex);
    if (m_pLink->pClient)
        m_pLink->pClient->cancelReply(this);
}

void ZuReplyObjectCore::detach()
{
    m_pReply = nullptr;
}

ZuFutureCore::ZuFutureCore()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // A future taken before the result already reads as started and running.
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
    // Has to come last, since a finished promise ignores any result or exception reported later. A
    // stored exception is thrown again where the future's result is asked for.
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
    // The first result wins: a later one changes nothing, and the false return keeps the caller
    // from signalling again.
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
    // Set before the signal, so that a slot leading back here does not emit twice. Nothing touches
    // the members afterwards, as a slot may delete the reply.
    m_bEmitted = true;
    Q_EMIT q_ptr->sgFinished();
}

void ZuReplyPrivate::postFinished()
{
    ZuReply *const q = q_ptr;
    // With the reply as context, Qt drops the call if the reply is destroyed first.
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
    // Needed for finished replies too, because a queued event may keep the core alive longer than
    // the reply.
    d->m_pCore->detach();
}

short ZuReply::id() const
{
    Q_D(const ZuReply);
    return d->m_pCore->m_nRequest.loadAcquire();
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
    // Means something only once isFailed() is true: answered() leaves this field at its initial
    // value.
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
    // A request still queued has no id yet.
    const short nId = id();
    // Zero counts as an id, so 0 gives "Request 0 was cancelled" and -1 the text without a number.
    d->complete(ZuReplyResult::failed(ZuSocketClient::RequestCancelled,
                                      nId >= 0 ? QStringLiteral("Request %1 was cancelled").arg(nId)
                                               : QStringLiteral("The request was cancelled")));
    if (d->m_pCore->m_pLink)
        d->m_pCore->cancelRequest();
    d->postFinished();
}
