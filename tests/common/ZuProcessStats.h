// SPDX-License-Identifier: MIT
#ifndef ZUPROCESSSTATS_H
#define ZUPROCESSSTATS_H

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>

#if defined(__GLIBC__)
#  include <malloc.h>
#endif

// What the test process holds right now, read from /proc/self: the figures
// the load and hostile-input tests compare before and after.
namespace ZuProcessStats {

// A field of a "Name: value" file such as /proc/self/status or /proc/self/io.
inline qint64 field(const char *pPath, const QByteArray &baName)
{
    QFile file(QString::fromLatin1(pPath));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &baLine : file.readAll().split('\n')) {
        if (baLine.startsWith(baName + ':'))
            return baLine.mid(baName.size() + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

inline int threads()
{
    return int(field("/proc/self/status", "Threads"));
}

inline qint64 residentKb()
{
    return field("/proc/self/status", "VmRSS");
}

inline qint64 peakResidentKb()
{
    return field("/proc/self/status", "VmHWM");
}

// Starts a new peak-resident measurement.
inline bool resetPeak()
{
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    return file.open(QIODevice::WriteOnly) && file.write("5") == 1;
}

// Bytes handed out by malloc and not yet freed, -1 where the C library cannot
// tell. Unlike the resident size it does not depend on what the allocator
// keeps cached, so a few bytes kept per connection show.
inline qint64 heapInUseBytes()
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    return qint64(mallinfo2().uordblks);
#else
    return -1;
#endif
}

// Bytes the process has read through read-like system calls, sockets included.
inline qint64 bytesRead()
{
    return field("/proc/self/io", "rchar");
}

// Open descriptors, the one that lists them excluded.
inline int descriptors()
{
    return QDir(QStringLiteral("/proc/self/fd"))
                   .entryList(QDir::AllEntries | QDir::NoDotAndDotDot)
                   .size()
            - 1;
}

// Sanitizer allocators keep freed memory in quarantine and shadow it, so the
// resident size says nothing about the library there.
constexpr bool residentSizeMeaningful()
{
#if defined(__has_feature)
#  if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return false;
#  endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#endif
    return true;
}

} // namespace ZuProcessStats

#endif // ZUPROCESSSTATS_H
