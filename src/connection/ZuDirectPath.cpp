// SPDX-License-Identifier: MIT
#include "ZuDirectPath.h"

#include "ZuWireTrace.h"
#include "platform/ZuMutexLocker.h"

#include <QtCore/qglobal.h>

#if defined(Q_OS_UNIX)
#  include <cerrno>
#  include <sys/socket.h>
#  include <unistd.h>
#endif

// On Unix, sends lines straight from the calling thread through a duplicate of the socket's
// descriptor; -1 means closed. A complete send keeps the path open, while a short or failed one
// closes it and hands back the unsent bytes.
ZuDirectPath::~ZuDirectPath()
{
    ZuMutexLocker locker(&m_mutex);
    closeLocked();
}

bool ZuDirectPath::writeLocked(const QByteArray &baLine, QByteArray *pRest)
{
#if defined(Q_OS_UNIX)
    if (m_nDescriptor < 0) {
        *pRest = baLine;
        return false;
    }
#  if defined(MSG_NOSIGNAL)
    // Without MSG_NOSIGNAL, a connection closed by the peer could raise SIGPIPE; MSG_DONTWAIT
    // keeps send() from blocking while the mutex is held.
    constexpr int kFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
#  else
    constexpr int kFlags = MSG_DONTWAIT;
#  endif
    ssize_t nSent;
    do {
        nSent = ::send(m_nDescriptor, baLine.constData(), size_t(baLine.size()), kFlags);
    } while (nSent < 0 && errno == EINTR);
    if (ZuWireTrace::isEnabled() && nSent > 0)
        ZuWireTrace::written(m_baPeer, baLine.constData(), int(nSent));
    if (nSent == baLine.size())
        return true;
    // The kernel is full or the connection is failing: the worker's buffer
    // takes the rest, and decides what a failure means.
    *pRest = nSent > 0 ? baLine.mid(int(nSent)) : baLine;
    // Later lines must not overtake the rest: if 60 of 100 bytes went out, the last 40 go first.
    closeLocked();
    return false;
#else
    *pRest = baLine;
    return false;
#endif
}

void ZuDirectPath::openLocked(qintptr nSocketDescriptor, const QByteArray &baPeer)
{
#if defined(Q_OS_UNIX)
    if (m_nDescriptor >= 0 || nSocketDescriptor < 0)
        return;
    // A failed dup() returns -1, which leaves the path closed.
    m_nDescriptor = ::dup(int(nSocketDescriptor));
    m_baPeer = baPeer;
#else
    Q_UNUSED(nSocketDescriptor);
    Q_UNUSED(baPeer);
#endif
}

void ZuDirectPath::closeLocked()
{
#if defined(Q_OS_UNIX)
    if (m_nDescriptor >= 0)
        ::close(m_nDescriptor);
#endif
    m_nDescriptor = -1;
}
