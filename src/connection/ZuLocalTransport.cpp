// SPDX-License-Identifier: MIT
#include "ZuLocalTransport.h"

// Carries a connection's bytes over a QLocalSocket, passing the socket's signals on as the
// ZuTransport ones. The socket is opened by connectToPeer() or handed over through adopt(), and
// the state queries read it directly.
ZuLocalTransport::ZuLocalTransport(QObject *parent)
    : ZuTransport(parent)
{
    connect(&m_socket, &QLocalSocket::connected, this, &ZuTransport::sgConnected);
    connect(&m_socket, &QLocalSocket::disconnected, this, &ZuTransport::sgDisconnected);
    connect(&m_socket, &QLocalSocket::errorOccurred, this, &ZuTransport::sgError);
    connect(&m_socket, &QLocalSocket::stateChanged, this,
            [this](QLocalSocket::LocalSocketState state) {
                // Connecting and closing count as not connected too, so this yields true for
                // ConnectedState alone.
                Q_EMIT sgStateChanged(state == QLocalSocket::ConnectedState);
            });
}

ZuLocalTransport::~ZuLocalTransport()
{
    // ~QLocalSocket may still emit, when this part of the object is gone.
    disconnect(&m_socket, nullptr, this, nullptr);
}

bool ZuLocalTransport::isConnected() const
{
    return m_socket.state() == QLocalSocket::ConnectedState;
}

bool ZuLocalTransport::isUnconnected() const
{
    // Not the opposite of isConnected(): while the socket is connecting or closing, both return
    // false.
    return m_socket.state() == QLocalSocket::UnconnectedState;
}

void ZuLocalTransport::connectToPeer(quint16 nPort, const QString &strPath)
{
    Q_UNUSED(nPort);
    m_socket.connectToServer(strPath, QIODevice::ReadWrite);
}

bool ZuLocalTransport::adopt(qintptr nDescriptor)
{
    return m_socket.setSocketDescriptor(nDescriptor, QLocalSocket::ConnectedState,
                                        QIODevice::ReadWrite);
}

// Descriptor 12 gives "local:12"; a socket without a descriptor gives "local:-1".
QByteArray ZuLocalTransport::traceLabel() const
{
    // Every connection shares the path, so the descriptor tells them apart.
    return "local:" + QByteArray::number(qlonglong(m_socket.socketDescriptor()));
}
