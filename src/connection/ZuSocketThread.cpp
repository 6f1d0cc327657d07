// SPDX-License-Identifier: MIT
#include "ZuSocketThread.h"

#include "ZuAdmission.h"
#include "ZuConnection.h"
#include "ZuFailure.h"
#include "platform/ZuDescriptors.h"
#include "platform/ZuMutexLocker.h"
#include "platform/ZuPeerCredentials.h"
#include "wire/ZuFrameReader.h"
#include "wire/ZuProtocol.h"
#include "wire/ZuWireFrame.h"

#include <QtCore/QPointer>
#include <QtCore/QTimer>

ZuSocketThread::ZuSocketThread(quint16 nPort, QObject *parent)
    : QThread(parent)
    , m_kind(ZuTransport::Kind::Tcp)
    , m_nDescriptor(-1)
    , m_nPort(nPort)
    , m_nPromised(1 + ZuDescriptors::kPerWorker)
    , m_bPeerAdmitted(false)
    , m_bDirectWrites(true)
{
}

ZuSocketThread::ZuSocketThread(const QString &strPath, QObject *parent)
    : QThread(parent)
    , m_kind(ZuTransport::Kind::Local)
    , m_nDescriptor(-1)
    , m_nPort(0)
    , m_strPath(strPath)
    , m_nPromised(1 + ZuDescriptors::kPerWorker)
    , m_bPeerAdmitted(false)
    , m_bDirectWrites(true)
{
}

ZuSocketThread::ZuSocketThread(qintptr nDescriptor, ZuTransport::Kind kind, QObject *parent)
    : QThread(parent)
    , m_kind(kind)
    , m_nDescriptor(nDescriptor)
    , m_nPort(0)
    , m_nPromised(ZuDescriptors::kPerWorker)
    , m_bPeerAdmitted(true)
    , m_bDirectWrites(false)
{
}

// Its users wait for the thread before deleting the object.
ZuSocketThread::~ZuSocketThread()
{
    zuHappensAfter(this);
    // A worker that never ran opens nothing.
    ZuDescriptors::fulfil(m_nPromised.exchange(0));
}

QString ZuSocketThread::peerName() const
{
    if (m_kind == ZuTransport::Kind::Local)
        return m_strPath;
    return QStringLiteral("127.0.0.1:%1").arg(m_nPort);
}

bool ZuSocketThread::isSocketConnected() const
{
    return m_bSocketConnected.load(std::memory_order_acquire);
}

void ZuSocketThread::postRequest(const QString &strData)
{
    {
        ZuMutexLocker locker(&m_mutexPending);
        if (!m_bWired) {
            m_listPending.append(strData);
            return;
        }
    }
    if (!m_bDirectWrites) {
        Q_EMIT sgRequest(strData);
        return;
    }

    ZuMutexLocker locker(&m_direct.mutex());
    if (m_direct.isOpenLocked()) {
        const QByteArray baLine = ZuWireFrame::line(strData);
        QByteArray baRest;
        if (m_direct.writeLocked(baLine, &baRest))
            return;
        // The path was open, so the socket exists until the worker has taken
        // this lock to close it; the rest goes out before any later line.
        m_direct.lineQueuedLocked();
        ZuConnection *pSocket = m_pSocket.load(std::memory_order_acquire);
        QMetaObject::invokeMethod(
                pSocket, [pSocket, baRest] { pSocket->slWriteBytes(baRest); },
                Qt::QueuedConnection);
        return;
    }
    m_direct.lineQueuedLocked();
    Q_EMIT sgRequest(strData);
}

