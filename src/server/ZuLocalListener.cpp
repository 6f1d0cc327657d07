// SPDX-License-Identifier: MIT
#include "ZuLocalListener.h"

#include "ZuListenBacklog.h"
#include "platform/ZuLocalName.h"
#include "platform/ZuLog.h"

#include "ZuSocketServer.h"

#include <QtCore/QFile>

#if defined(Q_OS_UNIX)
#  include <sys/socket.h>
#endif

namespace {

constexpr char kLogTag[] = "ZUSOCKET";
constexpr int kLogNotable = 1;

} // namespace

ZuLocalListener::ZuLocalListener(Adopt adopt, QObject *parent)
    : QLocalServer(parent)
    , m_adopt(std::move(adopt))
{
    // Only the user who runs the host may connect: the socket file is created
    // with mode 0700.
    setSocketOptions(QLocalServer::UserAccessOption);
}

bool ZuLocalListener::open(const QString &strName)
{
    m_strError.clear();
    if (isListening()) {
        m_strError = QStringLiteral("Already listening on %1").arg(fullServerName());
        return false;
    }
    const QString strPath = ZuLocalName::path(strName);
    if (strPath.isEmpty()) {
        m_strError = QStringLiteral("A local socket needs a name");
        return false;
    }
    if (!clearPath(strPath))
        return false;
#if QT_VERSION >= QT_VERSION_CHECK(6, 3, 0)
    setListenBacklogSize(zuLongestListenBacklog());
#endif
    if (!listen(strPath)) {
        m_strError = QStringLiteral("Cannot listen on %1: %2").arg(strPath, errorString());
        return false;
    }
#if QT_VERSION < QT_VERSION_CHECK(6, 3, 0) && defined(Q_OS_UNIX)
    // Listening again only lengthens the accept queue Qt chose.
    ::listen(int(socketDescriptor()), zuLongestListenBacklog());
#endif
    m_strName = strName;
    return true;
}

bool ZuLocalListener::clearPath(const QString &strPath)
{
    switch (ZuLocalName::claim(strPath, m_strError)) {
    case ZuLocalName::Claim::Refused:
        return false;
    case ZuLocalName::Claim::StaleRemoved:
        // Left by a host of this user that ended without closing it.
        Log(kLogTag, kLogNotable, "Stale local socket %s removed",
            QFile::encodeName(strPath).constData());
        break;
    case ZuLocalName::Claim::Free:
        break;
    }
    return true;
}

// Beside the listener whose rule it is, so that both read the same.
bool ZuSocketServer::claimLocalSocket(const QString &strName, QString *pError)
{
    const QString strPath = ZuLocalName::path(strName);
    QString strError = QStringLiteral("A local socket needs a name");
    if (!strPath.isEmpty() && ZuLocalName::claim(strPath, strError) != ZuLocalName::Claim::Refused)
        return true;
    if (pError)
        *pError = strError;
    return false;
}

void ZuLocalListener::incomingConnection(quintptr nDescriptor)
{
    m_adopt(qintptr(nDescriptor));
}
