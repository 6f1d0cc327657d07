// SPDX-License-Identifier: MIT
// A burst of requests made through handles in a tight loop against
// bench_companion, from one thread or several: every one must be answered
// once and none refused. One row per run, one JSON line on standard output:
// requests a second from the first call to the last answer, the queue's peak
// bytes, how often the backpressure mark changed, and this process's peak
// resident size.
//
//   bench_burst [--count N] [--threads T] [--seconds LIMIT]
//
// Defaults: 100000 requests, 1 thread, a 300 s limit after which the row
// reports what was still missing.

#include "BenchHost.h"

#include "ZuSocketClient.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>

#include <thread>
#include <vector>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("count"), QStringLiteral("Requests in the burst."),
                      QStringLiteral("N"), QStringLiteral("100000")});
    parser.addOption({QStringLiteral("threads"), QStringLiteral("Threads that make them."),
                      QStringLiteral("T"), QStringLiteral("1")});
    parser.addOption({QStringLiteral("seconds"), QStringLiteral("Limit for the whole burst."),
                      QStringLiteral("LIMIT"), QStringLiteral("300")});
    parser.process(app);
    const int nCount = qMax(1, parser.value(QStringLiteral("count")).toInt());
    const int nThreads = qMax(1, parser.value(QStringLiteral("threads")).toInt());
    const int nLimitMs = qMax(1, parser.value(QStringLiteral("seconds")).toInt()) * 1000;

    QJsonObject result;
    result.insert(QStringLiteral("kind"), QStringLiteral("burst"));
    result.insert(QStringLiteral("row"), QStringLiteral("send-%1-threads").arg(nThreads));
    result.insert(QStringLiteral("count"), nCount);

    QProcess companion;
    const int nPort = BenchHost::startCompanion(
            companion, {QStringLiteral("serve"), QStringLiteral("--answer"), QStringLiteral("16")},
            true);
    if (nPort <= 0) {
        result.insert(QStringLiteral("error"), QStringLiteral("companion did not start"));
        BenchHost::printResult(result);
        return 1;
    }

    ZuSocketClient client;
    {
        QEventLoop loop;
        QObject::connect(&client, &ZuSocketClient::sgConnected, &loop, &QEventLoop::quit);
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        client.connectToHost(quint16(nPort));
        loop.exec();
    }
    if (!client.isConnected()) {
        result.insert(QStringLiteral("error"), QStringLiteral("no connection"));
        BenchHost::printResult(result);
        BenchHost::stopCompanion(companion);
        return 1;
    }

    // Every callback runs in this thread, the receiver's; so do the samples.
    QObject receiver;
    std::vector<quint8> vecAnswers(size_t(nCount), 0);
    int nDone = 0;
    int nFailures = 0;
    int nMarks = 0;
    qint64 nPeakQueued = 0;
    QString strFailure;
    QEventLoop loop;
    QObject::connect(&client, &ZuSocketClient::sgBackpressureChanged, &receiver,
                     [&nMarks](bool) { ++nMarks; });
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, &receiver,
                     [&] { nPeakQueued = qMax(nPeakQueued, client.queuedBytes()); });
    sampler.start(5);

    const auto sendRange = [&](int nFrom, int nTo) {
        for (int i = nFrom; i < nTo; ++i) {
            client.send(
                    QStringLiteral("b%1").arg(i), &receiver,
                    [&, i](const QVariant &) {
                        ++vecAnswers[size_t(i)];
                        if (++nDone == nCount)
                            loop.quit();
                    },
                    [&](ZuSocketClient::Failure, const QString &strText) {
                        ++nFailures;
                        strFailure = strText;
                        if (++nDone == nCount)
                            loop.quit();
                    });
        }
        // The queue is at its fullest once a thread has made all its requests.
        const qint64 nQueued = client.queuedBytes();
        QMetaObject::invokeMethod(&receiver,
                                  [&, nQueued] { nPeakQueued = qMax(nPeakQueued, nQueued); });
    };

    const double dStart = BenchHost::monotonicSeconds();
    if (nThreads == 1) {
        sendRange(0, nCount);
    } else {
        std::vector<std::thread> listThreads;
        for (int t = 0; t < nThreads; ++t)
            listThreads.emplace_back(sendRange, int(qint64(nCount) * t / nThreads),
                                     int(qint64(nCount) * (t + 1) / nThreads));
        for (std::thread &thread : listThreads)
            thread.join();
    }
    const double dSent = BenchHost::monotonicSeconds();
    QTimer::singleShot(nLimitMs, &loop, &QEventLoop::quit);
    if (nDone < nCount)
        loop.exec();
    const double dEnd = BenchHost::monotonicSeconds();
    sampler.stop();

    int nOnce = 0;
    for (quint8 nAnswers : vecAnswers)
        nOnce += nAnswers == 1;
    result.insert(QStringLiteral("seconds"), dEnd - dStart);
    result.insert(QStringLiteral("send_seconds"), dSent - dStart);
    result.insert(QStringLiteral("requests_per_s"), double(nCount) / (dEnd - dStart));
    result.insert(QStringLiteral("answered_once"), nOnce);
    result.insert(QStringLiteral("failed"), nFailures);
    result.insert(QStringLiteral("peak_queued_bytes"), nPeakQueued);
    result.insert(QStringLiteral("max_queued_bytes"), client.maxQueuedBytes());
    result.insert(QStringLiteral("backpressure_changes"), nMarks);
    result.insert(QStringLiteral("peak_rss_kb"), BenchHost::statusField("VmHWM"));
    if (nOnce != nCount || nFailures != 0) {
        result.insert(
                QStringLiteral("error"),
                QStringLiteral("%1 of %2 answered once, %3 failed%4")
                        .arg(nOnce)
                        .arg(nCount)
                        .arg(nFailures)
                        .arg(strFailure.isEmpty() ? QString() : QStringLiteral(": ") + strFailure));
    }
    BenchHost::printResult(result);
    BenchHost::stopCompanion(companion);
    return result.contains(QStringLiteral("error")) ? 1 : 0;
}
