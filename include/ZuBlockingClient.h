#ifndef ZUBLOCKINGCLIENT_H
#define ZUBLOCKINGCLIENT_H

#include "ZuSocketExport.h"

#include <QtNetwork/QTcpSocket>

// A plain TCP socket for hosts that work synchronously: its wait for the
// connection also carries out the opening handshake, after which every byte
// on the connection is the host's to read and write.
class ZUSOCKET_EXPORT ZuBlockingClient : public QTcpSocket
{
    Q_OBJECT

public:
    // An unconnected socket; use it from one thread, like any blocking socket.
    explicit ZuBlockingClient(QObject *parent = nullptr);
    ~ZuBlockingClient() override;

    // Waits up to msecs for the TCP connection only, then carries out the
    // handshake, each of whose waits has its own 30000 ms bound; true once
    // "ACK" has been written. After false the caller may abort() the socket.
    bool waitForConnected(int msecs = 30000) override;

private:
    bool handshake();
    void writeLine(const char *pText);
};

#endif // ZUBLOCKINGCLIENT_H