bool ZuSocketThread::postBounded(const QString &strData, qint64 nMaxPending, qint64 *pPending)
{
    const QByteArray baLine = ZuWireFrame::line(strData);
    const qint64 nBytes = baLine.size();

    ZuMutexLocker locker(&m_mutexPending);
    if (m_bAborted)
        return true;
    *pPending = m_nQueuedBytes + m_nBufferedBytes.load(std::memory_order_acquire) + nBytes;
    if (*pPending > nMaxPending)
        return false;
    if (!m_bWired) {
        m_listPending.append(strData);
        m_nQueuedBytes += nBytes;
        return true;
    }
    ZuConnection *pSocket = m_pSocket.load(std::memory_order_acquire);
    if (!pSocket)
        return true; // the connection is over
    m_nQueuedBytes += nBytes;
    // An event for a socket deleted meanwhile is discarded with it, and with
    // it the connection this count was for.
    QMetaObject::invokeMethod(
            pSocket,
            [this, pSocket, baLine] {
                pSocket->slWriteBytes(baLine);
                {
                    ZuMutexLocker lockerTaken(&m_mutexPending);
                    m_nQueuedBytes -= baLine.size();
                }
                m_nBufferedBytes.store(pSocket->bytesToWrite(), std::memory_order_release);
            },
            Qt::QueuedConnection);
    return true;
}

void ZuSocketThread::abortConnection()
{
    ZuMutexLocker locker(&m_mutexPending);
    m_bAborted = true;
    m_listPending.clear();
    if (ZuConnection *pSocket = m_pSocket.load(std::memory_order_acquire))
        QMetaObject::invokeMethod(pSocket, &ZuConnection::slAbort, Qt::QueuedConnection);
}

void ZuSocketThread::push(ZuInbox::Event::Type type, const QString &strText, int nKind)
{
    m_inbox.stage(type, strText, nKind);
    // Messages wait for the end of their read; anything else goes at once.
    if (type != ZuInbox::Event::Message && type != ZuInbox::Event::HandedOver)
        flushInbox();
}

void ZuSocketThread::flushInbox()
{
    if (m_inbox.flush())
        QMetaObject::invokeMethod(this, &ZuSocketThread::slDeliver, Qt::QueuedConnection);
}

namespace {

// Text storage beyond this is given back rather than kept for the next message.
constexpr int kKeptTextChars = 64 * 1024;

// *pText becomes the payload as ZuFrameReader::payloadText() gives it, in
// *pText's own storage when plain ASCII comes and no one else shares it.
void setText(QString *pText, const char *pData, int nSize)
{
    if (!pText->isDetached() || !ZuFrameReader::isPlainAscii(pData, nSize)) {
        *pText = ZuFrameReader::payloadText(pData, nSize);
        return;
    }
    pText->resize(nSize);
    QChar *pOut = pText->data();
    for (int i = 0; i < nSize; ++i)
        pOut[i] = QLatin1Char(pData[i]);
}

} // namespace

void ZuSocketThread::slDeliver()
{
    bool bWasPaused = false;
    std::vector<ZuInbox::Batch> vecBatches;
    m_inbox.take(&vecBatches, &bWasPaused);
    if (bWasPaused) {
        ZuMutexLocker locker(&m_mutexPending);
        if (ZuConnection *pSocket = m_pSocket.load(std::memory_order_acquire))
            QMetaObject::invokeMethod(pSocket, &ZuConnection::slResume, Qt::QueuedConnection);
    }

    // A receiver may replace or delete this worker from its slot, and with it
    // the sink, which therefore runs from a copy; an owner that cleared the
    // sink meanwhile gets nothing more.
    const QPointer<ZuSocketThread> guard(this);
    const MessageSink fnMessage = m_fnMessage;
    const TextSink fnText = m_fnText;
    // A receiver that keeps a copy shares it, and the next text gets storage
    // of its own; one that comes back here from a slot finds none to share.
    QString strText;
    strText.swap(m_strSpare);
    for (const ZuInbox::Batch &batch : vecBatches) {
        const char *pPayload = batch.vecPayloads.data();
        const int *pSize = batch.vecSizes.data();
        for (const ZuInbox::Event &event : batch.vecEvents) {
            switch (event.type) {
            case ZuInbox::Event::Message:
            case ZuInbox::Event::HandedOver:
                if (m_fnMessage)
                    fnMessage(ZuMessage{event.strText, event.baAscii, event.bAscii},
                              event.type == ZuInbox::Event::HandedOver);
                break;
            case ZuInbox::Event::Payloads:
                for (int i = 0; i < event.nKind; ++i) {
                    setText(&strText, pPayload, *pSize);
                    fnText(strText);
                    pPayload += *pSize++;
                    if (!guard)
                        return;
                }
                break;
            case ZuInbox::Event::Connected:
                Q_EMIT sgConnected();
                break;
            case ZuInbox::Event::Disconnected:
                Q_EMIT sgDisconnected();
                break;
            case ZuInbox::Event::Failure:
                Q_EMIT sgFailure(event.nKind, event.strText);
                break;
            }
            if (!guard)
                return;
        }
    }
    m_inbox.recycle(&vecBatches);
    if (strText.capacity() <= kKeptTextChars)
        m_strSpare.swap(strText);
}

