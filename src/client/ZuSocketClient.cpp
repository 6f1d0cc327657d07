// SPDX-License-Identifier: MIT
#include "ZuSocketClient.h"
#include "ZuSocketClientPrivate.h"

#include "ZuReply.h"
#include "ZuReplyPrivate.h"

#include "ZuAnswer.h"
#include "connection/ZuFailure.h"
#include "connection/ZuSocketThread.h"
#include "platform/ZuDescriptors.h"
#include "platform/ZuLocalName.h"
#include "platform/ZuLog.h"
#include "platform/ZuLogLimiter.h"
#include "platform/ZuMutexLocker.h"
#include "platform/ZuThreadId.h"

#include <QtCore/QMetaMethod>
#include <QtCore/QThread>
#include <QtCore/QTimer>

namespace {

// Sends text requests over a local or loopback socket and brings the answers back as signals,
// reply handles, callbacks or futures. Each form of request goes through submit, where the request
// book decides under m_mutex what may happen, and runLocked carries that decision out on the
// worker thread's socket. An answer for a handle is finished straight from the connection thread
// by tapAnswer; other answers go to the owner thread and slResponse. Calls that finish handles or
// emit signals are made with m_mutex released, because host code may call back in. A connection
// lasts from connectToPeer to the next takeWorker, and failures of the connection arrive through
// slFailure.
constexpr char kLogTag[] = "ZUSOCKET";
// The level of the lines written for each request and each response; they stand behind
// zuLogEnabled, so a disabled trace costs no formatting.
constexpr int kLogTrace = 0;
constexpr int kLogNotable = 1;

// Comes to 67108864 bytes, which fits an int; it holds until setMaxFrameSize is called.
constexpr int kDefaultMaxFrameSize = 64 * 1024 * 1024;

// slFailure casts the worker's int straight to the public enum, so the two sets of numbers must
// agree. Kinds such as RequestRefused, RequestCancelled and ConnectionLost are not compared here,
// because this client sets them itself.
static_assert(int(ZuSocketClient::ConnectionFailed) == ZuFailure::ConnectionFailed
                      && int(ZuSocketClient::HandshakeTimeout) == ZuFailure::HandshakeTimeout
                      && int(ZuSocketClient::DeliveryStopped) == ZuFailure::DeliveryStopped
                      && int(ZuSocketClient::FrameTooLarge) == ZuFailure::FrameTooLarge
                      && int(ZuSocketClient::UnexpectedAnswer) == ZuFailure::UnexpectedAnswer
                      && int(ZuSocketClient::AnswerTimeout) == ZuFailure::AnswerTimeout
                      && int(ZuSocketClient::NoDescriptors) == ZuFailure::NoDescriptors
                      && int(ZuSocketClient::PeerRejected) == ZuFailure::PeerRejected,
              "the connection's failure kinds are passed on unchanged");

using Refusal = ZuSocketClientPrivate::Refusal;

// What a refusal says, the same in the log and in a handle's failure.
QString refusalText(Refusal nWhy, qint64 nMaxQueuedBytes)
{
    // There is no default branch, so a compiler that checks enum switches can point at a new
    // Refusal that has no text yet.
    switch (nWhy) {
    case Refusal::LineBreak:
        return QStringLiteral("Request refused: its text holds a line break");
    case Refusal::QueueFull:
        return QStringLiteral("Request refused: the queue is full");
    // The only text with a number in it: a limit of 1000 gives "Request refused: the queue would
    // exceed 1000 bytes".
    case Refusal::TooManyBytes:
        return QStringLiteral("Request refused: the queue would exceed %1 bytes")
                .arg(nMaxQueuedBytes);
    case Refusal::NoFreeId:
        return QStringLiteral("Request refused: no request id is free");
    case Refusal::NotConnected:
        return QStringLiteral("Request refused: not connected");
    }
    return QString();
}

// Maps the book's reasons to the client's, which add LineBreak, a check made before the book is
// asked. To be called only for a real refusal: None would come out as NoFreeId.
Refusal fromBook(ZuRequestBook::Refusal nRefusal)
{
    switch (nRefusal) {
    case ZuRequestBook::Refusal::QueueFull:
        return Refusal::QueueFull;
    case ZuRequestBook::Refusal::TooManyBytes:
        return Refusal::TooManyBytes;
    case ZuRequestBook::Refusal::NotConnected:
        return Refusal::NotConnected;
    case ZuRequestBook::Refusal::NoFreeId:
    case ZuRequestBook::Refusal::None:
        break;
    }
    return Refusal::NoFreeId;
}

} // namespace

// A host's binary holds the public object, so only the private one may grow.
static_assert(sizeof(ZuSocketClient) == sizeof(QObject) + sizeof(void *),
              "ZuSocketClient keeps its state behind one pointer");

