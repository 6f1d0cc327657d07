// SPDX-License-Identifier: MIT
#include "ZuSocketClient.h"
#include "ZuSocketClientPrivate.h"

#include "ZuAnswer.h"
#include "ZuDescriptors.h"
#include "ZuFailure.h"
#include "ZuLocalName.h"
#include "ZuLog.h"
#include "ZuLogLimiter.h"
#include "ZuMutexLocker.h"
#include "ZuSocketThread.h"
#include "ZuThreadId.h"

#include <QtCore/QTimer>

namespace {

constexpr char kLogTag[] = "ZUSOCKET";
constexpr int kLogTrace = 0;
constexpr int kLogNotable = 1;

constexpr int kDefaultMaxFrameSize = 64 * 1024 * 1024;

static_assert(int(ZuSocketClient::ConnectionFailed) == ZuFailure::ConnectionFailed
                      && int(ZuSocketClient::HandshakeTimeout) == ZuFailure::HandshakeTimeout
                      && int(ZuSocketClient::DeliveryStopped) == ZuFailure::DeliveryStopped
                      && int(ZuSocketClient::FrameTooLarge) == ZuFailure::FrameTooLarge
                      && int(ZuSocketClient::UnexpectedAnswer) == ZuFailure::UnexpectedAnswer
                      && int(ZuSocketClient::AnswerTimeout) == ZuFailure::AnswerTimeout
                      && int(ZuSocketClient::NoDescriptors) == ZuFailure::NoDescriptors,
              "the connection's failure kinds are passed on unchanged");

} // namespace

// A host's binary holds the public object, so only the private one may grow.
static_assert(sizeof(ZuSocketClient) == sizeof(QObject) + sizeof(void *),
              "ZuSocketClient keeps its state behind one pointer");

ZuSocketClientPrivate::ZuSocketClientPrivate(ZuSocketClient *pClient)
    : q_ptr(pClient)
    , m_pThread(nullptr)
    , m_nMaxFrameSize(kDefaultMaxFrameSize)
    , m_pAnswerTimer(new QTimer(pClient))
    , m_pLogLimiter(new ZuLogLimiter(kLogTag, kLogNotable))
{
    m_clock.start();
    m_pAnswerTimer->setSingleShot(true);
    QObject::connect(m_pAnswerTimer, &QTimer::timeout, pClient, [this] { slCheckAnswerTimeout(); });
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

void ZuSocketClientPrivate::connectToPeer(quint16 nPort, const QString &strPath)
{
    // Once taken, no other thread can reach the old worker any more.
    if (ZuSocketThread *pOld = takeWorker()) {
        stopWorker(pOld);
        // Deferred: this may run inside a slot reached from the old worker's own signal.
        pOld->deleteLater();
    }
    m_pLogLimiter->finish();

    {
        ZuMutexLocker locker(&m_mutex);
        m_book.reconnect();
    }

    // A worker's event loop needs a descriptor of its own besides the socket;
    // without one Qt would abort the host.
    if (!ZuDescriptors::reserve(1 + ZuDescriptors::kPerWorker)) {
        QMetaObject::invokeMethod(
                q_ptr,
                [this] {
                    slFailure(ZuFailure::NoDescriptors,
                              QStringLiteral("No file descriptors left for a connection"));
                },
                Qt::QueuedConnection);
        return;
    }

    auto *pThread = strPath.isEmpty() ? new ZuSocketThread(nPort) : new ZuSocketThread(strPath);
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
        ZuRequestBook::Refusal nRefusal;
        nRequest = m_book.add(strData, &nRefusal);
        if (nRefusal == ZuRequestBook::Refusal::TooManyBytes) {
            const qint64 nMaxQueuedBytes = m_book.maxQueuedBytes();
            locker.unlock();
            Log(kLogTag, kLogNotable, "Request refused: the queue would exceed %lld bytes",
                static_cast<long long>(nMaxQueuedBytes));
        }
        if (nRequest < 0)
            return -1;
    }

    processQueue();

    ZuMutexLocker locker(&m_mutex);
    return m_book.settle(nRequest, m_pThread && m_pThread->isSocketConnected()) ? nRequest : -1;
}

bool ZuSocketClientPrivate::cancel(short nRequest)
{
    ZuMutexLocker locker(&m_mutex);
    return m_book.cancel(nRequest);
}

