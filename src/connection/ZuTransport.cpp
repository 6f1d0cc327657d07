// SPDX-License-Identifier: MIT
#include "ZuTransport.h"

#include "ZuLocalTransport.h"
#include "ZuTcpTransport.h"

// Picks the socket class behind the common interface; a non-null parent owns the result.
ZuTransport *ZuTransport::create(Kind kind, QObject *parent)
{
    if (kind == Kind::Local)
        return new ZuLocalTransport(parent);
    return new ZuTcpTransport(parent);
}