// Runs while ZuSocketClient is still being constructed and its m_pPrivate is not yet set, so
// nothing here may go back through the client's d pointer. Using pClient as a QObject is fine,
// since that base is already built.
ZuSocketClientPrivate::ZuSocketClientPrivate(ZuSocketClient *pClient)
    : q_ptr(pClient)
    , m_pThread(nullptr)
    , m_nMaxFrameSize(kDefaultMaxFrameSize)
    , m_pAnswerTimer(new QTimer(pClient))
    , m_pLogLimiter(new ZuLogLimiter(kLogTag, kLogNotable))
    , m_pRefusalLimiter(new ZuLogLimiter(kLogTag, kLogNotable))
    , m_pLink(std::make_shared<ZuClientLink>())
{
    // A raw pointer that handles share through the link. The client's destructor sets it to null
    // under the link's mutex, which is why handles hold the link and not the client.
    m_pLink->pClient = this;
    // Started before any request can be booked, because elapsed() has no defined value on a
    // QElapsedTimer that was never started.
    m_clock.start();
    m_pAnswerTimer->setSingleShot(true);
    QObject::connect(m_pAnswerTimer, &QTimer::timeout, pClient, [this] { slCheckAnswerTimeout(); });
}

// Defaulted here and not in the header, where ZuLogLimiter is only declared: unique_ptr needs the
// complete type to delete it.
ZuSocketClientPrivate::~ZuSocketClientPrivate() = default;

ZuSocketClient::ZuSocketClient(QObject *parent)
    : QObject(parent)
    , m_pPrivate(new ZuSocketClientPrivate(this))
{
    // Lets sgFailure cross threads: a queued connection must be able to copy its arguments by
    // their registered type.
    qRegisterMetaType<ZuSocketClient::Failure>("ZuSocketClient::Failure");
}

// The order matters. The worker's thread ends first, so no tapAnswer is running any more; then the
// link is cut, so no handle calls in; only then are the waiting handles taken from the book and
// failed, with no lock held.
ZuSocketClient::~ZuSocketClient()
{
    Q_D(ZuSocketClient);
    if (ZuSocketThread *pThread = d->takeWorker()) {
        d->stopWorker(pThread);
        // Can be deleted at once because stopWorker has waited for the thread to end; destroying a
        // running QThread aborts the process.
        delete pThread;
    }
    {
        // From here on a handle's cancel no longer reaches this client.
        ZuMutexLocker locker(&d->m_pLink->mutex);
        d->m_pLink->pClient = nullptr;
    }
    QList<std::shared_ptr<ZuReplyCore>> listCores;
    {
        ZuMutexLocker locker(&d->m_mutex);
        listCores = d->m_book.takeHandles();
    }
    d->failReplies(listCores, QStringLiteral("The client was destroyed before the answer came"));
}

void ZuSocketClient::connectToHost(quint16 nPort)
{
    Q_D(ZuSocketClient);
    // The empty path is what makes connectToPeer choose the port.
    d->connectToPeer(nPort, QString());
}

void ZuSocketClient::connectToServer(const QString &strName)
{
    Q_D(ZuSocketClient);
    const QString strPath = ZuLocalName::path(strName);
    // An empty name names no socket; a path of "/" keeps it a local one.
    d->connectToPeer(0, strPath.isEmpty() ? QStringLiteral("/") : strPath);
}

bool ZuSocketClient::isConnected() const
{
    Q_D(const ZuSocketClient);
    return d->isConnected();
}

short ZuSocketClient::request(const QString &strData)
{
    Q_D(ZuSocketClient);
    return d->submit(strData, 0, nullptr);
}

bool ZuSocketClient::cancel(short nRequest)
{
    Q_D(ZuSocketClient);
    return d->cancel(nRequest);
}

ZuReply *ZuSocketClient::send(const QString &strData)
{
    return send(strData, 0);
}

// Gives back a reply in every case. When the request is refused, submit's -1 is dropped here and
// the reply itself carries RequestRefused with the text.
ZuReply *ZuSocketClient::send(const QString &strData, int nDeadlineMs)
{
    Q_D(ZuSocketClient);
    auto *pReply = ZuReplyPrivate::create();
    ZuReplyPrivate *const pReplyPrivate = ZuReplyPrivate::get(pReply);
    // Set before submit, so that the handle can already reach the client for a cancel by the time
    // its request is booked.
    pReplyPrivate->m_pCore->m_pLink = d->m_pLink;
    d->submit(strData, nDeadlineMs, pReplyPrivate->m_pCore);
    return pReply;
}

void ZuSocketClient::send(const QString &strData, const QObject *pContext,
                          std::function<void(const QVariant &)> fnValue)
{
    send(strData, 0, pContext, std::move(fnValue), {});
}

