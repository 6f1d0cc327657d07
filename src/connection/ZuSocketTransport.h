// SPDX-License-Identifier: MIT
#ifndef ZUSOCKETTRANSPORT_H
#define ZUSOCKETTRANSPORT_H

#include "ZuTransport.h"

#include <QtNetwork/QLocalSocket>
#include <QtNetwork/QTcpSocket>

#include <utility>

// A transport on one Qt socket class, QTcpSocket (to 127.0.0.1) or
// QLocalSocket: both name their states, signals and descriptor calls alike,
// so only connecting, the small-write option and the trace label differ.
template <typename Socket> class ZuSocketTransport : public ZuTransport
{
public:
    explicit ZuSocketTransport(QObject *parent = nullptr)
        : ZuTransport(parent)
    {
        using State = decltype(std::declval<Socket>().state());
        connect(&m_socket, &Socket::connected, this, &ZuTransport::sgConnected);
        connect(&m_socket, &Socket::disconnected, this, &ZuTransport::sgDisconnected);
        connect(&m_socket, &Socket::errorOccurred, this, &ZuTransport::sgError);
        connect(&m_socket, &Socket::stateChanged, this,
                [this](State state) { Q_EMIT sgStateChanged(state == Socket::ConnectedState); });
    }
    ~ZuSocketTransport() override
    {
        // The socket may still emit as it goes, when this part of the object is gone.
        QObject::disconnect(&m_socket, nullptr, this, nullptr);
    }

    QIODevice *device() override { return &m_socket; }
    bool isConnected() const override { return m_socket.state() == Socket::ConnectedState; }
    bool isUnconnected() const override { return m_socket.state() == Socket::UnconnectedState; }
    qintptr descriptor() const override { return m_socket.socketDescriptor(); }
    // TCP connects to 127.0.0.1:nPort, a local socket to strPath, a full path.
    void connectToPeer(quint16 nPort, const QString &strPath) override;
    bool adopt(qintptr nDescriptor) override
    {
        return m_socket.setSocketDescriptor(nDescriptor, Socket::ConnectedState,
                                            QIODevice::ReadWrite);
    }
    void abort() override { m_socket.abort(); }
    void close() override { m_socket.close(); }
    void flush() override { m_socket.flush(); }
    void setReadBufferSize(qint64 nBytes) override { m_socket.setReadBufferSize(nBytes); }
    void setLowDelay() override;
    QString errorString() const override { return m_socket.errorString(); }
    QByteArray traceLabel() const override;

private:
    Socket m_socket;
};

using ZuTcpTransport = ZuSocketTransport<QTcpSocket>;
using ZuLocalTransport = ZuSocketTransport<QLocalSocket>;

// Defined in ZuTransport.cpp.
template <> void ZuTcpTransport::connectToPeer(quint16 nPort, const QString &strPath);
template <> void ZuLocalTransport::connectToPeer(quint16 nPort, const QString &strPath);
template <> void ZuTcpTransport::setLowDelay();
template <> void ZuLocalTransport::setLowDelay();
template <> QByteArray ZuTcpTransport::traceLabel() const;
template <> QByteArray ZuLocalTransport::traceLabel() const;

#endif // ZUSOCKETTRANSPORT_H
