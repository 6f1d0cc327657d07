// SPDX-License-Identifier: MIT
#ifndef BENCHHOST_H
#define BENCHHOST_H

// What every host-side benchmark program shares: starting the companion,
// reading CPU time and process figures, and printing one JSON result line.

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QStringList>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace BenchHost {

// Starts the companion (strProgram, a program built beside this one) and, for
// its listening modes, returns the port it printed (0 on failure). Its
// standard input stays open: closing it ends it.
inline int startCompanion(QProcess &process, const QStringList &listArgs, bool bListens,
                          const QString &strProgram = QStringLiteral("bench_companion"))
{
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QCoreApplication::applicationDirPath() + QLatin1Char('/') + strProgram, listArgs);
    if (!process.waitForStarted(10000))
        return 0;
    if (!bListens)
        return 1;
    while (!process.canReadLine()) {
        if (!process.waitForReadyRead(10000))
            return 0;
    }
    const QByteArray baLine = process.readLine().trimmed();
    // A local socket's path is the host's own choice; 1 says it is bound.
    if (baLine.startsWith("path "))
        return 1;
    return baLine.startsWith("port ") ? baLine.mid(5).toInt() : 0;
}

// Closes the companion's input, which ends it, and waits for it.
inline void stopCompanion(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.closeWriteChannel();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

inline double monotonicSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

inline qint64 monotonicNanoseconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// User plus system CPU of this whole process, all threads, in seconds.
inline double processCpuSeconds()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
            + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Voluntary plus involuntary context switches of this whole process.
inline qint64 processContextSwitches()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return qint64(usage.ru_nvcsw) + qint64(usage.ru_nivcsw);
}

// User plus system CPU of another process, from /proc (clock-tick resolution).
inline double otherCpuSeconds(qint64 nPid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(nPid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray baStat = file.readAll();
    // Fields after the parenthesised command name, which may hold spaces.
    const QList<QByteArray> listFields = baStat.mid(baStat.lastIndexOf(')') + 2).split(' ');
    if (listFields.size() < 13)
        return 0;
    const double dTicks = double(sysconf(_SC_CLK_TCK));
    return (listFields.at(11).toDouble() + listFields.at(12).toDouble()) / dTicks;
}

// A "Name:   value kB" field of /proc/self/status, as a number.
inline qint64 statusField(const char *pName)
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray baName = QByteArray(pName) + ':';
    for (const QByteArray &baLine : file.readAll().split('\n')) {
        if (baLine.startsWith(baName))
            return baLine.mid(baName.size()).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

inline int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd"))
                       .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
                       .size());
}

// Raises the soft descriptor limit to the hard one; returns the limit now in force.
inline qint64 raiseDescriptorLimit()
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return qint64(limit.rlim_cur);
}

// The value below which a fraction dQuantile of the samples lie.
inline double quantile(std::vector<qint64> listSamples, double dQuantile)
{
    if (listSamples.empty())
        return 0;
    const std::size_t nIndex =
            std::min(listSamples.size() - 1, std::size_t(dQuantile * double(listSamples.size())));
    std::nth_element(listSamples.begin(), listSamples.begin() + long(nIndex), listSamples.end());
    return double(listSamples[nIndex]);
}

// [fraction, value] pairs at the fractions a latency distribution is drawn with.
inline QJsonArray quantiles(std::vector<qint64> listSamples, double dScale)
{
    QJsonArray array;
    if (listSamples.empty())
        return array;
    std::sort(listSamples.begin(), listSamples.end());
    for (double dQuantile : {0.01, 0.05, 0.1, 0.25, 0.5, 0.75, 0.9, 0.95, 0.99, 0.999}) {
        const std::size_t nIndex = std::min(listSamples.size() - 1,
                                            std::size_t(dQuantile * double(listSamples.size())));
        array.append(QJsonArray{dQuantile, double(listSamples[nIndex]) * dScale});
    }
    return array;
}

inline void printResult(const QJsonObject &object)
{
    std::printf("%s\n", QJsonDocument(object).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
}

} // namespace BenchHost

#endif // BENCHHOST_H
