// SPDX-License-Identifier: MIT
// What a refused connection costs a host whose companion connects to it
// (ZuCompanionProcess::HostListens): a stranger process connects COUNT times
// in a row, each time waiting for the host to close, and the host's own CPU
// time over the flood is divided by COUNT. One JSON line per row: the
// stranger of the same user (refused by the process-tree check) on TCP and on
// the local socket, and, when run as root, one of another user (refused by
// the user check) on TCP; last, a few refusals 1.2 s apart, each of which
// finds the tree's record a second old, and the same for another user.
//     bench_companionrefusal PYTHON PYTHON_COMPANION [COUNT]
#include <ZuCompanionProcess.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtCore/QProcess>
#include <QtCore/QTimer>

#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace {

// Connects to argv[1] (a port's digits or a socket path) argv[2] times, each
// time until the host closes, argv[4] seconds apart; argv[3] "other" drops to
// uid 65534 first.
const char kStranger[] = R"(
import encodings.idna, os, socket, sys, time
where, count, pause = sys.argv[1], int(sys.argv[2]), float(sys.argv[4])
if sys.argv[3] == "other":
    os.setgid(65534)
    os.setuid(65534)
served = 0
for _ in range(count):
    if where.isdigit():
        s = socket.socket(socket.AF_INET)
        s.connect(("127.0.0.1", int(where)))
    else:
        s = socket.socket(socket.AF_UNIX)
        s.connect(where)
    if s.recv(64) != b"":
        served += 1
    s.close()
    time.sleep(pause)
print(served, flush=True)
)";

double processCpuUs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e6 + double(now.tv_nsec) / 1e3;
}

bool runRow(const char *pRow, const QString &strPython, const QString &strCompanion,
            ZuCompanionProcess::Transport nTransport, bool bOtherUser, int nCount,
            double dPauseSecs = 0)
{
    ZuCompanionProcess companion;
    companion.setProgram(strPython);
    companion.setArguments({strCompanion});
    companion.setTransport(nTransport);
    QEventLoop loop;
    QObject::connect(&companion, &ZuCompanionProcess::sgReady, &loop, &QEventLoop::quit);
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    companion.start();
    loop.exec();
    if (!companion.isReady()) {
        std::fprintf(stderr, "%s: the companion did not come up\n", pRow);
        return false;
    }
    const QString strWhere = nTransport == ZuCompanionProcess::Tcp
            ? QString::number(companion.port())
            : companion.socketPath();

    QProcess stranger;
    QObject::connect(
            &stranger,
            static_cast<void (QProcess::*)(int, QProcess::ExitStatus)>(&QProcess::finished), &loop,
            &QEventLoop::quit);
    QElapsedTimer wall;
    const double dCpuStart = processCpuUs();
    wall.start();
    stranger.start(strPython,
                   {QStringLiteral("-c"), QLatin1String(kStranger), strWhere,
                    QString::number(nCount),
                    bOtherUser ? QStringLiteral("other") : QStringLiteral("same"),
                    QString::number(dPauseSecs)});
    QTimer::singleShot(600000, &loop, &QEventLoop::quit);
    loop.exec();
    const double dCpu = processCpuUs() - dCpuStart;
    const double dWallMs = double(wall.nsecsElapsed()) / 1e6;
    const int nServed = stranger.readAllStandardOutput().trimmed().toInt();
    if (stranger.state() != QProcess::NotRunning || stranger.exitCode() != 0) {
        std::fprintf(stderr, "%s: the stranger failed: %s\n", pRow,
                     stranger.readAllStandardError().constData());
        return false;
    }
    QJsonObject row;
    row.insert(QStringLiteral("row"), QLatin1String(pRow));
    row.insert(QStringLiteral("refusals"), nCount - nServed);
    row.insert(QStringLiteral("served"), nServed);
    row.insert(QStringLiteral("host_cpu_us_per_refusal"), dCpu / nCount);
    row.insert(QStringLiteral("refusals_per_s"), nCount / (dWallMs / 1000.0));
    std::printf("%s\n", QJsonDocument(row).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
    companion.stop();
    QObject::connect(&companion, &ZuCompanionProcess::sgStopped, &loop, &QEventLoop::quit);
    loop.exec();
    return nServed == 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList listArgs = QCoreApplication::arguments();
    if (listArgs.size() < 3) {
        std::fprintf(stderr, "usage: bench_companionrefusal PYTHON PYTHON_COMPANION [COUNT]\n");
        return 2;
    }
    const int nCount = listArgs.size() > 3 ? qMax(1, listArgs.at(3).toInt()) : 2000;
    // The refusals' log lines are limited anyway; here they are only noise.
    QLoggingCategory::setFilterRules(QStringLiteral("ZUSOCKET*=false"));
    bool bOk = runRow("tcp, same user", listArgs.at(1), listArgs.at(2), ZuCompanionProcess::Tcp,
                      false, nCount);
    bOk = runRow("local socket, same user", listArgs.at(1), listArgs.at(2),
                 ZuCompanionProcess::LocalSocket, false, nCount)
            && bOk;
    if (::geteuid() == 0)
        bOk = runRow("tcp, another user", listArgs.at(1), listArgs.at(2), ZuCompanionProcess::Tcp,
                     true, nCount)
                && bOk;
    bOk = runRow("tcp, same user, 1.2 s apart", listArgs.at(1), listArgs.at(2),
                 ZuCompanionProcess::Tcp, false, 5, 1.2)
            && bOk;
    // The same for a peer the user check refuses: what the host spends anyway.
    if (::geteuid() == 0)
        bOk = runRow("tcp, another user, 1.2 s apart", listArgs.at(1), listArgs.at(2),
                     ZuCompanionProcess::Tcp, true, 5, 1.2)
                && bOk;
    return bOk ? 0 : 1;
}