void ZuSocketClient::send(const QString &strData, const QObject *pContext,
                          std::function<void(const QVariant &)> fnValue,
                          std::function<void(ZuSocketClient::Failure, const QString &)> fnFailure)
{
    send(strData, 0, pContext, std::move(fnValue), std::move(fnFailure));
}

void ZuSocketClient::send(const QString &strData, int nDeadlineMs, const QObject *pContext,
                          std::function<void(const QVariant &)> fnValue,
                          std::function<void(ZuSocketClient::Failure, const QString &)> fnFailure)
{
    Q_D(ZuSocketClient);
    // A reply of its own in the context's thread, so that the answer goes
    // there in one hop and the connection below dies with the context.
    auto *pReply = ZuReplyPrivate::create();
    // The reply was created in the current thread, and Qt lets an object be moved only from the
    // thread it lives in, so the move has to happen here. It also comes before submit, so that no
    // result can arrive halfway through it.
    ZuReplyPrivate *const pReplyPrivate = ZuReplyPrivate::get(pReply);
    if (pContext && pContext->thread() != QThread::currentThread()) {
        pReply->moveToThread(pContext->thread());
        pReplyPrivate->m_pCore->moveToThread(pContext->thread());
    }
    // Without a context the reply is its own receiver, and the callbacks then run in the thread
    // that called send.
    const QObject *pReceiver = pContext ? pContext : pReply;
    QObject::connect(pReply, &ZuReply::sgFinished, pReceiver,
                     [pReply, fnValue = std::move(fnValue), fnFailure = std::move(fnFailure)] {
                         // Either function may be empty, as fnFailure is when the shorter overload
                         // passes {}; calling an empty std::function would throw
                         // std::bad_function_call.
                         if (!pReply->isFailed()) {
                             if (fnValue)
                                 fnValue(pReply->value());
                         } else if (fnFailure) {
                             fnFailure(pReply->failure(), pReply->failureText());
                         }
                     });
    // The deletion is deferred to the event loop, so the callback above can still read the value
    // or the failure from pReply.
    QObject::connect(pReply, &ZuReply::sgFinished, pReply, &QObject::deleteLater);
    if (pContext)
        QObject::connect(pContext, &QObject::destroyed, pReply, [pReply] { pReply->cancel(); });
    // Submitting comes after all the connections, because a refusal finishes the core inside
    // submit and sgFinished must find its receivers in place.
    pReplyPrivate->m_pCore->m_pLink = d->m_pLink;
    d->submit(strData, nDeadlineMs, pReplyPrivate->m_pCore);
}

QFuture<QVariant> ZuSocketClient::sendFuture(const QString &strData)
{
    return sendFuture(strData, 0);
}

QFuture<QVariant> ZuSocketClient::sendFuture(const QString &strData, int nDeadlineMs)
{
    Q_D(ZuSocketClient);
    const auto pCore = std::make_shared<ZuFutureCore>();
    pCore->m_pLink = d->m_pLink;
    // Taken before submit, so that the caller's future is tied to the core before a refusal can
    // finish it.
    QFuture<QVariant> future = pCore->future();
    d->submit(strData, nDeadlineMs, pCore);
    return future;
}

bool ZuSocketClient::hasResponseReceivers() const
{
    // Looked up once. The static is initialised safely even when the first calls come from two
    // threads at once, which can happen since tapAnswer asks from the connection thread.
    static const QMetaMethod kResponse = QMetaMethod::fromSignal(&ZuSocketClient::sgResponse);
    return isSignalConnected(kResponse);
}

void ZuSocketClient::setAnswerTimeout(int msecs)
{
    Q_D(ZuSocketClient);
    d->setAnswerTimeout(msecs);
}

int ZuSocketClient::answerTimeout() const
{
    Q_D(const ZuSocketClient);
    return d->answerTimeout();
}

void ZuSocketClient::setMaxFrameSize(int nBytes)
{
    Q_D(ZuSocketClient);
    // Values below 5 are raised to 5, so 0 or a negative number gives 5. The worker gets its copy
    // in connectToPeer, so a change counts from the next connection on.
    d->m_nMaxFrameSize = qMax(5, nBytes);
}

int ZuSocketClient::maxFrameSize() const
{
    Q_D(const ZuSocketClient);
    return d->m_nMaxFrameSize;
}

void ZuSocketClient::setMaxQueuedBytes(qint64 nBytes)
{
    Q_D(ZuSocketClient);
    d->setMaxQueuedBytes(nBytes);
}

qint64 ZuSocketClient::maxQueuedBytes() const
{
    Q_D(const ZuSocketClient);
    return d->maxQueuedBytes();
}