void ZuSocketClientPrivate::setAnswerTimeout(int msecs)
{
    {
        ZuMutexLocker locker(&m_mutex);
        m_book.setAnswerTimeout(msecs);
    }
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
    m_book.setMaxQueuedBytes(nBytes);
}

qint64 ZuSocketClientPrivate::maxQueuedBytes() const
{
    ZuMutexLocker locker(&m_mutex);
    return m_book.maxQueuedBytes();
}

void ZuSocketClientPrivate::processQueue()
{
    ZuMutexLocker locker(&m_mutex);
    const std::optional<ZuRequestBook::Send> send =
            m_book.next(m_pThread && m_pThread->isSocketConnected(), m_clock.elapsed());
    if (!send)
        return;
    if (zuLogEnabled(kLogTag, kLogTrace)) {
        Log(kLogTag, kLogTrace, "%d Ready to request  : %d", ZuThreadId::current(),
            static_cast<int>(send->nRequest));
    }
    // Only queues the text for the worker's thread, so it is safe under the lock.
    m_pThread->postRequest(send->strLine);
    // The timer belongs to the owner thread, and this may run in any other.
    if (send->bTimed)
        QMetaObject::invokeMethod(
                q_ptr, [this] { slArmAnswerTimer(); }, Qt::QueuedConnection);
}

void ZuSocketClientPrivate::slResponse(const QString &strData)
{
    const short nRequest = ZuAnswer::id(strData);
    if (zuLogEnabled(kLogTag, kLogTrace))
        Log(kLogTag, kLogTrace, "Got a response: %d", static_cast<int>(nRequest));

    ZuRequestBook::Answer nAnswer;
    {
        ZuMutexLocker locker(&m_mutex);
        nAnswer = m_book.answer(nRequest);
    }
    switch (nAnswer) {
    case ZuRequestBook::Answer::Unexpected:
        if (m_pLogLimiter->admit(ZuSocketClient::UnexpectedAnswer,
                                 ZuFailure::name(ZuSocketClient::UnexpectedAnswer)))
            Log(kLogTag, kLogNotable, "Unexpected response: %d", static_cast<int>(nRequest));
        Q_EMIT q_ptr->sgFailure(ZuSocketClient::UnexpectedAnswer,
                                QStringLiteral("Unexpected response: %1").arg(nRequest));
        return;
    case ZuRequestBook::Answer::Stale:
        return;
    case ZuRequestBook::Answer::Cancelled:
        Log(kLogTag, kLogNotable, "Task canceled");
        processQueue();
        return;
    case ZuRequestBook::Answer::Deliver:
        break;
    }

    // The next request leaves before this answer is handed to the host.
    processQueue();
    const QVariant value = ZuAnswer::value(strData);

    bool bEmit;
    {
        ZuMutexLocker locker(&m_mutex);
        bEmit = m_book.beginDelivery();
    }
    if (bEmit)
        Q_EMIT q_ptr->sgResponse(nRequest, value);

    ZuMutexLocker locker(&m_mutex);
    m_book.endDelivery(nRequest);
}

void ZuSocketClientPrivate::slDisconnect()
{
    m_pLogLimiter->finish();
    Log(kLogTag, kLogNotable, "Socket disconnected");
    {
        // Whatever was accepted and not answered will never be: the host is
        // told so by sgDisconnected, and must not get any of it later.
        ZuMutexLocker locker(&m_mutex);
        m_book.disconnected();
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
    qint64 nRemaining;
    {
        ZuMutexLocker locker(&m_mutex);
        nRemaining = m_book.remaining(m_clock.elapsed());
    }
    if (nRemaining >= 0)
        m_pAnswerTimer->start(int(nRemaining));
    else
        m_pAnswerTimer->stop();
}

void ZuSocketClientPrivate::slCheckAnswerTimeout()
{
    ZuRequestBook::Timeout timeout;
    {
        ZuMutexLocker locker(&m_mutex);
        timeout = m_book.checkTimeout(m_clock.elapsed());
        if (timeout.nKind == ZuRequestBook::Timeout::Wait)
            m_pAnswerTimer->start(int(timeout.nWait));
    }
    if (timeout.nKind != ZuRequestBook::Timeout::Expired)
        return;
    if (timeout.bReport) {
        reportFailure(ZuSocketClient::AnswerTimeout,
                      QStringLiteral("No answer to request %1 within %2 ms")
                              .arg(timeout.nRequest)
                              .arg(timeout.nTimeout));
    }
    processQueue();
}
