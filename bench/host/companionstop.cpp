// SPDX-License-Identifier: MIT
// How long ending a companion takes: ZuCompanionProcess::stop() to
// sgStopped, per reference companion, way to meet and transport, and the
// wall time of a whole `zusocket run hello -- COMPANION`, each as the median
// and the slowest of N runs beside its goal. A companion that leaves once
// the host's connection closes meets the goals; one that stays waits out the
// grace period (2 s) and shows it.
//     bench_companionstop PYTHON PYTHON_COMPANION C_COMPANION ZUSOCKET_TOOL NODE_COMPANION [RUNS]
// The Node rows are left out when no node is on the PATH.
#include <ZuCompanionProcess.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr double kStopGoalMs = 50;
constexpr double kRunGoalMs = 200;
constexpr int kBoundMs = 30000;

struct Companion {
    const char *pName;
    QString strProgram;
    QStringList listArguments;
};

// Milliseconds from stop() to sgStopped for a child that was ready; -1 when
// it did not come up or did not stop within the bound.
double timeOneStop(const Companion &companion, ZuCompanionProcess::Meeting nMeeting,
                   ZuCompanionProcess::Transport nTransport)
{
    ZuCompanionProcess process;
    process.setProgram(companion.strProgram);
    process.setArguments(companion.listArguments);
    process.setMeeting(nMeeting);
    process.setTransport(nTransport);
    QEventLoop loop;
    QObject::connect(&process, &ZuCompanionProcess::sgReady, &loop, &QEventLoop::quit);
    QObject::connect(&process, &ZuCompanionProcess::sgStopped, &loop, &QEventLoop::quit);
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
    bound.start(kBoundMs);
    process.start();
    loop.exec();
    if (!process.isReady())
        return -1.0;
    bool bStopped = false;
    QObject::connect(&process, &ZuCompanionProcess::sgStopped, [&bStopped] { bStopped = true; });
    bound.start(kBoundMs);
    QElapsedTimer timer;
    timer.start();
    process.stop();
    if (!bStopped)
        loop.exec();
    const double dMs = timer.nsecsElapsed() / 1e6;
    return bStopped ? dMs : -1.0;
}

// Milliseconds a whole `zusocket run hello -- COMPANION` takes; -1 when it
// failed or ran past the bound.
double timeOneRun(const QString &strTool, const Companion &companion)
{
    QProcess run;
    run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer timer;
    timer.start();
    run.start(strTool,
              QStringList{QStringLiteral("run"), QStringLiteral("hello"), QStringLiteral("--"),
                          companion.strProgram}
                      + companion.listArguments);
    if (!run.waitForFinished(kBoundMs)) {
        run.kill();
        run.waitForFinished(kBoundMs);
        return -1.0;
    }
    const double dMs = timer.nsecsElapsed() / 1e6;
    return run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0 ? dMs : -1.0;
}

template <typename Measure>
void printRow(const QString &strName, double dGoalMs, int nRuns, Measure measure)
{
    std::vector<double> vecMs;
    for (int nRun = 0; nRun < nRuns; ++nRun)
        vecMs.push_back(measure());
    std::sort(vecMs.begin(), vecMs.end());
    if (vecMs.front() < 0) {
        std::printf("%-60s failed (no channel, or no end within %d ms)\n", qPrintable(strName),
                    kBoundMs);
    } else {
        const double dMedian = vecMs[vecMs.size() / 2];
        std::printf("%-60s median %7.1f ms, max %7.1f ms, goal <= %3.0f ms: %s (%d runs)\n",
                    qPrintable(strName), dMedian, vecMs.back(), dGoalMs,
                    vecMs.back() <= dGoalMs ? "met" : "missed", nRuns);
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList listArgs = QCoreApplication::arguments();
    if (listArgs.size() < 6) {
        std::fprintf(stderr,
                     "usage: bench_companionstop PYTHON PYTHON_COMPANION C_COMPANION "
                     "ZUSOCKET_TOOL NODE_COMPANION [RUNS]\n");
        return 2;
    }
    const int nRuns = listArgs.size() > 6 ? qMax(1, listArgs.at(6).toInt()) : 5;
    const QString strTool = listArgs.at(4);
    std::vector<Companion> vecCompanions{
            {"python", listArgs.at(1), {listArgs.at(2)}},
            {"c", listArgs.at(3), {}},
            {"zusocket companion", strTool, {QStringLiteral("companion")}}};
    const QString strNode = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (!strNode.isEmpty())
        vecCompanions.push_back({"node", strNode, {listArgs.at(5)}});
    else
        std::printf("node is not on the PATH: its rows are left out\n");

    struct Way {
        const char *pName;
        ZuCompanionProcess::Meeting nMeeting;
        ZuCompanionProcess::Transport nTransport;
    };
    const std::vector<Way> vecWays{
            {"companion listens, local socket", ZuCompanionProcess::CompanionListens,
             ZuCompanionProcess::LocalSocket},
            {"companion listens, tcp", ZuCompanionProcess::CompanionListens,
             ZuCompanionProcess::Tcp},
            {"host listens, local socket", ZuCompanionProcess::HostListens,
             ZuCompanionProcess::LocalSocket},
            {"host listens, tcp", ZuCompanionProcess::HostListens, ZuCompanionProcess::Tcp}};
    for (const Companion &companion : vecCompanions) {
        for (const Way &way : vecWays) {
            printRow(QStringLiteral("stop(): %1, %2")
                             .arg(QLatin1String(companion.pName), QLatin1String(way.pName)),
                     kStopGoalMs, nRuns,
                     [&] { return timeOneStop(companion, way.nMeeting, way.nTransport); });
        }
        printRow(QStringLiteral("zusocket run hello -- %1").arg(QLatin1String(companion.pName)),
                 kRunGoalMs, nRuns, [&] { return timeOneRun(strTool, companion); });
    }
    return 0;
}
