// SPDX-License-Identifier: MIT
// Time from ZuCompanionProcess::start() to sgReady (handshake done), per
// companion, way to meet and transport: the median and the slowest of N runs.
//     bench_companionstart PYTHON PYTHON_COMPANION ZUSOCKET_TOOL [RUNS]
#include <ZuCompanionProcess.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Milliseconds from start() to sgReady; -1 when it did not come within 30 s.
double timeOneStart(const QString &strProgram, const QStringList &listArguments,
                    ZuCompanionProcess::Meeting nMeeting, ZuCompanionProcess::Transport nTransport)
{
    // A new object for every run, so each measurement includes a full start and nothing carries
    // over from the one before.
    ZuCompanionProcess companion;
    companion.setProgram(strProgram);
    companion.setArguments(listArguments);
    companion.setMeeting(nMeeting);
    companion.setTransport(nTransport);
    QEventLoop loop;
    QObject::connect(&companion, &ZuCompanionProcess::sgReady, &loop, &QEventLoop::quit);
    // A companion that stops early also ends the wait, so a failed start does not use up the whole
    // timeout.
    QObject::connect(&companion, &ZuCompanionProcess::sgStopped, &loop, &QEventLoop::quit);
    // The loop is the timer's receiver, so a timeout still pending when this function returns has
    // no effect on later runs.
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    QElapsedTimer timer;
    timer.start();
    companion.start();
    loop.exec();
    const double dMs = timer.nsecsElapsed() / 1e6;
    // The loop can end in three ways, so the state decides: a stop or a timeout without readiness
    // gives -1.
    return companion.isReady() ? dMs : -1.0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList listArgs = QCoreApplication::arguments();
    if (listArgs.size() < 4) {
        std::fprintf(stderr,
                     "usage: bench_companionstart PYTHON PYTHON_COMPANION ZUSOCKET_TOOL [RUNS]\n");
        return 2;
    }
    // Defaults to 20 runs. At least one is forced, also for text that is not a number, so the
    // vector of times below is never empty.
    const int nRuns = listArgs.size() > 4 ? qMax(1, listArgs.at(4).toInt()) : 20;
    // One combination to measure; the same program and arguments are reused with different
    // meetings and transports.
    struct Row {
        const char *pName;
        QString strProgram;
        QStringList listArguments;
        ZuCompanionProcess::Meeting nMeeting;
        ZuCompanionProcess::Transport nTransport;
    };
    const QString strPython = listArgs.at(1);
    const QStringList listPython{listArgs.at(2)};
    const QString strTool = listArgs.at(3);
    // The tool takes a subcommand where the Python interpreter takes a script path.
    const QStringList listTool{QStringLiteral("companion")};
    const std::vector<Row> vecRows{
            {"python, host listens, local socket", strPython, listPython,
             ZuCompanionProcess::HostListens, ZuCompanionProcess::LocalSocket},
            {"python, host listens, tcp", strPython, listPython, ZuCompanionProcess::HostListens,
             ZuCompanionProcess::Tcp},
            {"python, companion listens, local socket", strPython, listPython,
             ZuCompanionProcess::CompanionListens, ZuCompanionProcess::LocalSocket},
            {"python, companion listens, tcp", strPython, listPython,
             ZuCompanionProcess::CompanionListens, ZuCompanionProcess::Tcp},
            {"zusocket companion, host listens, tcp", strTool, listTool,
             ZuCompanionProcess::HostListens, ZuCompanionProcess::Tcp},
            {"zusocket companion, companion listens, tcp", strTool, listTool,
             ZuCompanionProcess::CompanionListens, ZuCompanionProcess::Tcp},
    };
    for (const Row &row : vecRows) {
        std::vector<double> vecMs;
        for (int nRun = 0; nRun < nRuns; ++nRun)
            vecMs.push_back(
                    timeOneStart(row.strProgram, row.listArguments, row.nMeeting, row.nTransport));
        // Sorting serves the median and the maximum, and also brings any -1 to the front.
        std::sort(vecMs.begin(), vecMs.end());
        // A single failed run is enough to discard the row, since its -1 would distort the median;
        // the remaining rows are still measured.
        if (vecMs.front() < 0) {
            std::printf("%-44s did not come up\n", row.pName);
            continue;
        }
        // With 20 runs the median is element 10, the upper of the two middle values, not their
        // average.
        std::printf("%-44s start() to ready: median %7.1f ms, max %7.1f ms (%d runs)\n", row.pName,
                    vecMs[vecMs.size() / 2], vecMs.back(), nRuns);
        // Shows each finished row at once even when output goes to a pipe, as the following rows
        // can take long.
        std::fflush(stdout);
    }
    return 0;
}
