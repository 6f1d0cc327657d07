#include "ZuSocketClient.h"

#include "ZuAnswer.h"
#include "ZuDescriptors.h"
#include "ZuFailure.h"
#include "ZuLog.h"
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

ZuSocketClient::ZuSocketClient(QObject *parent)
    : QObject(parent)
    , m_pThread(nullptr)
    , m_bBusy(false)
    , m_nId(0)
    , m_nMaxFrameSize(kDefaultMaxFrameSize)
    , m_pAnswerTimer(new QTimer(this))
{
    std::fill(std::begin(m_bUsed), std::end(m_bUsed), false);
    qRegisterMetaType<ZuSocketClient::Failure>("ZuSocketClient::Failure");
    m_pAnswerTimer->setSingleShot(true);
    connect(m_pAnswerTimer, SIGNAL(timeout()), this, SLOT(slCheckAnswerTimeout()));
}

ZuSocketClient::~ZuSocketClient()
{
    if (!m_pThread)
        return;
    stopWorker();
    delete m_pThread;
}

void ZuSocketClient::stopWorker()
{
    disconnect(m_pThread, SIGNAL(sgConnected()), this, SIGNAL(sgConnected()));
    disconnect(m_pThread, SIGNAL(sgDisconnected()), this, SLOT(slDisconnect()));
    disconnect(m_pThread, SIGNAL(sgResponse(const QString &)),
               this, SLOT(slResponse(const QString &)));
    disconnect(m_pThread, SIGNAL(sgConnected()), this, SLOT(slConnected()));
    disconnect(m_pThread, SIGNAL(sgFailure(int, const QString &)),
               this, SLOT(slFailure(int, const QString &)));
    m_pThread->quit();
    m_pThread->wait();
}

void ZuSocketClient::connectToHost(quint16 nPort)
{
    if (m_pThread) {
        stopWorker();
        // Deferred: this may run inside a slot reached from the old worker's own signal.
        m_pThread->deleteLater();
        m_pThread = nullptr;
    }

    {
        // The outstanding request's answer cannot arrive on the new connection,
        // so the queue's head goes out again once the new handshake completes;
        // a cancelled request on the old connection has nothing left to wait for.
        ZuMutexLocker locker(&m_mutex);
        if (m_bBusy && m_bWireCancelled)
            m_bUsed[m_nWire] = false;
        clearWireLocked();
    }

    // A worker's event loop needs a descriptor of its own besides the socket;
    // without one Qt would abort the host.
    if (!ZuDescriptors::reserve(1 + ZuDescriptors::kPerWorker)) {
        QMetaObject::invokeMethod(this, "slFailure", Qt::QueuedConnection,
                                  Q_ARG(int, ZuFailure::NoDescriptors),
                                  Q_ARG(QString, QStringLiteral(
                                          "No file descriptors left for a connection")));
        return;
    }

    m_pThread = new ZuSocketThread(nPort);
    m_pThread->setMaxFrameSize(m_nMaxFrameSize);
    connect(m_pThread, SIGNAL(sgConnected()), this, SIGNAL(sgConnected()));
    connect(m_pThread, SIGNAL(sgDisconnected()), this, SLOT(slDisconnect()));
    connect(m_pThread, SIGNAL(sgResponse(const QString &)),
            this, SLOT(slResponse(const QString &)));
    connect(m_pThread, SIGNAL(sgConnected()), this, SLOT(slConnected()));
    connect(m_pThread, SIGNAL(sgFailure(int, const QString &)),
            this, SLOT(slFailure(int, const QString &)));
    m_pThread->start(QThread::InheritPriority);
}

bool ZuSocketClient::isConnected()
{
    return m_pThread && m_pThread->isSocketConnected();
}

short ZuSocketClient::request(const QString &strData)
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
    m_mapRequest.remove(nRequest);
    return -1;
}

void ZuSocketClient::cancel(short nRequest)
{
    ZuMutexLocker locker(&m_mutex);
    if (nRequest >= 0 && nRequest == m_nDelivering) {
        // Its answer is on its way to the host. Before the emission it is
        // stopped; once under way, another thread waits for it to finish, so
        // that no answer follows the return of cancel.
        if (!m_bEmitting) {
            m_bDeliveryCancelled = true;
            return;
        }
        if (QThread::currentThread() != thread()) {
            while (m_nDelivering == nRequest && m_bEmitting)
                zuWait(&m_condDelivered, &m_mutex);
        }
        return;
    }
    const bool bOnWire = m_bBusy && nRequest == m_nWire;
    if (bOnWire)
        m_bWireCancelled = true; // its id stays taken until the answer is in
    else if (isValidId(nRequest))
        m_bUsed[nRequest] = false;
    m_mapRequest.remove(nRequest);
    m_listQueue.removeOne(nRequest);
}

