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
    explicit ZuSocketServer(QObject *parent = nullptr);
    // Stops every client's worker; the companions see their connections close.
    ~ZuSocketServer() override;

    // Listens on 127.0.0.1:nPort; false when the port cannot be bound.
    bool listen(quint16 nPort);
    // Sends strData as one line to client nClient; an unknown index does nothing.
    void request(int nClient, const QString &strData);

signals:
    // The number of connections accepted so far; it only grows.
    void sgClientsChanged(int nClients);
    // One inbound message from client nClient (-1 when the sender is unknown).
    void sgResponse(int nClient, const QString &strData);

private:
    ZuTcpServer *m_pServer;
};

#endif // ZUSOCKETSERVER_H
