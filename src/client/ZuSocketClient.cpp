#include "ZuSocketClient.h"
#include "ZuSocketClientPrivate.h"

#include "ZuAnswer.h"
#include "ZuDescriptors.h"
#include "ZuFailure.h"
#include "ZuLog.h"
#include "ZuLogLimiter.h"
#include "ZuMutexLocker.h"
#include "ZuSocketThread.h"
#include "ZuThreadId.h"

#include <QtCore/QTimer>

#include <algorithm>

namespace {

constexpr char kLogTag[] = "ZUSOCKET";
constexpr int kLogTrace = 0;
constexpr int kLogNotable = 1;

constexpr short kIdCount = 512;
constexpr int kDefaultMaxFrameSize = 64 * 1024 * 1024;
constexpr qint64 kDefaultMaxQueuedBytes = 64 * 1024 * 1024;

static_assert(int(ZuSocketClient::ConnectionFailed) == ZuFailure::ConnectionFailed
                      && int(ZuSocketClient::HandshakeTimeout) == ZuFailure::HandshakeTimeout
                      && int(ZuSocketClient::DeliveryStopped) == ZuFailure::DeliveryStopped
                      && int(ZuSocketClient::FrameTooLarge) == ZuFailure::FrameTooLarge
                      && int(ZuSocketClient::UnexpectedAnswer) == ZuFailure::UnexpectedAnswer
                      && int(ZuSocketClient::AnswerTimeout) == ZuFailure::AnswerTimeout
                      && int(ZuSocketClient::NoDescriptors) == ZuFailure::NoDescriptors,
              "the connection's failure kinds are passed on unchanged");

short nextId(short nId)
{
    return nId >= kIdCount - 1 ? 0 : static_cast<short>(nId + 1);
}

bool isValidId(short nId)
{
    return nId >= 0 && nId < kIdCount;
}

// What a queued text holds in memory.
qint64 textBytes(const QString &strText)
{
    return qint64(strText.size()) * qint64(sizeof(QChar));
}

// "%04x#" followed by the text, without a formatting pass per request.
QString wireText(short nRequest, const QString &strData)
{
    static const char kHex[] = "0123456789abcdef";
    const char szPrefix[] = {'0', kHex[(nRequest >> 8) & 0xf], kHex[(nRequest >> 4) & 0xf],
                             kHex[nRequest & 0xf], '#'};
    QString strText;
    strText.reserve(int(sizeof szPrefix) + strData.size());
    strText.append(QLatin1String(szPrefix, int(sizeof szPrefix)));
    strText.append(strData);
    return strText;
}

} // namespace

// A host's binary holds the public object, so only the private one may grow.
static_assert(sizeof(ZuSocketClient) == sizeof(QObject) + sizeof(void *),
              "ZuSocketClient keeps its state behind one pointer");

ZuSocketClientPrivate::ZuSocketClientPrivate(ZuSocketClient *pClient)
    : q_ptr(pClient)
    , m_pThread(nullptr)
    , m_bBusy(false)
    , m_nId(0)
    , m_nMaxQueuedBytes(kDefaultMaxQueuedBytes)
    , m_nMaxFrameSize(kDefaultMaxFrameSize)
    , m_pAnswerTimer(new QTimer(pClient))
    , m_pLogLimiter(new ZuLogLimiter(kLogTag, kLogNotable))
{
    std::fill(std::begin(m_bUsed), std::end(m_bUsed), false);
    m_pAnswerTimer->setSingleShot(true);
    QObject::connect(m_pAnswerTimer, &QTimer::timeout, pClient,
                     [this] { slCheckAnswerTimeout(); });
}

ZuSocketClientPrivate::~ZuSocketClientPrivate() = default;

ZuSocketClient::ZuSocketClient(QObject *parent)
    : QObject(parent)
    , m_pPrivate(new ZuSocketClientPrivate(this))
{
    qRegisterMetaType<ZuSocketClient::Failure>("ZuSocketClient::Failure");
}

