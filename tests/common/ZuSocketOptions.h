// SPDX-License-Identifier: MIT
#ifndef ZUSOCKETOPTIONS_H
#define ZUSOCKETOPTIONS_H

#include <QtCore/QDir>
#include <QtCore/QList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

// Looks at this process's own TCP sockets through their descriptors, so that a
// test can see options the library set on sockets it never hands out.
namespace ZuSocketOptions {

struct TcpSocket {
    int nDescriptor;
    quint16 nLocalPort;
    quint16 nPeerPort; // 0 for a listening socket
    bool bNoDelay;
};

inline QList<TcpSocket> tcpSockets()
{
    QList<TcpSocket> listSockets;
    const QStringList listFds =
            QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
    for (const QString &strFd : listFds) {
        bool bOk = false;
        const int nFd = strFd.toInt(&bOk);
        if (!bOk)
            continue;
        sockaddr_in local{};
        socklen_t nSize = sizeof local;
        if (getsockname(nFd, reinterpret_cast<sockaddr *>(&local), &nSize) != 0
            || local.sin_family != AF_INET)
            continue;
        int nType = 0;
        socklen_t nTypeSize = sizeof nType;
        if (getsockopt(nFd, SOL_SOCKET, SO_TYPE, &nType, &nTypeSize) != 0 || nType != SOCK_STREAM)
            continue;
        sockaddr_in peer{};
        nSize = sizeof peer;
        const bool bConnected = getpeername(nFd, reinterpret_cast<sockaddr *>(&peer), &nSize) == 0;
        int nNoDelay = 0;
        socklen_t nOptSize = sizeof nNoDelay;
        getsockopt(nFd, IPPROTO_TCP, TCP_NODELAY, &nNoDelay, &nOptSize);
        listSockets.append(TcpSocket{nFd, ntohs(local.sin_port),
                                     bConnected ? ntohs(peer.sin_port) : quint16(0),
                                     nNoDelay != 0});
    }
    return listSockets;
}

// The connected sockets of this process whose peer listens on nPeerPort.
inline QList<TcpSocket> socketsTo(quint16 nPeerPort)
{
    QList<TcpSocket> listResult;
    for (const TcpSocket &socket : tcpSockets()) {
        if (socket.nPeerPort == nPeerPort)
            listResult.append(socket);
    }
    return listResult;
}

// The connected sockets of this process that were accepted on nLocalPort.
inline QList<TcpSocket> socketsAcceptedOn(quint16 nLocalPort)
{
    QList<TcpSocket> listResult;
    for (const TcpSocket &socket : tcpSockets()) {
        if (socket.nLocalPort == nLocalPort && socket.nPeerPort != 0)
            listResult.append(socket);
    }
    return listResult;
}

} // namespace ZuSocketOptions

#endif // ZUSOCKETOPTIONS_H