void ZuSocketClient::setAnswerTimeout(int msecs)
{
    {
        ZuMutexLocker locker(&m_mutex);
        m_nAnswerTimeout = qMax(0, msecs);
    }
    slArmAnswerTimer();
}

int ZuSocketClient::answerTimeout() const
{
    ZuMutexLocker locker(&m_mutex);
    return m_nAnswerTimeout;
}

void ZuSocketClient::setMaxFrameSize(int nBytes)
{
    m_nMaxFrameSize = qMax(5, nBytes);
}

int ZuSocketClient::maxFrameSize() const
{
    return m_nMaxFrameSize;
}

void ZuSocketClient::processQueue()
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
            QMetaObject::invokeMethod(this, "slArmAnswerTimer", Qt::QueuedConnection);
    }
}

void ZuSocketClient::slResponse(const QString &strData)
{
    const short nRequest = ZuAnswer::id(strData);
    if (zuLogEnabled(kLogTag, kLogTrace))
        Log(kLogTag, kLogTrace, "Got a response: %d", static_cast<int>(nRequest));

    zuLock(&m_mutex);
    if (m_bBusy && nRequest != m_nWire) {
        // Not the answer the connection is waiting for: resending or
        // completing anything here would answer the wrong request.
        zuUnlock(&m_mutex);
        Log(kLogTag, kLogNotable, "Unexpected response: %d", static_cast<int>(nRequest));
        emit sgFailure(UnexpectedAnswer,
                       QStringLiteral("Unexpected response: %1").arg(nRequest));
        return;
    }

    // An answer of a replaced connection may arrive while nothing is outstanding;
    // if its request is still queued it completes it, or the queue would later
    // send that request's freed, empty text.
    const int nIndex = m_listQueue.indexOf(nRequest);
    if (!m_bBusy && nIndex < 0) {
        if (isValidId(nRequest))
            m_bUsed[nRequest] = false;
        m_mapRequest.remove(nRequest);
        zuUnlock(&m_mutex);
        return;
    }

    const bool bCancelled = m_bBusy && m_bWireCancelled;
    clearWireLocked();
    m_mapRequest.remove(nRequest);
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
        emit sgResponse(nRequest, value);

    zuLock(&m_mutex);
    m_bEmitting = false;
    m_nDelivering = -1;
    m_bDeliveryCancelled = false;
    m_bUsed[nRequest] = false;
    m_condDelivered.wakeAll();
    zuUnlock(&m_mutex);
}

void ZuSocketClient::clearWireLocked()
{
    m_bBusy = false;
    m_nWire = -1;
    m_bWireCancelled = false;
}

void ZuSocketClient::dropAllLocked()
{
    clearWireLocked();
    m_nId = -1;
    std::fill(std::begin(m_bUsed), std::end(m_bUsed), false);
    m_listQueue.clear();
    m_mapRequest.clear();
}

void ZuSocketClient::slDisconnect()
{
    Log(kLogTag, kLogNotable, "Socket disconnected");
    {
        // Whatever was accepted and not answered will never be: the host is
        // told so by sgDisconnected, and must not get any of it later.
        ZuMutexLocker locker(&m_mutex);
        dropAllLocked();
    }
    emit sgDisconnected();
}

void ZuSocketClient::slConnected()
{
    processQueue();
}

void ZuSocketClient::reportFailure(Failure nFailure, const QString &strText)
{
    Log(kLogTag, kLogNotable, "%s", qUtf8Printable(strText));
    emit sgFailure(nFailure, strText);
}

void ZuSocketClient::slFailure(int nKind, const QString &strText)
{
    reportFailure(static_cast<Failure>(nKind), strText);
}

void ZuSocketClient::slArmAnswerTimer()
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

void ZuSocketClient::slCheckAnswerTimeout()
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
        m_bUsed[nRequest] = false;
        m_mapRequest.remove(nRequest);
        m_listQueue.removeOne(nRequest);
    }
    // A cancelled request has nobody waiting for news of it.
    if (!bCancelled) {
        reportFailure(AnswerTimeout, QStringLiteral("No answer to request %1 within %2 ms")
                                             .arg(nRequest)
                                             .arg(nTimeout));
    }
    processQueue();
}
