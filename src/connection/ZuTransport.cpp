// SPDX-License-Identifier: MIT
#include "ZuTransport.h"

#include "ZuSocketTransport.h"

#include <QtNetwork/QHostAddress>

template <> void ZuTcpTransport::connectToPeer(quint16 nPort, const QString &)
{
    m_socket.connectToHost(QHostAddress(QHostAddress::LocalHost), nPort, QIODevice::ReadWrite);
}

template <> void ZuLocalTransport::connectToPeer(quint16, const QString &strPath)
{
    m_socket.connectToServer(strPath, QIODevice::ReadWrite);
}

template <> void ZuTcpTransport::setLowDelay()
{
    // Without it the kernel holds a small line until the peer's delayed
    // acknowledgement of the one before, some 40 ms.
    m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

// A local socket does not delay small writes.
template <> void ZuLocalTransport::setLowDelay() { }

template <> QByteArray ZuTcpTransport::traceLabel() const
{
    return QByteArray::number(m_socket.peerPort());
}

// Every connection shares the path, so the descriptor tells them apart.
template <> QByteArray ZuLocalTransport::traceLabel() const
{
    return "local:" + QByteArray::number(qlonglong(m_socket.socketDescriptor()));
}

ZuTransport *ZuTransport::create(Kind kind, QObject *parent)
{
    if (kind == Kind::Local)
        return new ZuLocalTransport(parent);
    return new ZuTcpTransport(parent);
}