void ZuSocketThread::run()
{
    auto *pSocket = new ZuConnection(ZuTransport::create(m_kind));
    ZuTransport *const pTransport = pSocket->transport();
    pSocket->setMaxFrameSize(m_nMaxFrameSize);
    pSocket->setHandshakeTimeout(m_nHandshakeTimeoutMs);
    pSocket->setInboundBudget(m_pBudget);
    pSocket->setInbox(&m_inbox);
    pSocket->setFlush([this] { flushInbox(); });
    if (m_bDirectWrites)
        pSocket->setDirectPath(&m_direct);
    m_pSocket.store(pSocket, std::memory_order_release);

    const bool bDescriptorMode = m_nDescriptor != -1;
    // The socket emits in this thread, so the mirror is updated right here.
    connect(pTransport, &ZuTransport::sgStateChanged, pSocket, [this](bool bConnected) {
        m_bSocketConnected.store(bConnected && m_bPeerAdmitted, std::memory_order_release);
    });

    if (bDescriptorMode) {
        pTransport->adopt(m_nDescriptor);
        m_bSocketConnected.store(pTransport->isConnected(), std::memory_order_release);
        // An accepted connection that ends has nothing left to do: its thread goes.
        connect(pTransport, &ZuTransport::sgDisconnected, pSocket, [this] { quit(); });
    }
    connect(pTransport->device(), &QIODevice::bytesWritten, pSocket, [this, pSocket] {
        m_nBufferedBytes.store(pSocket->bytesToWrite(), std::memory_order_release);
    });

    // What the socket tells its owner crosses in batches, in the order it
    // happened; lines the owner posts cross one by one as queued calls.
    connect(
            pSocket, &ZuConnection::sgConnected, pSocket,
            [this] { push(ZuInbox::Event::Connected); }, Qt::DirectConnection);
    connect(
            pTransport, &ZuTransport::sgDisconnected, pSocket,
            [this] { push(ZuInbox::Event::Disconnected); }, Qt::DirectConnection);
    // Queued even when the tap posts a line from this very thread: postRequest
    // holds the direct path's lock, which the write takes too.
    connect(this, &ZuSocketThread::sgRequest, pSocket, &ZuConnection::slRequest,
            Qt::QueuedConnection);
    // Only a worker whose owner takes bytes keeps them; any other gets text.
    pSocket->setKeepAscii(m_bKeepAscii);
    if (m_fnText)
        pSocket->setPayloadSink(
                [this](const char *pData, int nSize) { m_inbox.stagePayload(pData, nSize); });
    pSocket->setMessageSink([this](const ZuMessage &message) {
        switch (m_fnTap ? m_fnTap(message) : Tap::Pass) {
        case Tap::Pass:
            m_inbox.stage(ZuInbox::Event::Message, message);
            break;
        case Tap::HandedOver:
            m_inbox.stage(ZuInbox::Event::HandedOver, message);
            break;
        case Tap::Done:
            break;
        }
    });
    connect(
            pSocket, &ZuConnection::sgFailure, pSocket,
            [this](int nKind, const QString &strText) {
                push(ZuInbox::Event::Failure, strText, nKind);
            },
            Qt::DirectConnection);

    if (bDescriptorMode) {
        // The event loop's wake-up exists since before run(), the socket since its adoption.
        ZuDescriptors::fulfil(m_nPromised.exchange(0));
        learnPeer(pTransport);
        pSocket->sendSyn();
        writePendingLines();
        if (!pTransport->isUnconnected())
            exec();
    } else {
        // The connection is awaited by the event loop, never by a blocking
        // wait, so that quit() abandons an attempt still in progress at once.
        QTimer timerConnect;
        timerConnect.setSingleShot(true);
        bool bSettled = false;
        auto connectionFailed = [this, &bSettled](const QString &strReason) {
            if (bSettled)
                return;
            bSettled = true;
            push(ZuInbox::Event::Failure,
                 QStringLiteral("Connection to %1 failed: %2").arg(peerName(), strReason),
                 ZuFailure::ConnectionFailed);
            writePendingLines();
        };
        connect(pTransport, &ZuTransport::sgConnected, pSocket,
                [this, pSocket, &timerConnect, &bSettled] {
                    timerConnect.stop();
                    bSettled = true;
                    learnPeer(pSocket->transport());
                    if (!admitPeer(pSocket))
                        return;
                    pSocket->sendSyn();
                    writePendingLines();
                });
        connect(pTransport, &ZuTransport::sgError, pSocket,
                [pTransport, &timerConnect, connectionFailed] {
                    timerConnect.stop();
                    connectionFailed(pTransport->errorString());
                });
        connect(&timerConnect, &QTimer::timeout, pSocket, [pTransport, connectionFailed] {
            connectionFailed(QStringLiteral("Socket operation timed out"));
            pTransport->abort();
        });
        timerConnect.start(ZuProtocol::timeoutMs());
        pTransport->connectToPeer(m_nPort, m_strPath);
        // The event loop's wake-up exists since before run(), the socket's from here on.
        ZuDescriptors::fulfil(m_nPromised.exchange(0));
        exec();
    }

    {
        // No direct write may reach the socket from here on.
        ZuMutexLocker locker(&m_direct.mutex());
        m_direct.closeLocked();
    }
    pSocket->setDirectPath(nullptr);
    {
        ZuMutexLocker locker(&m_mutexPending);
        m_pSocket.store(nullptr, std::memory_order_release);
    }
    m_bSocketConnected.store(false, std::memory_order_release);
    pTransport->close();
    delete pSocket;
    zuHappensBefore(this);
}

