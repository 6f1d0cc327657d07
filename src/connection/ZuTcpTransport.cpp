// SPDX-License-Identifier: MIT
#include "ZuTcpTransport.h"

#include <QtNetwork/QHostAddress>

ZuTcpTransport::ZuTcpTransport(QObject *parent)
    : ZuTransport(parent)
{
    connect(&m_socket, &QAbstractSocket::connected, this, &ZuTransport::sgConnected);
    connect(&m_socket, &QAbstractSocket::disconnected, this, &ZuTransport::sgDisconnected);
    connect(&m_socket, &QAbstractSocket::errorOccurred, this, &ZuTransport::sgError);
    connect(&m_socket, &QAbstractSocket::stateChanged, this,
            [this](QAbstractSocket::SocketState state) {
                Q_EMIT sgStateChanged(state == QAbstractSocket::ConnectedState);
            });
}

ZuTcpTransport::~ZuTcpTransport()
{
    // ~QAbstractSocket may still emit, when this part of the object is gone.
    disconnect(&m_socket, nullptr, this, nullptr);
}

bool ZuTcpTransport::isConnected() const
{
    return m_socket.state() == QAbstractSocket::ConnectedState;
}

bool ZuTcpTransport::isUnconnected() const
{
    return m_socket.state() == QAbstractSocket::UnconnectedState;
}

void ZuTcpTransport::connectToPeer(quint16 nPort, const QString &strPath)
{
    Q_UNUSED(strPath);
    m_socket.connectToHost(QHostAddress(QHostAddress::LocalHost), nPort, QIODevice::ReadWrite);
}

bool ZuTcpTransport::adopt(qintptr nDescriptor)
{
    return m_socket.setSocketDescriptor(nDescriptor, QAbstractSocket::ConnectedState,
                                        QIODevice::ReadWrite);
}

void ZuTcpTransport::setLowDelay()
{
    // Without it the kernel holds a small line until the peer's delayed
    // acknowledgement of the one before, some 40 ms.
    m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

QByteArray ZuTcpTransport::traceLabel() const
{
    return QByteArray::number(m_socket.peerPort());
}
