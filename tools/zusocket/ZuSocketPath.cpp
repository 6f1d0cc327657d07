// SPDX-License-Identifier: MIT
#include "ZuSocketPath.h"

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

#if defined(Q_OS_UNIX)
QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// A connection attempt that is not refused means a server is there; it never
// waits, as the socket does not block.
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

namespace ZuSocketPath {

bool claim(const QString &strPath, QString &strError)
{
#if defined(Q_OS_UNIX)
    const QByteArray baPath = QFile::encodeName(strPath);
    if (size_t(baPath.size()) >= sizeof(sockaddr_un::sun_path)) {
        strError = QStringLiteral("cannot listen on %1: the path is longer than a local "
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
        strError = QStringLiteral("cannot listen on %1: %2").arg(strPath, systemError());
        return false;
    }
    // Another user's file may be a trap laid for the tool's peers.
    if (info.st_uid != ::geteuid()) {
        strError = QStringLiteral("cannot listen on %1: it belongs to user %2, not to user %3")
                           .arg(strPath)
                           .arg(uint(info.st_uid))
                           .arg(uint(::geteuid()));
        return false;
    }
    if (!S_ISSOCK(info.st_mode)) {
        strError = QStringLiteral("cannot listen on %1: a file that is not a socket is there")
                           .arg(strPath);
        return false;
    }
    if (isListenedOn(baPath)) {
        strError = QStringLiteral("cannot listen on %1: another server listens there").arg(strPath);
        return false;
    }
    if (::unlink(baPath.constData()) != 0 && errno != ENOENT) {
        strError =
                QStringLiteral("cannot remove the stale socket %1: %2").arg(strPath, systemError());
        return false;
    }
    return true;
#else
    Q_UNUSED(strPath);
    Q_UNUSED(strError);
    return true;
#endif
}

} // namespace ZuSocketPath
