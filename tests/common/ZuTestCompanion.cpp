// SPDX-License-Identifier: MIT
#include "ZuTestCompanion.h"
#include "ZuTestFrame.h"

#include "ZuRunInThread.h"
#include "platform/ZuMutexLocker.h"

#include <QtCore/QMetaObject>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

namespace {

// Runs fn in the peer's thread; a blocking call returns once it has run.
template <typename Fn> void invokeInPeer(QObject *pPeer, Fn fn, Qt::ConnectionType type)
{
    // Blocking calls never reach Qt with that connection type: zuRunInThread waits on a promise
    // instead, and runs fn directly when the caller is already in the peer's thread. Since it
    // returns only after fn has run, fn may capture the caller's locals by reference.
    if (type == Qt::BlockingQueuedConnection) {
        zuRunInThread(pPeer, std::move(fn));
        return;
    }
    // The caller goes on before fn runs here, so fn has to hold copies of what it uses, not
    // references to locals.
    QMetaObject::invokeMethod(
            pPeer, [fn]() mutable { fn(); }, type);
}

} // namespace

// Lives in the companion's thread and owns its sockets.
class ZuCompanionPeer : public QObject
{
public:
    explicit ZuCompanionPeer(ZuTestCompanion *pOwner)
        : m_pOwner(pOwner)
    {
    }

    quint16 listen(quint16 nPort)
    {
        // Created here and not in the constructor, so that the server belongs to the peer's
        // thread, where its signals are then handled.
        m_pServer = new QTcpServer(this);
        QObject::connect(m_pServer, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *pSocket = m_pServer->nextPendingConnection())
                adopt(pSocket);
        });
        return m_pServer->listen(QHostAddress(QHostAddress::LocalHost), nPort)
                ? m_pServer->serverPort()
                : 0;
    }

    int connectTo(quint16 nPort)
    {
        auto *pSocket = new QTcpSocket(this);
        pSocket->connectToHost(QHostAddress(QHostAddress::LocalHost), nPort);
        // Holds up the peer's thread, and with it the waiting caller, for at most 10 seconds. A
        // failed attempt is deleted before adoption and uses up no index: with two connections
        // known, it returns -1 and the next success still becomes 2.
        if (!pSocket->waitForConnected(10000)) {
            delete pSocket;
            return -1;
        }
        return adopt(pSocket);
    }

    bool listenLocal(const QString &strPath)
    {
        m_pLocalServer = new QLocalServer(this);
        QObject::connect(m_pLocalServer, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket *pSocket = m_pLocalServer->nextPendingConnection())
                adopt(pSocket);
        });
        return m_pLocalServer->listen(strPath);
    }

    int connectToLocal(const QString &strPath)
    {
        auto *pSocket = new QLocalSocket(this);
        pSocket->connectToServer(strPath);
        if (!pSocket->waitForConnected(10000)) {
            delete pSocket;
            return -1;
        }
        return adopt(pSocket);
    }

    void write(int nConnection, const QByteArray &baData)
    {
        // value() yields null for an index outside the list, so writing to an unknown connection
        // does nothing and counts nothing.
        if (QIODevice *pSocket = m_listSockets.value(nConnection)) {
            pSocket->write(baData);
            // Hands the bytes to the system now instead of at the next turn of the event loop.
            // QIODevice has no flush(), hence the casts.
            if (auto *pTcp = qobject_cast<QTcpSocket *>(pSocket))
                pTcp->flush();
            else if (auto *pLocal = qobject_cast<QLocalSocket *>(pSocket))
                pLocal->flush();
            ZuMutexLocker locker(&m_pOwner->m_mutex);
            m_pOwner->m_listConnections[nConnection].nWritten += baData.size();
        }
    }

    // Only starts the disconnect; bOpen turns false later, when the disconnected signal reaches
    // markClosed. The socket stays in the list, so other indexes keep their meaning. An unknown
    // index gives null, both casts fail and nothing happens.
    void close(int nConnection)
    {
        QIODevice *pSocket = m_listSockets.value(nConnection);
        if (auto *pTcp = qobject_cast<QTcpSocket *>(pSocket))
            pTcp->disconnectFromHost();
        else if (auto *pLocal = qobject_cast<QLocalSocket *>(pSocket))
            pLocal->disconnectFromServer();
    }