qint64 ZuSocketClient::queuedBytes() const
{
    Q_D(const ZuSocketClient);
    ZuMutexLocker locker(&d->m_mutex);
    return d->m_book.queuedBytes();
}

bool ZuSocketClient::hasBackpressure() const
{
    Q_D(const ZuSocketClient);
    ZuMutexLocker locker(&d->m_mutex);
    return d->m_book.hasBackpressure();
}

void ZuSocketClient::setPeerPolicy(ZuPeer::Policy nPolicy)
{
    Q_D(ZuSocketClient);
    // Only stored; connectToPeer passes it to the next worker, and a connection that is already up
    // keeps the policy it began with.
    d->m_nPeerPolicy = nPolicy;
}

ZuPeer::Policy ZuSocketClient::peerPolicy() const
{
    Q_D(const ZuSocketClient);
    return d->m_nPeerPolicy;
}

QString ZuSocketClient::errorString() const
{
    Q_D(const ZuSocketClient);
    return d->m_strError;
}

// Returns null when there is no worker. Taking and clearing are one step under the lock, so submit
// sees either the current worker or none.
ZuSocketThread *ZuSocketClientPrivate::takeWorker()
{
    ZuMutexLocker locker(&m_mutex);
    ZuSocketThread *pThread = m_pThread;
    m_pThread = nullptr;
    return pThread;
}

// Expects a worker already removed by takeWorker and blocks until its thread has ended. It must
// run without m_mutex: tapAnswer locks that mutex in the worker's thread, and waiting here while
// holding it could deadlock.
void ZuSocketClientPrivate::stopWorker(ZuSocketThread *pThread)
{
    QObject::disconnect(pThread, nullptr, q_ptr, nullptr);
    pThread->setMessageSink(nullptr);
    // The worker never blocks its loop, so a connection still being made is
    // abandoned as soon as the loop sees the quit.
    pThread->quit();
    pThread->wait();
}

// Replaces whatever connection there was. The old worker is stopped first, then the book and the
// handed values are reset, and only then is a new worker set up, made current and started.
void ZuSocketClientPrivate::connectToPeer(quint16 nPort, const QString &strPath)
{
    // Once taken, no other thread can reach the old worker any more.
    if (ZuSocketThread *pOld = takeWorker()) {
        stopWorker(pOld);
        // Deferred: this may run inside a slot reached from the old worker's own signal.
        pOld->deleteLater();
    }
    // Writes out the counts still held back for the old connection, so that they are not mixed
    // with those of the new one.
    m_pLogLimiter->finish();
    finishRefusalLog();

    {
        ZuMutexLocker locker(&m_mutex);
        m_book.reconnect();
        // The old worker's sink is gone, so no slHandedOver will come to take these values.
        m_hashHandedValues.clear();
    }

    // A worker's event loop needs a descriptor of its own besides the socket;
    // without one Qt would abort the host.
    if (!ZuDescriptors::reserve(1 + ZuDescriptors::kPerWorker)) {
        // Queued, so that sgFailure reaches the host after connectToHost or connectToServer has
        // returned and not from inside the call.
        QMetaObject::invokeMethod(
                q_ptr,
                [this] {
                    slFailure(ZuFailure::NoDescriptors,
                              QStringLiteral("No file descriptors left for a connection"));
                },
                Qt::QueuedConnection);
        // m_pThread stays null here, so isConnected gives false and the book is told that nothing
        // can be sent.
        return;
    }

    auto *pThread = strPath.isEmpty() ? new ZuSocketThread(nPort) : new ZuSocketThread(strPath);
    pThread->setMaxFrameSize(m_nMaxFrameSize);
    pThread->setPeerPolicy(m_nPeerPolicy);
    pThread->setPeerVetter(m_vetPeer);
    pThread->setKeepAscii(true);
    // The tap carries its own worker, so that tapAnswer can tell an answer of a replaced
    // connection from one of the current connection.
    pThread->setAnswerTap(
            [this, pThread](const ZuMessage &message) { return tapAnswer(pThread, message); });
    // Runs in the owner thread; stopWorker clears it with the connections.
    pThread->setMessageSink([this](const ZuMessage &message, bool bHandedOver) {
        if (bHandedOver)
            slHandedOver(message);
        else
            slResponse(message);
    });
    // Every connection has the client as its context, so that each runs in the
    // owner thread and stopWorker can break them all at once.
    ZuSocketClient *const q = q_ptr;
    // Connected ahead of slConnected, so the host's direct slots hear of the connection before the
    // book does.
    QObject::connect(pThread, &ZuSocketThread::sgConnected, q, &ZuSocketClient::sgConnected);
    QObject::connect(pThread, &ZuSocketThread::sgDisconnected, q, [this] { slDisconnect(); });
    QObject::connect(pThread, &ZuSocketThread::sgConnected, q, [this] { slConnected(); });
    QObject::connect(pThread, &ZuSocketThread::sgFailure, q,
                     [this](int nKind, const QString &strText) { slFailure(nKind, strText); });
    {
        ZuMutexLocker locker(&m_mutex);
        // Made current before the start, so that the first answer the tap sees already finds its
        // worker in m_pThread.
        m_pThread = pThread;
    }
    pThread->start(QThread::InheritPriority);
}