void ZuSocketThread::learnPeer(ZuTransport *pTransport)
{
    if (m_kind != ZuTransport::Kind::Local)
        return;
    const ZuPeerCredentials credentials = zuLocalPeerCredentials(pTransport->descriptor());
    m_nPeerPid.store(credentials.nPid, std::memory_order_release);
}

bool ZuSocketThread::admitPeer(ZuConnection *pSocket)
{
    ZuTransport *const pTransport = pSocket->transport();
    const ZuPeerCheck::Verdict verdict =
            ZuAdmission::decide(pTransport->descriptor(), m_kind, m_nPeerPolicy, m_vetPeer);
    if (verdict.bAllowed) {
        m_bPeerAdmitted = true;
        m_bSocketConnected.store(pTransport->isConnected(), std::memory_order_release);
        return true;
    }
    // Closed without a read, and without reporting a departure, so that the
    // owner sees a connection that failed and keeps its queue.
    disconnect(pTransport, &ZuTransport::sgDisconnected, nullptr, nullptr);
    pTransport->abort();
    push(ZuInbox::Event::Failure, ZuPeerCheck::refusalText(peerName(), verdict),
         ZuAdmission::kRefusalCode);
    writePendingLines();
    return false;
}

void ZuSocketThread::writePendingLines()
{
    QStringList listPending;
    bool bAborted = false;
    {
        ZuMutexLocker locker(&m_mutexPending);
        m_bWired = true;
        listPending.swap(m_listPending);
        // Everything queued so far is in the list, and is written right here.
        m_nQueuedBytes = 0;
        bAborted = m_bAborted;
    }
    ZuConnection *pSocket = m_pSocket.load(std::memory_order_acquire);
    if (bAborted) {
        // Told to go before its socket existed.
        pSocket->slAbort();
        return;
    }
    for (const QString &strData : qAsConst(listPending))
        pSocket->writePendingLine(strData);
    m_nBufferedBytes.store(pSocket->bytesToWrite(), std::memory_order_release);
}
