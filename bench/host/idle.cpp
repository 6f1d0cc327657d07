// SPDX-License-Identifier: MIT
// What idle connections cost a ZuSocketServer host: threads, descriptors and
// resident memory with --conns greeted companions connected, per connection,
// and what is left once they have all gone. One JSON line out.
//
//   bench_idle [--conns N]

#include "BenchHost.h"

#include "ZuSocketServer.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>

#include <functional>

namespace {

// Applies to each wait separately, so connecting alone may take up to twice this: once for the
// companion's line, once for the server's count.
constexpr int kWaitMs = 60000;
constexpr int kSettleMs = 300;

// Absolute figures for the whole process; they mean something only as differences between two
// snapshots.
struct Snapshot {
    qint64 nThreads = 0;
    qint64 nDescriptors = 0;
    qint64 nRssKib = 0;

    static Snapshot take()
    {
        Snapshot snapshot;
        snapshot.nThreads = BenchHost::statusField("Threads");
        snapshot.nDescriptors = BenchHost::openDescriptors();
        snapshot.nRssKib = BenchHost::statusField("VmRSS");
        return snapshot;
    }
};

// Runs the event loop until bDone() holds or nMs have passed; true when it held.
bool spinUntil(const std::function<bool()> &bDone, int nMs)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so one that already holds succeeds whatever nMs
    // is.
    while (!bDone()) {
        if (timer.elapsed() > nMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// Unlike spinUntil this has no early exit: it always uses up kSettleMs, which is why the timings
// in main subtract that constant.
void settle()
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < kSettleMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

// Lines other than baLine are read and dropped, so callers must wait for the companion's answers
// in the order it sends them.
bool waitForLine(QProcess &process, const QByteArray &baLine, int nMs)
{
    return spinUntil(
            [&] {
                while (process.canReadLine()) {
                    if (process.readLine().trimmed() == baLine)
                        return true;
                }
                // Output arriving here is examined on the next pass; returning false first lets
                // spinUntil check the deadline and run the server's events.
                process.waitForReadyRead(10);
                return false;
            },
            nMs);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("conns"), QStringLiteral("Idle companion connections."),
                      QStringLiteral("n"), QStringLiteral("100")});
    parser.process(app);
    // Text that is not a number converts to 0 and becomes 1, which also keeps the per-connection
    // divisions below away from zero.
    const int nConns = qMax(1, parser.value(QStringLiteral("conns")).toInt());
    const qint64 nLimit = BenchHost::raiseDescriptorLimit();

    QJsonObject object;
    object.insert(QStringLiteral("kind"), QStringLiteral("idle"));
    object.insert(QStringLiteral("row"), QStringLiteral("zu"));
    object.insert(QStringLiteral("conns"), nConns);
    object.insert(QStringLiteral("nofile_limit"), nLimit);

    ZuSocketServer server;
    int nAccepted = 0;
    QObject::connect(&server, &ZuSocketServer::sgClientsChanged,
                     [&nAccepted](int nClients) { nAccepted = nClients; });
    // Must come before the companion starts, since the port it gets goes into the companion's
    // arguments.
    server.listen(0);

    QProcess companion;
    BenchHost::startCompanion(companion,
                              {QStringLiteral("idle"), QStringLiteral("--port"),
                               QString::number(server.serverPort()), QStringLiteral("--conns"),
                               QString::number(nConns)},
                              false);
    settle();
    // Taken with the server listening and the companion process started but not yet told to
    // connect, so their own cost cancels out of the differences.
    const Snapshot before = Snapshot::take();

    QElapsedTimer timer;
    timer.start();
    companion.write("connect\n");
    // Both sides must agree: the companion reports ready, and the server's latest client count
    // equals nConns.
    const bool bReady = waitForLine(companion, "ready", kWaitMs)
            && spinUntil([&] { return nAccepted == nConns; }, kWaitMs);
    settle();
    const Snapshot during = Snapshot::take();
    // The elapsed time includes the settle() above: 1500 ms on the timer is reported as 1200.
    object.insert(QStringLiteral("connect_ms"), double(timer.elapsed() - kSettleMs));
    timer.restart();

    companion.write("close\n");
    const bool bClosed = waitForLine(companion, "closed", kWaitMs);
    // Threads end as their connections do; give them time to wind down.
    spinUntil([&] { return BenchHost::statusField("Threads") <= before.nThreads; }, 10000);
    settle();
    const Snapshot after = Snapshot::take();
    // Also covers the wait for threads to end, so threads that linger add up to 10 seconds.
    object.insert(QStringLiteral("leave_ms"), double(timer.elapsed() - kSettleMs));

    // A double keeps fractions: 8 extra threads over 100 connections give 0.08, where integer
    // division would give 0.
    const double dConns = double(nConns);
    object.insert(QStringLiteral("threads_per_conn"),
                  double(during.nThreads - before.nThreads) / dConns);
    object.insert(QStringLiteral("fds_per_conn"),
                  double(during.nDescriptors - before.nDescriptors) / dConns);
    object.insert(QStringLiteral("rss_kib_per_conn"),
                  double(during.nRssKib - before.nRssKib) / dConns);
    // Totals rather than per-connection figures, negative when a value ends below its baseline.
    object.insert(QStringLiteral("threads_left"), after.nThreads - before.nThreads);
    object.insert(QStringLiteral("fds_left"), after.nDescriptors - before.nDescriptors);
    object.insert(QStringLiteral("rss_kib_left"), after.nRssKib - before.nRssKib);
    if (!bReady)
        object.insert(QStringLiteral("error"),
                      QStringLiteral("not every companion was greeted (descriptor limit %1?)")
                              .arg(nLimit));
    else if (!bClosed)
        object.insert(QStringLiteral("error"),
                      QStringLiteral("the companion did not close its connections"));

    BenchHost::stopCompanion(companion);
    BenchHost::printResult(object);
    return 0;
}
