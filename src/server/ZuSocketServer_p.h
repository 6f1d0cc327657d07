// SPDX-License-Identifier: MIT
#ifndef ZUSOCKETSERVER_P_H
#define ZUSOCKETSERVER_P_H

//
//  Not part of the public API: the library's own classes reach the server
//  through this header, and it may change from one release to the next.
//

#include "ZuSocketServer.h"

class ZuServerCore;

class ZuSocketServerPrivate
{
public:
    explicit ZuSocketServerPrivate(ZuServerCore *pServer)
        : m_pServer(pServer)
    {
    }

    // A child of the public object: ~QObject deletes it once the public
    // object's connections are gone, so its last signals reach no host.
    ZuServerCore *const m_pServer;
    int m_nMaxFrameSize = 64 * 1024 * 1024;

    static ZuSocketServerPrivate *get(ZuSocketServer *pServer) { return pServer->d_func(); }
    // The core behind a public server, for the library's own classes that
    // need more than the public API (vetting a peer, seeing its handshake).
    static ZuServerCore *core(ZuSocketServer *pServer) { return get(pServer)->m_pServer; }
};

#endif // ZUSOCKETSERVER_P_H
