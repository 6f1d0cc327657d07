// SPDX-License-Identifier: MIT
#ifndef ZUSERVERHOOKS_H
#define ZUSERVERHOOKS_H

class ZuSocketServer;
class ZuServerCore;

// The core behind a public server, for the library's own classes
// that need more than the public API (vetting a peer, seeing its handshake).
ZuServerCore *zuServerCoreOf(ZuSocketServer *pServer);

#endif // ZUSERVERHOOKS_H
