// SPDX-License-Identifier: MIT
#ifndef ZULOCALTRANSPORT_H
#define ZULOCALTRANSPORT_H

#include "ZuTransport.h"

#include <QtNetwork/QLocalSocket>

// A connection's bytes on a local (Unix-domain) stream socket.
class ZuLocalTransport : public ZuTransport
{
    Q_OBJECT

public:
    explicit ZuLocalTransport(QObject *parent = nullptr);
    ~ZuLocalTransport() override;

    QIODevice *device() override { return &m_socket; }
    bool isConnected() const override;
    bool isUnconnected() const override;
    qintptr descriptor() const override { return m_socket.socketDescriptor(); }
    // Connects to strPath, a full path (see ZuLocalName).
    void connectToPeer(quint16 nPort, const QString &strPath) override;
    bool adopt(qintptr nDescriptor) override;
    void abort() override { m_socket.abort(); }
    void close() override { m_socket.close(); }
    void flush() override { m_socket.flush(); }
    void setReadBufferSize(qint64 nBytes) override { m_socket.setReadBufferSize(nBytes); }
    // A local socket does not delay small writes.
    void setLowDelay() override { }
    QString errorString() const override { return m_socket.errorString(); }
    QByteArray traceLabel() const override;

private:
    QLocalSocket m_socket;
};

#endif // ZULOCALTRANSPORT_H