bool ZuSocketClientPrivate::isConnected() const
{
    ZuMutexLocker locker(&m_mutex);
    return m_pThread && m_pThread->isSocketConnected();
}

short ZuSocketClientPrivate::submit(const QString &strData, int nDeadlineMs,
                                    const std::shared_ptr<ZuReplyCore> &pCore)
{
    // Must be called without m_mutex: refuse may write to the log and finish may run host code,
    // and either could come back into this client.
    const auto refused = [this, &pCore](Refusal nWhy, qint64 nMaxQueuedBytes = 0) -> short {
        const QString strWhy = refuse(nWhy, nMaxQueuedBytes);
        if (pCore)
            pCore->finish(ZuReplyResult::failed(ZuSocketClient::RequestRefused, strWhy));
        return -1;
    };
    // Lines go out unescaped, so a line break would end the request early and
    // the companion would take the rest for a request the host never made.
    if (strData.contains(QLatin1Char('\n')))
        return refused(Refusal::LineBreak);

    // Booking and posting share one lock, so requests made from several threads reach the worker
    // in the order in which the book took them.
    ZuMutexLocker locker(&m_mutex);
    const ZuRequestBook::Added added =
            m_book.add(strData, pCore, nDeadlineMs, canSendLocked(), m_clock.elapsed());
    if (added.nRefusal != ZuRequestBook::Refusal::None) {
        // Read while the lock is still held; the refusal text then names the limit after the
        // unlock.
        const qint64 nMaxQueuedBytes = m_book.maxQueuedBytes();
        locker.unlock();
        return refused(fromBook(added.nRefusal), nMaxQueuedBytes);
    }
    runLocked(added.steps);
    return added.nRequest;
}

bool ZuSocketClientPrivate::canSendLocked() const
{
    return m_pThread && m_pThread->isSocketConnected();
}

// Steps that hold lines to send need a current worker, since m_pThread is used without a check.
// The callers that can produce them pass canSendLocked to the book under the same lock.
void ZuSocketClientPrivate::runLocked(const ZuRequestBook::Steps &steps)
{
    for (const ZuRequestBook::Send &send : steps.listSend) {
        if (zuLogEnabled(kLogTag, kLogTrace)) {
            Log(kLogTag, kLogTrace, "%d Ready to request  : %d", ZuThreadId::current(),
                static_cast<int>(send.nRequest));
        }
        // Stored before the line is posted, so the handle knows its id before an answer can come;
        // the release store makes it visible to a reader in another thread.
        if (send.pHandle)
            send.pHandle->m_nRequest.storeRelease(send.nRequest);
        // Only queues the text for the worker's thread, so it is safe under the lock.
        m_pThread->postRequest(send.strLine);
    }
    // The timer and the signals belong to the owner thread, and this may run
    // in any other; posted under the lock, they keep the order of the steps.
    if (steps.bArmTimer)
        QMetaObject::invokeMethod(
                q_ptr, [this] { slArmAnswerTimer(); }, Qt::QueuedConnection);
    // Left unset when the mark did not change, so the host hears only of changes.
    if (steps.bBackpressure) {
        // Copied, because steps may be gone by the time the queued call runs.
        const bool bBackpressure = *steps.bBackpressure;
        ZuSocketClient *const q = q_ptr;
        QMetaObject::invokeMethod(
                q, [q, bBackpressure] { Q_EMIT q->sgBackpressureChanged(bBackpressure); },
                Qt::QueuedConnection);
    }
}

// Chooses the text, asks the limiter and copies its note under m_refusalMutex, then writes with
// the lock released. The text is returned even when the line is not logged, so a handle's failure
// always says why.
QString ZuSocketClientPrivate::refuse(Refusal nWhy, qint64 nMaxQueuedBytes)
{
    QString strWhy;
    QByteArray baWhy;
    QByteArray baNote;
    bool bLog;
    {
        ZuMutexLocker locker(&m_refusalMutex);
        strWhy = nWhy == Refusal::NotConnected && !m_strNotConnected.isEmpty()
                ? m_strNotConnected
                : refusalText(nWhy, nMaxQueuedBytes);
        baWhy = strWhy.toUtf8();
        // Counted separately for each kind, so a flood of QueueFull does not hide the first
        // LineBreak.
        bLog = m_pRefusalLimiter->admit(int(nWhy), baWhy.constData(), &baNote);
    }
    // Written outside the lock: the host's handler may itself make a request.
    if (!baNote.isEmpty())
        Log(kLogTag, kLogNotable, "%s", baNote.constData());
    if (bLog)
        Log(kLogTag, kLogNotable, "%s", baWhy.constData());
    return strWhy;
}

