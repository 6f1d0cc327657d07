// SPDX-License-Identifier: MIT
#ifndef ZUECHOCONNECTION_H
#define ZUECHOCONNECTION_H

#include <QtCore/QByteArray>
#include <QtCore/QObject>

class QIODevice;
class QTimer;

// The companion's side of one connection, on a plain Qt socket: it cuts the
// library's lines out of the stream (TCP or local) however they arrive and answers "SYN"
// with the handshake frame. In the request role (it listened) each request
// "IIII#TEXT" gets a frame holding "IIII#" and {"echo":TEXT}, or TEXT itself
// when TEXT begins with "raw:"; in the server role (it connected) each line
// gets a frame of the same text. A line longer than kMaxLine is dropped
// unanswered, and the connection goes on. A connection that has sent no whole
// line nIdleTimeoutMs after it was made is closed (0: never), so that peers
// which connect and say nothing do not pile up. Lives in the thread of its socket.
class ZuEchoConnection : public QObject
{
    Q_OBJECT

public:
    enum Role { RequestRole, ServerRole };
    // The longest line buffered, like the Python companion's.
    static constexpr int kMaxLine = 64 * 1024 * 1024;

    // Takes ownership of pSocket, which is connected or connecting.
    ZuEchoConnection(QIODevice *pSocket, int nConnection, Role role, bool bVerbose,
                     int nIdleTimeoutMs, QObject *parent = nullptr);
    ~ZuEchoConnection() override;

    // The whole frame for payload baPayload: its length counts the header too.
    static QByteArray frame(const QByteArray &baPayload);
    // The answer payload for one received line; null for "ACK" and, in the
    // request role, for a line without the "IIII#" envelope: they get none.
    static QByteArray answer(const QByteArray &baLine, Role role);

Q_SIGNALS:
    void sgClosed(int nConnection);

private Q_SLOTS:
    void slReadyRead();

private:
    void dropped();
    void close();

    QIODevice *m_pSocket;
    const int m_nConnection;
    const Role m_role;
    const bool m_bVerbose;
    QByteArray m_baBuffer;
    bool m_bSkipping = false;            // dropping the rest of an over-long line
    QTimer *m_pFirstLineTimer = nullptr; // running until the first whole line
    bool m_bClosed = false;
};

#endif // ZUECHOCONNECTION_H
