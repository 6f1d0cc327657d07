// SPDX-License-Identifier: MIT
#ifndef ZUECHOCONNECTION_H
#define ZUECHOCONNECTION_H

#include <QtCore/QByteArray>
#include <QtCore/QObject>

class QTcpSocket;

// The companion's side of one connection, on a plain Qt socket: it cuts the
// library's lines out of the stream however they arrive, answers "SYN" with
// the handshake frame and each request "IIII#TEXT" with a frame holding
// "IIII#" and {"echo":TEXT}, or TEXT itself when TEXT begins with "raw:".
// A line without that envelope (a server's plain line) is answered the same
// way, without an id. Lives in the thread of its socket.
class ZuEchoConnection : public QObject
{
    Q_OBJECT

public:
    // Takes ownership of pSocket, which is connected or connecting.
    ZuEchoConnection(QTcpSocket *pSocket, int nConnection, bool bVerbose,
                     QObject *parent = nullptr);
    ~ZuEchoConnection() override;

    // The whole frame for payload baPayload: its length counts the header too.
    static QByteArray frame(const QByteArray &baPayload);
    // The answer payload for one received line; empty for "ACK", which gets none.
    static QByteArray answer(const QByteArray &baLine);

Q_SIGNALS:
    void sgClosed(int nConnection);

private Q_SLOTS:
    void slReadyRead();

private:
    QTcpSocket *m_pSocket;
    const int m_nConnection;
    const bool m_bVerbose;
    QByteArray m_baBuffer;
};

#endif // ZUECHOCONNECTION_H
