// SPDX-License-Identifier: MIT
#include "ZuBlockingClient.h"

#include "ZuBlockingHandshake.h"

// A host built against one release keeps working with the next only while
// the public class stays its base and one pointer.
static_assert(sizeof(ZuBlockingClient) == sizeof(QTcpSocket) + sizeof(void *),
              "ZuBlockingClient keeps its state in ZuBlockingClientPrivate");

class ZuBlockingClientPrivate
{
    Q_DECLARE_PUBLIC(ZuBlockingClient)

public:
    explicit ZuBlockingClientPrivate(ZuBlockingClient *q)
        : q_ptr(q)
    {
    }

    ZuBlockingClient *const q_ptr;
};

ZuBlockingClient::ZuBlockingClient(QObject *parent)
    : QTcpSocket(parent)
    , m_pPrivate(new ZuBlockingClientPrivate(this))
{
}

ZuBlockingClient::~ZuBlockingClient() = default;

bool ZuBlockingClient::waitForConnected(int msecs)
{
    if (!QTcpSocket::waitForConnected(msecs))
        return false;
    // The host's own small writes would otherwise wait for delayed acknowledgements.
    setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return zuBlockingHandshake(this, QByteArray::number(peerPort()));
}
