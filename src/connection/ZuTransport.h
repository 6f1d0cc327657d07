// SPDX-License-Identifier: MIT
#ifndef ZUTRANSPORT_H
#define ZUTRANSPORT_H

#include <QtCore/QByteArray>
#include <QtCore/QIODevice>
#include <QtCore/QObject>
#include <QtCore/QString>

// The stream a connection's bytes travel on: a loopback TCP socket or a local
// (Unix-domain) socket. It only carries bytes and says how its state changes;
// the protocol on top of it is ZuConnection's. Lives in its worker's thread.
class ZuTransport : public QObject
{
    Q_OBJECT

public:
    enum class Kind { Tcp, Local };

    // A transport of the kind asked for, not connected yet.
    static ZuTransport *create(Kind kind, QObject *parent = nullptr);

    using QObject::QObject;

    // The socket as a byte stream: read, write, bytesToWrite.
    virtual QIODevice *device() = 0;
    virtual bool isConnected() const = 0;
    virtual bool isUnconnected() const = 0;
    // The socket's own descriptor, -1 when there is none.
    virtual qintptr descriptor() const = 0;
    // Client mode: starts connecting; the outcome comes as sgConnected or sgError.
    virtual void connectToPeer(quint16 nPort, const QString &strPath) = 0;
    // Descriptor mode: takes over an accepted connection.
    virtual bool adopt(qintptr nDescriptor) = 0;
    virtual void abort() = 0;
    virtual void close() = 0;
    // Hands what is buffered to the kernel as far as it takes it, without waiting.
    virtual void flush() = 0;
    virtual void setReadBufferSize(qint64 nBytes) = 0;
    // Small lines go out at once instead of waiting for the peer's acknowledgement.
    virtual void setLowDelay() = 0;
    virtual QString errorString() const = 0;
    // Names the peer in the wire trace: the TCP peer's port, or "local".
    virtual QByteArray traceLabel() const = 0;

Q_SIGNALS:
    void sgConnected();
    void sgDisconnected();
    void sgStateChanged(bool bConnected);
    void sgError();
};

#endif // ZUTRANSPORT_H