private:
    int adopt(QTcpSocket *pSocket)
    {
        const int nConnection = adoptDevice(pSocket);
        QObject::connect(pSocket, &QTcpSocket::disconnected, this,
                         [this, nConnection] { markClosed(nConnection); });
        return nConnection;
    }

    int adopt(QLocalSocket *pSocket)
    {
        const int nConnection = adoptDevice(pSocket);
        QObject::connect(pSocket, &QLocalSocket::disconnected, this,
                         [this, nConnection] { markClosed(nConnection); });
        // A peer that came and went before it was adopted has no signal left.
        if (pSocket->state() == QLocalSocket::UnconnectedState)
            markClosed(nConnection);
        return nConnection;
    }

    // The entry itself is kept, so what the connection received and wrote can still be read after
    // it closed.
    void markClosed(int nConnection)
    {
        ZuMutexLocker locker(&m_pOwner->m_mutex);
        m_pOwner->m_listConnections[nConnection].bOpen = false;
    }

    // Gives the socket the next index, the same in all three lists: with two connections known,
    // the new one is 2 in each. Only m_listConnections is shared with the test thread and needs
    // the mutex; the socket and line-buffer lists are used in the peer's thread alone.
    int adoptDevice(QIODevice *pSocket)
    {
        int nConnection;
        {
            // The lock must end with this block, because onReadyRead below takes the same
            // non-recursive mutex.
            ZuMutexLocker locker(&m_pOwner->m_mutex);
            nConnection = m_pOwner->m_listConnections.size();
            m_pOwner->m_listConnections.append(ZuTestCompanion::Connection());
        }
        m_listSockets.append(pSocket);
        m_listLineBuffers.append(QByteArray());
        QObject::connect(pSocket, &QIODevice::readyRead, this,
                         [this, pSocket, nConnection] { onReadyRead(pSocket, nConnection); });
        // Bytes that came in before readyRead was connected raise no further signal of their own,
        // so they are handled here.
        if (pSocket->bytesAvailable() > 0)
            onReadyRead(pSocket, nConnection);
        return nConnection;
    }

    void onReadyRead(QIODevice *pSocket, int nConnection)
    {
        const QByteArray baData = pSocket->readAll();
        bool bAnswerSyn;
        ZuTestCompanion::Responder responder;
        {
            // Records the data before any answer goes out, so a test that sees an answer also
            // finds its request in received(). The settings are copied so that the responder and
            // write() run without the mutex, which write() locks itself. One read uses the same
            // settings for all its lines.
            ZuMutexLocker locker(&m_pOwner->m_mutex);
            m_pOwner->m_listConnections[nConnection].baReceived.append(baData);
            bAnswerSyn = m_pOwner->m_bAnswerSyn;
            responder = m_pOwner->m_responder;
        }

        QByteArray &baLines = m_listLineBuffers[nConnection];
        baLines.append(baData);
        int nEnd;
        // A read may end in the middle of a line. "SYN\nAB" handles "SYN" and keeps "AB"; a
        // following "C\n" then completes "ABC".
        while ((nEnd = baLines.indexOf('\n')) >= 0) {
            const QByteArray baLine = baLines.left(nEnd);
            baLines.remove(0, nEnd + 1);
            if (bAnswerSyn && baLine == "SYN")
                write(nConnection, ZuTestCompanion::handshakeFrame());
            // Runs for "SYN" lines too, so with both settings on, the handshake frame goes out
            // first and the responder's answer after it.
            if (responder) {
                const QByteArray baAnswer = responder(nConnection, baLine);
                if (!baAnswer.isEmpty())
                    write(nConnection, baAnswer);
            }
        }
    }

    ZuTestCompanion *m_pOwner;
    QTcpServer *m_pServer = nullptr;
    QLocalServer *m_pLocalServer = nullptr;
    QList<QIODevice *> m_listSockets;
    // The unfinished last line of each connection, by the same index as m_listSockets.
    QList<QByteArray> m_listLineBuffers;
};

ZuTestCompanion::ZuTestCompanion(QObject *parent)
    : QObject(parent)
{
    // The peer gets no QObject parent, as an object with a parent cannot be moved to another
    // thread.
    m_thread.setObjectName(QStringLiteral("companion"));
    m_pPeer = new ZuCompanionPeer(this);
    m_pPeer->moveToThread(&m_thread);
    m_thread.start();
}