ZuSocketClient::~ZuSocketClient()
{
    Q_D(ZuSocketClient);
    ZuSocketThread *pThread = d->takeWorker();
    if (!pThread)
        return;
    d->stopWorker(pThread);
    delete pThread;
}

void ZuSocketClient::connectToHost(quint16 nPort)
{
    Q_D(ZuSocketClient);
    d->connectToHost(nPort);
}

bool ZuSocketClient::isConnected() const
{
    Q_D(const ZuSocketClient);
    return d->isConnected();
}

short ZuSocketClient::request(const QString &strData)
{
    Q_D(ZuSocketClient);
    return d->request(strData);
}

bool ZuSocketClient::cancel(short nRequest)
{
    Q_D(ZuSocketClient);
    return d->cancel(nRequest);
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

ZuSocketThread *ZuSocketClientPrivate::takeWorker()
{
    ZuMutexLocker locker(&m_mutex);
    ZuSocketThread *pThread = m_pThread;
    m_pThread = nullptr;
    return pThread;
}

void ZuSocketClientPrivate::stopWorker(ZuSocketThread *pThread)
{
    QObject::disconnect(pThread, nullptr, q_ptr, nullptr);
    // The worker never blocks its loop, so a connection still being made is
    // abandoned as soon as the loop sees the quit.
    pThread->quit();
    pThread->wait();
}

void ZuSocketClientPrivate::connectToHost(quint16 nPort)
{
    // Once taken, no other thread can reach the old worker any more.
    if (ZuSocketThread *pOld = takeWorker()) {
        stopWorker(pOld);
        // Deferred: this may run inside a slot reached from the old worker's own signal.
        pOld->deleteLater();
    }
    m_pLogLimiter->finish();

    {
        // The outstanding request's answer cannot arrive on the new connection,
        // so the queue's head goes out again once the new handshake completes;
        // a cancelled or timed-out request on the old connection has nothing
        // left to wait for.
        ZuMutexLocker locker(&m_mutex);
        if (m_bBusy && m_bWireCancelled)
            m_bUsed[m_nWire] = false;
        clearWireLocked();
        for (short nLate : qAsConst(m_setTimedOut))
            m_bUsed[nLate] = false;
        m_setTimedOut.clear();
    }

    // A worker's event loop needs a descriptor of its own besides the socket;
    // without one Qt would abort the host.
    if (!ZuDescriptors::haveRoomFor(1 + ZuDescriptors::kPerWorker)) {
        QMetaObject::invokeMethod(
                q_ptr,
                [this] {
                    slFailure(ZuFailure::NoDescriptors,
                              QStringLiteral("No file descriptors left for a connection"));
                },
                Qt::QueuedConnection);
        return;
    }

    auto *pThread = new ZuSocketThread(nPort);
    pThread->setMaxFrameSize(m_nMaxFrameSize);
    // Every connection has the client as its context, so that each runs in the
    // owner thread and stopWorker can break them all at once.
    ZuSocketClient *const q = q_ptr;
    QObject::connect(pThread, &ZuSocketThread::sgConnected, q, &ZuSocketClient::sgConnected);
    QObject::connect(pThread, &ZuSocketThread::sgDisconnected, q, [this] { slDisconnect(); });
    QObject::connect(pThread, &ZuSocketThread::sgResponse, q,
                     [this](const QString &strData) { slResponse(strData); });
    QObject::connect(pThread, &ZuSocketThread::sgConnected, q, [this] { slConnected(); });
    QObject::connect(pThread, &ZuSocketThread::sgFailure, q,
                     [this](int nKind, const QString &strText) { slFailure(nKind, strText); });
    {
        ZuMutexLocker locker(&m_mutex);
        m_pThread = pThread;
    }
    pThread->start(QThread::InheritPriority);
}

bool ZuSocketClientPrivate::isConnected() const
{
    ZuMutexLocker locker(&m_mutex);
    return m_pThread && m_pThread->isSocketConnected();
}

short ZuSocketClientPrivate::request(const QString &strData)
{
    // Lines go out unescaped, so a line break would end the request early and
    // the companion would take the rest for a request the host never made.
    if (strData.contains(QLatin1Char('\n'))) {
        Log(kLogTag, kLogNotable, "Request refused: its text holds a line break");
        return -1;
    }

    short nRequest;
    {
        ZuMutexLocker locker(&m_mutex);
        if (m_listQueue.size() >= kIdCount)
            return -1;
        const QString strWire = wireText(0, strData);
        if (m_nQueuedBytes + textBytes(strWire) > m_nMaxQueuedBytes) {
            locker.unlock();
            Log(kLogTag, kLogNotable, "Request refused: the queue would exceed %lld bytes",
                static_cast<long long>(m_nMaxQueuedBytes));
            return -1;
        }

        // One full pass at most: every id may be marked while the queue holds fewer.
        m_nId = nextId(m_nId);
        int nTried = 1;
        while (m_bUsed[m_nId]) {
            if (nTried == kIdCount)
                return -1;
            m_nId = nextId(m_nId);
            ++nTried;
        }

        nRequest = m_nId;
        m_bUsed[nRequest] = true;
        m_listQueue.append(nRequest);
        m_mapRequest.insert(nRequest, wireText(nRequest, strData));
        m_nQueuedBytes += textBytes(strWire);
    }

    processQueue();

    ZuMutexLocker locker(&m_mutex);
    if (m_bBusy)
        return nRequest;
    // Nothing outstanding: either no connected socket took the request, and it
    // must not go out later under an id the caller never received, or it was
    // handed over and its answer has already been handled.
    const int nIndex = m_listQueue.indexOf(nRequest);
    if (nIndex < 0)
        return nRequest;
    // Connected but not busy: an answer has just been taken and its handler's
    // dispatcher, or the handshake's, is about to send the queue's head.
    if (m_pThread && m_pThread->isSocketConnected())
        return nRequest;
    m_listQueue.removeAt(nIndex);
    m_bUsed[nRequest] = false;
    forgetTextLocked(nRequest);
    return -1;
}

bool ZuSocketClientPrivate::cancel(short nRequest)
{
    ZuMutexLocker locker(&m_mutex);
    if (nRequest >= 0 && nRequest == m_nDelivering) {
        // Its answer is on its way to the host: stopped before the emission;
        // once the emission is under way, waiting for it here could deadlock
        // a host that holds its own lock both here and in its slot.
        if (m_bEmitting || m_bDeliveryCancelled)
            return false;
        m_bDeliveryCancelled = true;
        return true;
    }
    const bool bOnWire = m_bBusy && nRequest == m_nWire;
    if (bOnWire) {
        if (m_bWireCancelled)
            return false;
        m_bWireCancelled = true; // its id stays taken until the answer is in
        m_listQueue.removeOne(nRequest);
    } else if (!m_listQueue.removeOne(nRequest)) {
        return false;
    } else {
        m_bUsed[nRequest] = false;
    }
    forgetTextLocked(nRequest);
    return true;
}

void ZuSocketClientPrivate::setAnswerTimeout(int msecs)
{
    {
        ZuMutexLocker locker(&m_mutex);
        m_nAnswerTimeout = qMax(0, msecs);
    }
    slArmAnswerTimer();
}

int ZuSocketClientPrivate::answerTimeout() const
{
    ZuMutexLocker locker(&m_mutex);
    return m_nAnswerTimeout;
}

void ZuSocketClientPrivate::setMaxQueuedBytes(qint64 nBytes)
{
    ZuMutexLocker locker(&m_mutex);
    m_nMaxQueuedBytes = qMax<qint64>(0, nBytes);
}

qint64 ZuSocketClientPrivate::maxQueuedBytes() const
{
    ZuMutexLocker locker(&m_mutex);
    return m_nMaxQueuedBytes;
}

void ZuSocketClientPrivate::processQueue()
{
    ZuMutexLocker locker(&m_mutex);
    if (!m_bBusy && !m_listQueue.isEmpty() && m_pThread && m_pThread->isSocketConnected()) {
        const short nRequest = m_listQueue.first();
        if (zuLogEnabled(kLogTag, kLogTrace)) {
            Log(kLogTag, kLogTrace, "%d Ready to request  : %d", ZuThreadId::current(),
                static_cast<int>(nRequest));
        }
        // Only queues the text for the worker's thread, so it is safe under the lock.
        m_pThread->postRequest(m_mapRequest.value(nRequest));
        m_bBusy = true;
        m_nWire = nRequest;
        m_bWireCancelled = false;
        m_timerSent.start();
        // The timer belongs to the owner thread, and this may run in any other.
        if (m_nAnswerTimeout > 0)
            QMetaObject::invokeMethod(q_ptr, [this] { slArmAnswerTimer(); }, Qt::QueuedConnection);
    }
}

void ZuSocketClientPrivate::slResponse(const QString &strData)
{
    const short nRequest = ZuAnswer::id(strData);
    if (zuLogEnabled(kLogTag, kLogTrace))
        Log(kLogTag, kLogTrace, "Got a response: %d", static_cast<int>(nRequest));

    zuLock(&m_mutex);
    // A timed-out request's late answer frees its id and completes nothing.
    const bool bLate = isValidId(nRequest) && m_setTimedOut.remove(nRequest);
    if (bLate)
        m_bUsed[nRequest] = false;
    if (bLate || (m_bBusy && nRequest != m_nWire)) {
        // Not the answer the connection is waiting for: resending or
        // completing anything here would answer the wrong request.
        zuUnlock(&m_mutex);
        if (m_pLogLimiter->admit(ZuSocketClient::UnexpectedAnswer,
                                 ZuFailure::name(ZuSocketClient::UnexpectedAnswer)))
            Log(kLogTag, kLogNotable, "Unexpected response: %d", static_cast<int>(nRequest));
        Q_EMIT q_ptr->sgFailure(ZuSocketClient::UnexpectedAnswer,
                       QStringLiteral("Unexpected response: %1").arg(nRequest));
        return;
    }

    // An answer of a replaced connection may arrive while nothing is outstanding;
    // if its request is still queued it completes it, or the queue would later
    // send that request's freed, empty text.
    const int nIndex = m_listQueue.indexOf(nRequest);
    if (!m_bBusy && nIndex < 0) {
        if (isValidId(nRequest) && nRequest != m_nDelivering)
            m_bUsed[nRequest] = false;
        forgetTextLocked(nRequest);
        zuUnlock(&m_mutex);
        return;
    }

    const bool bCancelled = m_bBusy && m_bWireCancelled;
    clearWireLocked();
    forgetTextLocked(nRequest);
    if (bCancelled || nIndex < 0) {
        if (isValidId(nRequest))
            m_bUsed[nRequest] = false;
        zuUnlock(&m_mutex);
        Log(kLogTag, kLogNotable, "Task canceled");
        processQueue();
        return;
    }
    m_listQueue.removeAt(nIndex);
    // Its id stays taken while it is handed over, so that neither a new
    // request nor a cancel of another can be confused with it.
    m_nDelivering = nRequest;
    m_bDeliveryCancelled = false;
    zuUnlock(&m_mutex);

    // The next request leaves before this answer is handed to the host.
    processQueue();
    const QVariant value = ZuAnswer::value(strData);

    zuLock(&m_mutex);
    const bool bEmit = !m_bDeliveryCancelled;
    m_bEmitting = bEmit;
    zuUnlock(&m_mutex);
    if (bEmit)
        Q_EMIT q_ptr->sgResponse(nRequest, value);

    zuLock(&m_mutex);
    m_bEmitting = false;
    m_nDelivering = -1;
    m_bDeliveryCancelled = false;
    m_bUsed[nRequest] = false;
    zuUnlock(&m_mutex);
}

void ZuSocketClientPrivate::clearWireLocked()
{
    m_bBusy = false;
    m_nWire = -1;
    m_bWireCancelled = false;
}

void ZuSocketClientPrivate::forgetTextLocked(short nRequest)
{
    const auto it = m_mapRequest.find(nRequest);
    if (it == m_mapRequest.end())
        return;
    m_nQueuedBytes -= textBytes(it.value());
    m_mapRequest.erase(it);
}

void ZuSocketClientPrivate::dropAllLocked()
{
    clearWireLocked();
    m_nId = -1;
    std::fill(std::begin(m_bUsed), std::end(m_bUsed), false);
    m_listQueue.clear();
    m_mapRequest.clear();
    m_nQueuedBytes = 0;
    m_setTimedOut.clear();
}

void ZuSocketClientPrivate::slDisconnect()
{
    m_pLogLimiter->finish();
    Log(kLogTag, kLogNotable, "Socket disconnected");
    {
        // Whatever was accepted and not answered will never be: the host is
        // told so by sgDisconnected, and must not get any of it later.
        ZuMutexLocker locker(&m_mutex);
        dropAllLocked();
    }
    Q_EMIT q_ptr->sgDisconnected();
}

void ZuSocketClientPrivate::slConnected()
{
    processQueue();
}

void ZuSocketClientPrivate::reportFailure(ZuSocketClient::Failure nFailure, const QString &strText)
{
    if (m_pLogLimiter->admit(nFailure, ZuFailure::name(nFailure)))
        Log(kLogTag, kLogNotable, "%s", qUtf8Printable(strText));
    Q_EMIT q_ptr->sgFailure(nFailure, strText);
}

void ZuSocketClientPrivate::slFailure(int nKind, const QString &strText)
{
    reportFailure(static_cast<ZuSocketClient::Failure>(nKind), strText);
}

void ZuSocketClientPrivate::slArmAnswerTimer()
{
    int nRemaining = -1;
    {
        ZuMutexLocker locker(&m_mutex);
        if (m_bBusy && m_nAnswerTimeout > 0)
            nRemaining = int(qMax<qint64>(0, m_nAnswerTimeout - m_timerSent.elapsed()));
    }
    if (nRemaining >= 0)
        m_pAnswerTimer->start(nRemaining);
    else
        m_pAnswerTimer->stop();
}

void ZuSocketClientPrivate::slCheckAnswerTimeout()
{
    short nRequest;
    bool bCancelled;
    int nTimeout;
    {
        ZuMutexLocker locker(&m_mutex);
        if (!m_bBusy || m_nAnswerTimeout <= 0)
            return;
        const qint64 nElapsed = m_timerSent.elapsed();
        if (nElapsed < m_nAnswerTimeout) {
            m_pAnswerTimer->start(int(m_nAnswerTimeout - nElapsed));
            return;
        }
        nRequest = m_nWire;
        bCancelled = m_bWireCancelled;
        nTimeout = m_nAnswerTimeout;
        clearWireLocked();
        // Its id stays taken until the late answer comes, which would
        // otherwise complete whichever request took the id next.
        m_setTimedOut.insert(nRequest);
        forgetTextLocked(nRequest);
        m_listQueue.removeOne(nRequest);
    }
    // A cancelled request has nobody waiting for news of it.
    if (!bCancelled) {
        reportFailure(ZuSocketClient::AnswerTimeout, QStringLiteral("No answer to request %1 within %2 ms")
                                             .arg(nRequest)
                                             .arg(nTimeout));
    }
    processQueue();
}