void ZuSocketClientPrivate::setNotConnectedText(const QString &strText)
{
    ZuMutexLocker locker(&m_refusalMutex);
    m_strNotConnected = strText;
}

void ZuSocketClientPrivate::closeConnection()
{
    ZuSocketThread *pThread = takeWorker();
    if (!pThread)
        return;
    // Read before stopWorker, which ends the connection and with it the answer to this question.
    const bool bWasUp = pThread->isSocketConnected();
    stopWorker(pThread);
    // Deferred: this may run inside a slot reached from the worker's own signal.
    pThread->deleteLater();
    // slDisconnect fails the handles and emits sgDisconnected. A connection that never came up
    // only fails its handles below, since the host was never told of it.
    if (bWasUp) {
        slDisconnect();
        return;
    }
    QList<std::shared_ptr<ZuReplyCore>> listCores;
    {
        ZuMutexLocker locker(&m_mutex);
        listCores = m_book.disconnected();
    }
    failReplies(listCores, QStringLiteral("The connection ended before the answer came"));
}

void ZuSocketClientPrivate::finishRefusalLog()
{
    QList<QByteArray> listNotes;
    {
        ZuMutexLocker locker(&m_refusalMutex);
        // Taken under the lock and written after it, for the same reason as in refuse.
        listNotes = m_pRefusalLimiter->takeNotes();
    }
    for (const QByteArray &baNote : qAsConst(listNotes))
        Log(kLogTag, kLogNotable, "%s", baNote.constData());
}

bool ZuSocketClientPrivate::cancel(short nRequest)
{
    std::shared_ptr<ZuReplyCore> pCore;
    {
        ZuMutexLocker locker(&m_mutex);
        // The steps run under the same lock as the cancel, so a request that moves up into the
        // freed place is sent before another thread can change the queue.
        ZuRequestBook::Cancelled cancelled =
                m_book.cancel(nRequest, canSendLocked(), m_clock.elapsed());
        if (!cancelled.bDone)
            return false;
        runLocked(cancelled.steps);
        pCore = std::move(cancelled.pHandle);
    }
    // A handle whose request was cancelled by its id hears of it.
    if (pCore) {
        pCore->finish(
                ZuReplyResult::failed(ZuSocketClient::RequestCancelled,
                                      QStringLiteral("Request %1 was cancelled").arg(nRequest)));
    }
    return true;
}

void ZuSocketClientPrivate::cancelReply(const ZuReplyCore *pCore)
{
    // The lock order is the link's mutex first and m_mutex second. Code that holds m_mutex must
    // therefore not take the link's lock, or the two could deadlock.
    ZuMutexLocker locker(&m_mutex);
    runLocked(m_book.cancelHandle(pCore, canSendLocked(), m_clock.elapsed()));
}

// Call with m_mutex released: finish may run host code that makes a new request.
void ZuSocketClientPrivate::failReplies(const QList<std::shared_ptr<ZuReplyCore>> &listCores,
                                        const QString &strText)
{
    for (const std::shared_ptr<ZuReplyCore> &pCore : listCores)
        pCore->finish(ZuReplyResult::failed(ZuSocketClient::ConnectionLost, strText));
}

// Pass leaves the answer to slResponse in the owner thread. HandedOver means that the handle has
// its value and slHandedOver still owes the host sgResponse. Done means that nothing is left to
// do, as no one listens to that signal.
ZuSocketThread::Tap ZuSocketClientPrivate::tapAnswer(ZuSocketThread *pFrom,
                                                     const ZuMessage &message)
{
    const short nRequest = ZuAnswer::id(message);
    std::shared_ptr<ZuReplyCore> pCore;
    // Read before the lock: Qt's connection lists have a lock of their own.
    const bool bSignal = q_ptr->hasResponseReceivers();
    {
        ZuMutexLocker locker(&m_mutex);
        // Anything but the answer to a handle's request on the wire of the
        // current connection takes the owner's way.
        if (m_pThread != pFrom || nRequest < 0)
            return ZuSocketThread::Tap::Pass;
        // The book is told whether sgResponse will follow, because only then does slHandedOver
        // come later and close the request with endHandOver.
        ZuRequestBook::HandedOver handed =
                m_book.handOver(nRequest, bSignal, canSendLocked(), m_clock.elapsed());
        if (!handed.bTaken)
            return ZuSocketThread::Tap::Pass;
        runLocked(handed.steps);
        pCore = std::move(handed.pHandle);
    }
    // Parsed here, outside the lock, and once: sgResponse gets the same value.
    const QVariant value = ZuAnswer::value(message);
    pCore->finish(ZuReplyResult::answered(value));
    if (bSignal) {
        ZuMutexLocker locker(&m_mutex);
        // Stored before HandedOver is returned, since that result is what leads to slHandedOver,
        // which takes the value out again.
        m_hashHandedValues.insert(nRequest, value);
    }
    return bSignal ? ZuSocketThread::Tap::HandedOver : ZuSocketThread::Tap::Done;
}