ZuTestCompanion::~ZuTestCompanion()
{
    // The peer and its child sockets have to be destroyed in the thread they live in, while its
    // event loop still runs. Sends queued earlier are delivered first; pieces still waiting on a
    // timer are dropped with their context object. Only then may the thread stop, and it must have
    // ended before m_thread is destroyed.
    invokeInPeer(
            m_pPeer, [this] { delete m_pPeer; }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

quint16 ZuTestCompanion::listen(quint16 nPort)
{
    quint16 nResult = 0;
    invokeInPeer(
            m_pPeer, [&] { nResult = m_pPeer->listen(nPort); }, Qt::BlockingQueuedConnection);
    return nResult;
}

int ZuTestCompanion::connectTo(quint16 nPort)
{
    int nResult = -1;
    invokeInPeer(
            m_pPeer, [&] { nResult = m_pPeer->connectTo(nPort); }, Qt::BlockingQueuedConnection);
    return nResult;
}

bool ZuTestCompanion::listenLocal(const QString &strPath)
{
    bool bResult = false;
    invokeInPeer(
            m_pPeer, [&] { bResult = m_pPeer->listenLocal(strPath); },
            Qt::BlockingQueuedConnection);
    return bResult;
}

int ZuTestCompanion::connectToLocal(const QString &strPath)
{
    int nResult = -1;
    invokeInPeer(
            m_pPeer, [&] { nResult = m_pPeer->connectToLocal(strPath); },
            Qt::BlockingQueuedConnection);
    return nResult;
}

ZuTestEndpoint ZuTestCompanion::listenEndpoint()
{
    ZuTestEndpoint endpoint;
    if (!ZuTestTransport::isLocal()) {
        endpoint.nPort = listen(0);
        return endpoint;
    }
    const QString strPath = ZuTestTransport::freshPath();
    // The path is filled in only on success, so a failure leaves the endpoint invalid, just as
    // port 0 does for TCP.
    if (listenLocal(strPath))
        endpoint.strPath = strPath;
    return endpoint;
}

int ZuTestCompanion::connectTo(const ZuTestEndpoint &endpoint)
{
    return endpoint.isLocal() ? connectToLocal(endpoint.strPath) : connectTo(endpoint.nPort);
}

int ZuTestCompanion::connectionCount() const
{
    ZuMutexLocker locker(&m_mutex);
    return m_listConnections.size();
}

bool ZuTestCompanion::isOpen(int nConnection) const
{
    ZuMutexLocker locker(&m_mutex);
    // False also for a connection not adopted yet; connectionCount() tells that apart from a
    // closed one.
    return nConnection < m_listConnections.size() && m_listConnections.at(nConnection).bOpen;
}

QByteArray ZuTestCompanion::received(int nConnection) const
{
    ZuMutexLocker locker(&m_mutex);
    return nConnection < m_listConnections.size() ? m_listConnections.at(nConnection).baReceived
                                                  : QByteArray();
}

QList<QByteArray> ZuTestCompanion::lines(int nConnection) const
{
    // "A\nB\nC" gives "A" and "B". Splitting an empty array still yields one element, so
    // removeLast() is valid for an unknown or silent connection and leaves an empty list.
    QList<QByteArray> listLines = received(nConnection).split('\n');
    listLines.removeLast(); // the text after the last "\n" is not a line yet
    return listLines;
}

qint64 ZuTestCompanion::written(int nConnection) const
{
    ZuMutexLocker locker(&m_mutex);
    return nConnection < m_listConnections.size() ? m_listConnections.at(nConnection).nWritten : 0;
}

void ZuTestCompanion::send(const QByteArray &baData, int nConnection)
{
    // Returns before the write; calls to send() and close() take effect in the order they were
    // made.
    invokeInPeer(
            m_pPeer, [=] { m_pPeer->write(nConnection, baData); }, Qt::QueuedConnection);
}

void ZuTestCompanion::sendPieces(const QList<QByteArray> &listPieces, int nDelayMs, int nConnection)
{
    invokeInPeer(
            m_pPeer,
            [=] {
                // The timers are all started at once in the peer's thread: three pieces at 100 ms
                // go out after about 0, 100 and 200 ms. A send() or close() made meanwhile does
                // not wait for the later pieces.
                for (int i = 0; i < listPieces.size(); ++i) {
                    const QByteArray baPiece = listPieces.at(i);
                    QTimer::singleShot(i * nDelayMs, m_pPeer,
                                       [=] { m_pPeer->write(nConnection, baPiece); });
                }
            },
            Qt::QueuedConnection);
}

void ZuTestCompanion::close(int nConnection)
{
    invokeInPeer(
            m_pPeer, [=] { m_pPeer->close(nConnection); }, Qt::QueuedConnection);
}

void ZuTestCompanion::setAnswerSyn(bool bAnswer)
{
    ZuMutexLocker locker(&m_mutex);
    m_bAnswerSyn = bAnswer;
}

void ZuTestCompanion::setResponder(Responder responder)
{
    ZuMutexLocker locker(&m_mutex);
    m_responder = std::move(responder);
}

QByteArray ZuTestCompanion::frame(const QByteArray &baPayload)
{
    return ZuTestFrame::frame(baPayload);
}

QByteArray ZuTestCompanion::frame(const QString &strPayload)
{
    // Converted first because the length field counts bytes, not characters: "é" counts as two.
    return frame(strPayload.toUtf8());
}

QByteArray ZuTestCompanion::handshakeFrame()
{
    return ZuTestFrame::handshake();
}
