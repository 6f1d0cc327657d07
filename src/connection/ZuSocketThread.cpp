#include "ZuSocketThread.h"

#include "ZuMutexLocker.h"
#include "ZuProtocol.h"
#include "ZuTcpSocket.h"

#include <QtNetwork/QHostAddress>

ZuSocketThread::ZuSocketThread(quint16 nPort, QObject *parent)
    : QThread(parent)
    , m_nDescriptor(-1)
    , m_nPort(nPort)
{
}

ZuSocketThread::ZuSocketThread(qintptr nDescriptor, QObject *parent)
    : QThread(parent)
    , m_nDescriptor(nDescriptor)
    , m_nPort(0)
{
}

ZuSocketThread::~ZuSocketThread() = default;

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
    emit sgRequest(strData);
}

void ZuSocketThread::run()
{
    auto *pSocket = new ZuTcpSocket;
    m_pSocket.store(pSocket, std::memory_order_release);

    const bool bDescriptorMode = m_nDescriptor != -1;
    // The socket emits in this thread, so the mirror is updated right here.
    connect(pSocket, &QAbstractSocket::stateChanged, pSocket,
            [this](QAbstractSocket::SocketState state) {
                m_bSocketConnected.store(state == QAbstractSocket::ConnectedState,
                                         std::memory_order_release);
            });

    if (bDescriptorMode) {
        pSocket->setSocketDescriptor(m_nDescriptor, QAbstractSocket::ConnectedState,
                                     QIODevice::ReadWrite);
        m_bSocketConnected.store(pSocket->state() == QAbstractSocket::ConnectedState,
                                 std::memory_order_release);
        // An accepted connection that ends has nothing left to do: its thread goes.
        connect(pSocket, &QAbstractSocket::disconnected, pSocket, [this] { quit(); });
    } else {
        pSocket->connectToHost(QHostAddress(QHostAddress::LocalHost), m_nPort,
                               QIODevice::ReadWrite);
    }

    connect(pSocket, SIGNAL(sgConnected()), this, SIGNAL(sgConnected()));
    connect(pSocket, SIGNAL(disconnected()), this, SIGNAL(sgDisconnected()));
    connect(this, SIGNAL(sgRequest(const QString &)), pSocket, SLOT(slRequest(const QString &)));
    connect(pSocket, SIGNAL(sgResponse(const QString &)), this, SIGNAL(sgResponse(const QString &)));

    pSocket->waitForConnected(ZuProtocol::kTimeoutMs);
    pSocket->sendSyn();
    writePendingLines();

    if (!bDescriptorMode || pSocket->state() != QAbstractSocket::UnconnectedState)
        exec();

    m_pSocket.store(nullptr, std::memory_order_release);
    m_bSocketConnected.store(false, std::memory_order_release);
    pSocket->close();
    delete pSocket;
}

void ZuSocketThread::writePendingLines()
{
    QStringList listPending;
    {
        ZuMutexLocker locker(&m_mutexPending);
        m_bWired = true;
        listPending.swap(m_listPending);
    }
    ZuTcpSocket *pSocket = m_pSocket.load(std::memory_order_acquire);
    for (const QString &strData : qAsConst(listPending))
        pSocket->slRequest(strData);
}