void ZuSocketClientPrivate::setAnswerTimeout(int msecs)
{
    {
        ZuMutexLocker locker(&m_mutex);
        m_book.setAnswerTimeout(msecs);
    }
    // Called after the block has released m_mutex, because slArmAnswerTimer locks it again and a
    // QMutex is not recursive by default. It touches a QTimer, so this setter belongs to the owner
    // thread.
    slArmAnswerTimer();
}

int ZuSocketClientPrivate::answerTimeout() const
{
    ZuMutexLocker locker(&m_mutex);
    return m_book.answerTimeout();
}

void ZuSocketClientPrivate::setMaxQueuedBytes(qint64 nBytes)
{
    ZuMutexLocker locker(&m_mutex);
    runLocked(m_book.setMaxQueuedBytes(nBytes));
}

qint64 ZuSocketClientPrivate::maxQueuedBytes() const
{
    ZuMutexLocker locker(&m_mutex);
    return m_book.maxQueuedBytes();
}

// Works in three locked steps: answer classifies the reply and frees the wire, beginDelivery
// decides who gets it, and endDelivery closes the request. The lock is open in between, so that
// the host's code can make or cancel requests.
void ZuSocketClientPrivate::slResponse(const ZuMessage &message)
{
    const short nRequest = ZuAnswer::id(message);
    if (zuLogEnabled(kLogTag, kLogTrace))
        Log(kLogTag, kLogTrace, "Got a response: %d", static_cast<int>(nRequest));

    ZuRequestBook::Answer nAnswer;
    std::shared_ptr<ZuReplyCore> pCore;
    {
        // The next request leaves before this answer is handed to the host.
        ZuMutexLocker locker(&m_mutex);
        const ZuRequestBook::Answered answered =
                m_book.answer(nRequest, canSendLocked(), m_clock.elapsed());
        runLocked(answered.steps);
        nAnswer = answered.nAnswer;
    }
    switch (nAnswer) {
    case ZuRequestBook::Answer::Unexpected:
        if (m_pLogLimiter->admit(ZuSocketClient::UnexpectedAnswer,
                                 ZuFailure::name(ZuSocketClient::UnexpectedAnswer)))
            Log(kLogTag, kLogNotable, "Unexpected response: %d", static_cast<int>(nRequest));
        // Sent for each unexpected answer, even when the limiter kept its line out of the log.
        emitFailure(ZuSocketClient::UnexpectedAnswer,
                    QStringLiteral("Unexpected response: %1").arg(nRequest));
        return;
    // The request was withdrawn after it had gone out; its late answer has already been accounted
    // for in the book and goes no further.
    case ZuRequestBook::Answer::Cancelled:
        Log(kLogTag, kLogNotable, "Task canceled");
        return;
    case ZuRequestBook::Answer::Deliver:
        break;
    }

    // Parsed only once the answer is known to be wanted, and with the lock released, so a large
    // one does not hold up other threads.
    const QVariant value = ZuAnswer::value(message);
    bool bEmit;
    {
        ZuMutexLocker locker(&m_mutex);
        // A handle's answer that could not take the direct way, unless cancelled.
        bEmit = m_book.beginDelivery(&pCore);
    }
    if (pCore)
        pCore->finish(ZuReplyResult::answered(value));
    if (bEmit)
        Q_EMIT q_ptr->sgResponse(nRequest, value);

    // Comes after the handle and the slots of sgResponse have run, so the book treats the delivery
    // as open until the host has seen the value.
    ZuMutexLocker locker(&m_mutex);
    runLocked(m_book.endDelivery(nRequest, canSendLocked(), m_clock.elapsed()));
}

void ZuSocketClientPrivate::slHandedOver(const ZuMessage &message)
{
    const short nRequest = ZuAnswer::id(message);
    QVariant value;
    {
        ZuMutexLocker locker(&m_mutex);
        value = m_hashHandedValues.take(nRequest);
    }
    // Asked again, because the last receiver may have disconnected since the tap ran. The request
    // is closed below in either case.
    if (q_ptr->hasResponseReceivers())
        Q_EMIT q_ptr->sgResponse(nRequest, value);
    ZuMutexLocker locker(&m_mutex);
    runLocked(m_book.endHandOver(nRequest, canSendLocked(), m_clock.elapsed()));
}

