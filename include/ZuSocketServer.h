#ifndef ZUSOCKETSERVER_H
#define ZUSOCKETSERVER_H

#include "ZuSocketExport.h"

#include <QtCore/QObject>
#include <QtCore/QString>

class ZuTcpServer;

// Listens on a loopback port and runs every accepted companion connection in a
// worker thread of its own. A client's index is its place in the order of
// acceptance and never changes. Use it from the thread that created it, which
// must run a Qt event loop.
class ZUSOCKET_EXPORT ZuSocketServer : public QObject
{
    Q_OBJECT

public:
    // Not listening until listen; the creating thread becomes the owner thread,
    // from which every operation below is called.
    explicit ZuSocketServer(QObject *parent = nullptr);
    // Stops every client's worker; the companions see their connections close.
    ~ZuSocketServer() override;

    // Listens on 127.0.0.1:nPort (0 picks a free port); false when the port
    // cannot be bound, and errorString() says why.
    bool listen(quint16 nPort);
    // The port listened on, 0 when not listening.
    quint16 serverPort() const;
    // Why the last listen failed.
    QString errorString() const;
    // Sends strData as one line to client nClient; an unknown index, or a text
    // holding a "\n" (which would end the line early), sends nothing.
    void request(int nClient, const QString &strData);
    // Largest frame a companion may declare (default 64 MiB); a larger one stops
    // delivery on its connection. Applies to clients accepted afterwards.
    void setMaxFrameSize(int nBytes);
    // The largest frame length accepted, in bytes.
    int maxFrameSize() const;

signals:
    // The number of connections accepted so far; it only grows.
    void sgClientsChanged(int nClients);
    // One inbound message from client nClient (-1 when the sender is unknown).
    void sgResponse(int nClient, const QString &strData);
    // Client nClient's connection has ended; its index stays reserved.
    void sgClientGone(int nClient);

private:
    ZuTcpServer *m_pServer;
    int m_nMaxFrameSize = 64 * 1024 * 1024;
};

#endif // ZUSOCKETSERVER_H
