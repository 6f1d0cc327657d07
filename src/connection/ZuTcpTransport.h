// SPDX-License-Identifier: MIT
#ifndef ZUTCPTRANSPORT_H
#define ZUTCPTRANSPORT_H

#include "ZuTransport.h"

#include <QtNetwork/QTcpSocket>

// A connection's bytes on a socket to 127.0.0.1.
class ZuTcpTransport : public ZuTransport
{
    Q_OBJECT

public:
    explicit ZuTcpTransport(QObject *parent = nullptr);
    // Cuts m_socket's signals itself, since that member is destroyed only after the destructor
    // body has run.
    ~ZuTcpTransport() override;

    // Points at a member, so it stays owned by this transport and must not be deleted.
    QIODevice *device() override { return &m_socket; }
    bool isConnected() const override;
    bool isUnconnected() const override;
    qintptr descriptor() const override { return m_socket.socketDescriptor(); }
    void connectToPeer(quint16 nPort, const QString &strPath) override;
    bool adopt(qintptr nDescriptor) override;
    // Discards bytes still unsent, whereas close() lets Qt write out its buffer before
    // disconnecting.
    void abort() override { m_socket.abort(); }
    void close() override { m_socket.close(); }
    void flush() override { m_socket.flush(); }
    void setReadBufferSize(qint64 nBytes) override { m_socket.setReadBufferSize(nBytes); }
    // Takes effect only once the socket is open: Qt ignores the option before that.
    void setLowDelay() override;
    QString errorString() const override { return m_socket.errorString(); }
    QByteArray traceLabel() const override;

private:
    QTcpSocket m_socket;
};

#endif // ZUTCPTRANSPORT_H
