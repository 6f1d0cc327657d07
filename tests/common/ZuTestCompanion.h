// SPDX-License-Identifier: MIT
#ifndef ZUTESTCOMPANION_H
#define ZUTESTCOMPANION_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QThread>

#include "ZuTestTransport.h"

#include <functional>

class ZuCompanionPeer;

// Plays the companion's side over real loopback sockets, in a thread of its
// own so that it answers while the test thread blocks. It records every byte
// it receives per connection and writes whatever the test tells it to.
// All methods are called from the test thread.
class ZuTestCompanion : public QObject
{
    Q_OBJECT

public:
    // Returns the bytes to write back for one received line (without "\n"),
    // called in the companion's thread; an empty result writes nothing.
    using Responder = std::function<QByteArray(int nConnection, const QByteArray &baLine)>;

    explicit ZuTestCompanion(QObject *parent = nullptr);
    ~ZuTestCompanion() override;

    // Listens on 127.0.0.1; returns the port (a free one when nPort is 0), 0 on failure.
    quint16 listen(quint16 nPort = 0);
    // Opens one more connection to 127.0.0.1:nPort; returns its index or -1.
    int connectTo(quint16 nPort);
    // Listens on the local socket at strPath, a full path; false on failure.
    bool listenLocal(const QString &strPath);
    // Opens one more connection to the local socket at strPath; its index or -1.
    int connectToLocal(const QString &strPath);
    // Listens on the transport the test runs on (ZuTestTransport): a free
    // port, or a fresh local socket; invalid on failure.
    ZuTestEndpoint listenEndpoint();
    // Opens one more connection to endpoint; its index or -1.
    int connectTo(const ZuTestEndpoint &endpoint);

    // Connections are numbered 0, 1, … in the order they were accepted or opened.
    int connectionCount() const;
    bool isOpen(int nConnection = 0) const;
    QByteArray received(int nConnection = 0) const;
    // The complete lines received, without their "\n".
    QList<QByteArray> lines(int nConnection = 0) const;
    // Bytes this side has handed to the connection so far, so that a test can
    // start a quiet period only once everything it sent is on its way.
    qint64 written(int nConnection = 0) const;

    void send(const QByteArray &baData, int nConnection = 0);
    // Writes piece k after k * nDelayMs, so that each piece arrives in a read of its own.
    void sendPieces(const QList<QByteArray> &listPieces, int nDelayMs = 100, int nConnection = 0);
    void close(int nConnection = 0);

    // Answer every "SYN" line at once with the handshake frame.
    void setAnswerSyn(bool bAnswer);
    void setResponder(Responder responder);

    static QByteArray frame(const QByteArray &baPayload);
    static QByteArray frame(const QString &strPayload);
    static QByteArray handshakeFrame();

private:
    friend class ZuCompanionPeer;

    struct Connection {
        QByteArray baReceived;
        qint64 nWritten = 0;
        bool bOpen = true;
    };

    QThread m_thread;
    ZuCompanionPeer *m_pPeer = nullptr;

    mutable QMutex m_mutex; // guards everything below; shared with the peer's thread
    QList<Connection> m_listConnections;
    bool m_bAnswerSyn = false;
    Responder m_responder;
};

#endif // ZUTESTCOMPANION_H
