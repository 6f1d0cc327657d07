// SPDX-License-Identifier: MIT
#include "ZuBlockingLocalClient.h"

#include "ZuBlockingHandshake.h"
#include "ZuLocalName.h"

// A host built against one release keeps working with the next only while
// the public class stays its base and one pointer.
static_assert(sizeof(ZuBlockingLocalClient) == sizeof(QLocalSocket) + sizeof(void *),
              "ZuBlockingLocalClient keeps its state in ZuBlockingLocalClientPrivate");

class ZuBlockingLocalClientPrivate
{
};

ZuBlockingLocalClient::ZuBlockingLocalClient(QObject *parent)
    : QLocalSocket(parent)
    , m_pPrivate(new ZuBlockingLocalClientPrivate)
{
}

ZuBlockingLocalClient::~ZuBlockingLocalClient() = default;

void ZuBlockingLocalClient::connectToServer(const QString &strName, QIODevice::OpenMode openMode)
{
    QLocalSocket::connectToServer(ZuLocalName::path(strName), openMode);
}

bool ZuBlockingLocalClient::waitForConnected(int msecs)
{
    if (!QLocalSocket::waitForConnected(msecs))
        return false;
    return zuBlockingHandshake(this, "local:" + QByteArray::number(qlonglong(socketDescriptor())));
}