void ZuSocketClientPrivate::slDisconnect()
{
    m_pLogLimiter->finish();
    finishRefusalLog();
    Log(kLogTag, kLogNotable, "Socket disconnected");
    QList<std::shared_ptr<ZuReplyCore>> listCores;
    {
        // Whatever was accepted and not answered will never be: the host is
        // told so by sgDisconnected, and must not get any of it later.
        ZuMutexLocker locker(&m_mutex);
        ZuRequestBook::Steps steps;
        listCores = m_book.disconnected(&steps);
        runLocked(steps);
    }
    // Handles fail before sgDisconnected goes out, so a slot of that signal finds the old requests
    // already settled.
    failReplies(listCores, QStringLiteral("The connection ended before the answer came"));
    Q_EMIT q_ptr->sgDisconnected();
}

void ZuSocketClientPrivate::slConnected()
{
    ZuMutexLocker locker(&m_mutex);
    // Asked again here, because the signal comes from another thread and the socket may have gone
    // down since it was sent.
    if (canSendLocked())
        runLocked(m_book.connected(m_clock.elapsed()));
}

void ZuSocketClientPrivate::reportFailure(ZuSocketClient::Failure nFailure, const QString &strText)
{
    // The limiter thins out only the log; sgFailure goes out every time.
    if (m_pLogLimiter->admit(nFailure, ZuFailure::name(nFailure)))
        Log(kLogTag, kLogNotable, "%s", qUtf8Printable(strText));
    emitFailure(nFailure, strText);
}

void ZuSocketClientPrivate::emitFailure(ZuSocketClient::Failure nFailure, const QString &strText)
{
    // Set before the signal, so that a slot calling errorString() reads the text of this very
    // failure.
    m_strError = strText;
    Q_EMIT q_ptr->sgFailure(nFailure, strText);
}

void ZuSocketClientPrivate::slFailure(int nKind, const QString &strText)
{
    reportFailure(static_cast<ZuSocketClient::Failure>(nKind), strText);
}

void ZuSocketClientPrivate::slArmAnswerTimer()
{
    qint64 nRemaining;
    {
        ZuMutexLocker locker(&m_mutex);
        nRemaining = m_book.remaining(m_clock.elapsed());
    }
    // A remaining time of 3800 starts the timer for 3800 ms, and 0 fires as soon as the event loop
    // gets to it. A negative value stops the timer. Starting a running QTimer replaces its old
    // interval.
    if (nRemaining >= 0)
        m_pAnswerTimer->start(int(nRemaining));
    else
        m_pAnswerTimer->stop();
}

// A timer that fires does not prove that something is due, so the book decides again by the clock.
// Everything overdue is collected under the lock and reported after it.
void ZuSocketClientPrivate::slCheckAnswerTimeout()
{
    ZuRequestBook::Timeout timeout;
    {
        ZuMutexLocker locker(&m_mutex);
        timeout = m_book.checkTimeout(m_clock.elapsed());
        runLocked(timeout.steps);
        // The timer is single-shot, so a wait that is left over must be started afresh.
        if (timeout.nWait >= 0)
            m_pAnswerTimer->start(int(timeout.nWait));
    }
    for (const std::shared_ptr<ZuReplyCore> &pCore : qAsConst(timeout.listDroppedHandles)) {
        pCore->finish(ZuReplyResult::failed(
                ZuSocketClient::AnswerTimeout,
                QStringLiteral("The request was not sent before its deadline")));
    }
    for (const ZuRequestBook::Expired &expired : qAsConst(timeout.listExpired)) {
        // Request 7 with a limit of 5000 gives "No answer to request 7 within 5000 ms".
        const QString strText = QStringLiteral("No answer to request %1 within %2 ms")
                                        .arg(expired.nRequest)
                                        .arg(expired.nTimeout);
        if (expired.pHandle)
            expired.pHandle->finish(ZuReplyResult::failed(ZuSocketClient::AnswerTimeout, strText));
        // The handle's own failure and the client's sgFailure are independent: the book decides
        // for each expired request whether the signal is due as well.
        if (expired.bReport)
            reportFailure(ZuSocketClient::AnswerTimeout, strText);
    }
    // Only now does the wire take the next request, so that a slot that heard
    // of the failure and cancelled the queue's head finds it never sent; ids
    // the dropped requests freed may let a handle's request go out too.
    ZuMutexLocker locker(&m_mutex);
    runLocked(m_book.endTimeout(canSendLocked(), m_clock.elapsed()));
}
