// SPDX-License-Identifier: MIT
#include "ZuLocalListener.h"

#include "ZuListenBacklog.h"
#include "ZuLocalName.h"
#include "ZuLog.h"

#include <QtCore/QFile>

#if defined(Q_OS_UNIX)
#  include <cerrno>
#  include <cstring>
#  include <sys/socket.h>
#  include <sys/stat.h>
#  include <sys/un.h>
#  include <unistd.h>
#endif

namespace {

constexpr char kLogTag[] = "ZUSOCKET";
constexpr int kLogNotable = 1;

#if defined(Q_OS_UNIX)
QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Whether a server accepts connections at baPath: a connection attempt that
// is not refused says so. Never blocks, as the attempt does not wait.
bool isListenedOn(const QByteArray &baPath)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, baPath.constData(), size_t(baPath.size()));
    const int nSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (nSocket < 0)
        return true; // cannot tell, so the file is left alone
    int nResult;
    do {
        nResult = ::connect(nSocket, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    } while (nResult < 0 && errno == EINTR);
    const bool bLive = nResult == 0 || errno == EAGAIN || errno == EINPROGRESS;
    ::close(nSocket);
    return bLive;
}
#endif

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
#if defined(Q_OS_UNIX)
    const QByteArray baPath = QFile::encodeName(strPath);
    if (size_t(baPath.size()) >= sizeof(sockaddr_un::sun_path)) {
        m_strError = QStringLiteral("Cannot listen on %1: the path is longer than a local "
                                    "socket's %2 bytes")
                             .arg(strPath)
                             .arg(sizeof(sockaddr_un::sun_path) - 1);
        return false;
    }
    struct stat info {
    };
    if (::lstat(baPath.constData(), &info) != 0) {
        if (errno == ENOENT)
            return true;
        m_strError = QStringLiteral("Cannot listen on %1: %2").arg(strPath, systemError());
        return false;
    }
    // Another user's file may be a trap laid for this host's companions.
    if (info.st_uid != ::geteuid()) {
        m_strError = QStringLiteral("Cannot listen on %1: it belongs to user %2, not to user %3")
                             .arg(strPath)
                             .arg(uint(info.st_uid))
                             .arg(uint(::geteuid()));
        return false;
    }
    if (!S_ISSOCK(info.st_mode)) {
        m_strError = QStringLiteral("Cannot listen on %1: a file that is not a socket is there")
                             .arg(strPath);
        return false;
    }
    if (isListenedOn(baPath)) {
        m_strError =
                QStringLiteral("Cannot listen on %1: another server listens there").arg(strPath);
        return false;
    }
    // Left by a host of this user that ended without closing it.
    if (::unlink(baPath.constData()) != 0 && errno != ENOENT) {
        m_strError =
                QStringLiteral("Cannot remove the stale socket %1: %2").arg(strPath, systemError());
        return false;
    }
    Log(kLogTag, kLogNotable, "Stale local socket %s removed", baPath.constData());
    return true;
#else
    Q_UNUSED(strPath);
    return true;
#endif
}

void ZuLocalListener::incomingConnection(quintptr nDescriptor)
{
    m_adopt(qintptr(nDescriptor));
}
