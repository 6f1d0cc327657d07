// SPDX-License-Identifier: MIT
#include "ZuLocalName.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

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
// Reads errno as it stands, so it has to run before any other call that could overwrite the
// failure being reported.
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
    // Copies without a length check: claim() has already refused paths that would fill sun_path,
    // and the zeroed structure supplies the terminating null.
    std::memcpy(address.sun_path, baPath.constData(), size_t(baPath.size()));
    const int nSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (nSocket < 0)
        return true; // cannot tell, so the file is left alone
    int nResult;
    do {
        nResult = ::connect(nSocket, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    } while (nResult < 0 && errno == EINTR);
    // A full backlog gives EAGAIN on a non-blocking Unix socket, which still proves a server is
    // there, whereas a refused connection counts as stale. errno is read before close() can change
    // it.
    const bool bLive = nResult == 0 || errno == EAGAIN || errno == EINPROGRESS;
    ::close(nSocket);
    return bLive;
}
#endif

} // namespace

namespace ZuLocalName {

QString path(const QString &strName)
{
    if (strName.isEmpty())
        return QString();
    if (strName.contains(QLatin1Char('/')))
        return QFileInfo(strName).absoluteFilePath();
    const QString strRuntime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QString strFolder = strRuntime.isEmpty() ? QDir::tempPath() : strRuntime;
    // cleanPath drops a trailing slash, so "/run/user/1000/" and "demo" give
    // "/run/user/1000/demo".
    return QDir::cleanPath(strFolder) + QLatin1Char('/') + strName;
}

// The checks run from harmless to destructive, and unlink is reached only once all of them have
// passed. strError is written only when the result is Refused.
Claim claim(const QString &strPath, QString &strError)
{
#if defined(Q_OS_UNIX)
    const QByteArray baPath = QFile::encodeName(strPath);
    // The terminating null needs a byte too: with Linux's 108-byte sun_path, a path of 107 bytes
    // passes and one of 108 is refused.
    if (size_t(baPath.size()) >= sizeof(sockaddr_un::sun_path)) {
        strError = QStringLiteral("Cannot listen on %1: the path is longer than a local "
                                  "socket's %2 bytes")
                           .arg(strPath)
                           .arg(sizeof(sockaddr_un::sun_path) - 1);
        return Claim::Refused;
    }
    struct stat info {
    };
    // lstat judges a symbolic link itself, so a link to a socket is refused below as not being a
    // socket. ENOENT also covers a missing parent folder, so Free does not promise that the folder
    // exists.
    if (::lstat(baPath.constData(), &info) != 0) {
        if (errno == ENOENT)
            return Claim::Free;
        strError = QStringLiteral("Cannot listen on %1: %2").arg(strPath, systemError());
        return Claim::Refused;
    }
    if (info.st_uid != ::geteuid()) {
        strError = QStringLiteral("Cannot listen on %1: it belongs to user %2, not to user %3")
                           .arg(strPath)
                           .arg(uint(info.st_uid))
                           .arg(uint(::geteuid()));
        return Claim::Refused;
    }
    if (!S_ISSOCK(info.st_mode)) {
        strError = QStringLiteral("Cannot listen on %1: a file that is not a socket is there")
                           .arg(strPath);
        return Claim::Refused;
    }
    if (isListenedOn(baPath)) {
        strError = QStringLiteral("Cannot listen on %1: another server listens there").arg(strPath);
        return Claim::Refused;
    }
    // If the file vanished since lstat, the path is clear all the same, and the result is still
    // StaleRemoved.
    if (::unlink(baPath.constData()) != 0 && errno != ENOENT) {
        strError =
                QStringLiteral("Cannot remove the stale socket %1: %2").arg(strPath, systemError());
        return Claim::Refused;
    }
    return Claim::StaleRemoved;
#else
    Q_UNUSED(strPath);
    Q_UNUSED(strError);
    return Claim::Free;
#endif
}

} // namespace ZuLocalName
