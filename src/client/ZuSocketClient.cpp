#include "ZuSocketClient.h"

#include "ZuLog.h"
#include "ZuMutexLocker.h"
#include "ZuSocketThread.h"
#include "ZuThreadId.h"

#include <QtCore/QJsonDocument>

#include <algorithm>

namespace {

constexpr char kLogTag[] = "ZUSOCKET";
constexpr int kLogTrace = 0;
constexpr int kLogNotable = 1;

constexpr short kIdCount = 512;
constexpr int kIdDigits = 4;
constexpr char kRawMarker[] = "raw:";
constexpr int kRawMarkerSize = 4;

short nextId(short nId)
{
    return nId >= kIdCount - 1 ? 0 : static_cast<short>(nId + 1);
}

bool isValidId(short nId)
{
    return nId >= 0 && nId < kIdCount;
}

QVariant decodeBody(const QString &strBody)
{
    if (strBody.startsWith(QLatin1String(kRawMarker)))
        return QVariant(strBody.mid(kRawMarkerSize));
    return QJsonDocument::fromJson(strBody.toUtf8()).toVariant();
}

} // namespace

ZuSocketClient::ZuSocketClient(QObject *parent)
    : QObject(parent)
    , m_pThread(nullptr)
    , m_bBusy(false)
    , m_nId(0)
{
    std::fill(std::begin(m_bUsed), std::end(m_bUsed), false);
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
        // so the queue's head goes out again once the new handshake completes.
        ZuMutexLocker locker(&m_mutex);
        m_bBusy = false;
    }

    m_pThread = new ZuSocketThread(nPort);
    connect(m_pThread, SIGNAL(sgConnected()), this, SIGNAL(sgConnected()));
    connect(m_pThread, SIGNAL(sgDisconnected()), this, SLOT(slDisconnect()));
    connect(m_pThread, SIGNAL(sgResponse(const QString &)),
            this, SLOT(slResponse(const QString &)));
    connect(m_pThread, SIGNAL(sgConnected()), this, SLOT(slConnected()));
    m_pThread->start(QThread::InheritPriority);
}

bool ZuSocketClient::isConnected()
{
    return m_pThread && m_pThread->isSocketConnected();
}

short ZuSocketClient::request(const QString &strData)
{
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
        m_mapRequest.insert(nRequest, QString::asprintf("%04x#", nRequest) + strData);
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
    m_listQueue.removeAt(nIndex);
    m_bUsed[nRequest] = false;
    m_mapRequest.remove(nRequest);
    return -1;
}

void ZuSocketClient::cancel(short nRequest)
{
    ZuMutexLocker locker(&m_mutex);
    if (isValidId(nRequest))
        m_bUsed[nRequest] = false;
    m_mapRequest.remove(nRequest);
    m_listQueue.removeOne(nRequest);
}

void ZuSocketClient::setAnswerTimeout(int msecs)
{
    ZuMutexLocker locker(&m_mutex);
    m_nAnswerTimeout = qMax(0, msecs);
}

int ZuSocketClient::answerTimeout() const
{
    return m_nAnswerTimeout;
}

void ZuSocketClient::setMaxFrameSize(int nBytes)
{
    m_nMaxFrameSize = nBytes;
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
        Log(kLogTag, kLogTrace, "%d Ready to request  : %d", ZuThreadId::current(),
            static_cast<int>(nRequest));
        // Only queues the text for the worker's thread, so it is safe under the lock.
        m_pThread->postRequest(m_mapRequest.value(nRequest));
        m_bBusy = true;
    }
}

void ZuSocketClient::slResponse(const QString &strData)
{
    const short nRequest = strData.left(kIdDigits).toShort(nullptr, 16);
    Log(kLogTag, kLogTrace, "Got a response: %d", static_cast<int>(nRequest));

    zuLock(&m_mutex);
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

    m_bBusy = false;
    if (isValidId(nRequest))
        m_bUsed[nRequest] = false;
    m_mapRequest.remove(nRequest);
    if (nIndex < 0) {
        zuUnlock(&m_mutex);
        Log(kLogTag, kLogNotable, "Task canceled");
        processQueue();
        return;
    }
    m_listQueue.removeAt(nIndex);
    zuUnlock(&m_mutex);

    // The next request leaves before this answer is handed to the host.
    processQueue();
    emit sgResponse(nRequest, decodeBody(strData.mid(kIdDigits + 1)));
}

void ZuSocketClient::slDisconnect()
{
    Log(kLogTag, kLogNotable, "Socket disconnected");
    {
        ZuMutexLocker locker(&m_mutex);
        if (m_bBusy) {
            m_bBusy = false;
            m_nId = -1;
            // The dropped requests will never be answered, so their ids are free again.
            for (short nRequest : qAsConst(m_listQueue)) {
                m_bUsed[nRequest] = false;
                m_mapRequest.remove(nRequest);
            }
            m_listQueue.clear();
        }
    }
    emit sgDisconnected();
}

void ZuSocketClient::slConnected()
{
    processQueue();
}
