// SPDX-License-Identifier: MIT
// Runs every benchmark case in rounds, the order rotated from round to round,
// echoes each case's JSON line as it comes, and ends with one table of
// medians, spreads and ratios beside the goals. Ratios are taken within a
// round, so a slow moment of a shared machine moves both sides of one.
//
//   bench_suite [--rounds N] [--quick]
//               [--only roundtrip,fanin,memory,framereader,answerdecode,idle]
//               [--plots DIR]

#include "BenchHost.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QJsonArray>
#include <QtCore/QSysInfo>

#include <sched.h>

#include <functional>
#include <map>

namespace {

// One child process to run: the program's name beside the suite's own binary, its arguments and
// the time it may take. The section lists fill it by position with braces, so the order of the
// fields matters. A list that stops after the arguments gets the two-minute limit.
struct Case {
    // The name that --only and the report tables match on. A section is chosen by the kind of its
    // first case, so cases of different kinds must not share a list.
    QString strKind;
    QString strProgram;
    QStringList listArgs;
    int nTimeoutMs = 120000;
};

// What the command line settles before anything runs. main keeps nRounds at 1 or more, which the
// per-round vectors rely on, and an empty listOnly means that no section is left out.
struct Settings {
    int nRounds = 5;
    bool bQuick = false;
    QStringList listOnly;
};

// Loopback TCP rows first, then the local-socket ones.
const QStringList kRoundTripRows = {QStringLiteral("raw"),
                                    QStringLiteral("qtcp"),
                                    QStringLiteral("zmq"),
                                    QStringLiteral("zu-slot"),
                                    QStringLiteral("zu-thread"),
                                    QStringLiteral("zu-reply-thread"),
                                    QStringLiteral("zu-future-thread"),
                                    QStringLiteral("raw-unix"),
                                    QStringLiteral("qlocal"),
                                    QStringLiteral("zmq-ipc"),
                                    QStringLiteral("dbus"),
                                    QStringLiteral("zu-slot-unix")};
// The rows that run over a local socket. Both rawRowOf and peerRowsOf decide the transport by
// looking here, so a new local row that is missing from this list would be compared with TCP rows.
// Each name must also stand in kRoundTripRows to be run at all.
const QStringList kLocalRows = {QStringLiteral("raw-unix"), QStringLiteral("qlocal"),
                                QStringLiteral("zmq-ipc"), QStringLiteral("dbus"),
                                QStringLiteral("zu-slot-unix")};
// Answer sizes in bytes. printGoals sets its goals by the values 32, 1024 and 65536, so a size
// added here falls into the last branch of those choices.
const QList<int> kAnswerSizes = {32, 1024, 65536};
// Connection counts for fan-in. The heading of the fan-in table names 1, 8 and 64 in its text, and
// the CPU goal is judged at 8 only, so those places have to change along with this list.
const QList<int> kFanInConns = {1, 8, 64};
// Fan-in goals: ZuSocketServer over the single-threaded host, by connections, and its CPU.
double fanInGoal(int nConns)
{
    // One connection has to beat the single-threaded host by a tenth; at the other counts drawing
    // level is enough. A median ratio of 1.05 therefore misses the goal at 1 connection and meets
    // it at 8.
    return nConns == 1 ? 1.1 : 1.0;
}
constexpr double kFanInCpuGoalNs = 100;
// The prefix carries meaning: printMemory gives a verdict to names that start with "zu" and a dash
// to the rest.
const QStringList kMemoryHosts = {QStringLiteral("qt-server"), QStringLiteral("zu-server"),
                                  QStringLiteral("qt-client"), QStringLiteral("zu-client")};
// printGoals asks for the 1000-connection case by number, so without that entry its idle lines
// would show n/a.
const QList<int> kIdleConns = {1, 100, 1000};

// Builds the full list of sections first and filters it afterwards, so the order of sections is
// the same whatever --only says. The result can be empty when no name matches; the loops in main
// then simply have nothing to run.
QList<QList<Case>> sections(const Settings &settings)
{
    // Kept as text because it goes straight into an argument list.
    const QString strSeconds = settings.bQuick ? QStringLiteral("0.3") : QStringLiteral("1");
    const QString strTotal = settings.bQuick ? QStringLiteral("200000") : QStringLiteral("1000000");
    QList<QList<Case>> listSections;

    // Sizes are the outer loop and rows the inner one, so the rows that are compared with each
    // other at one answer size run close together in time. Three sizes by twelve rows make 36
    // cases.
    QList<Case> listRoundTrip;
    for (int nAnswer : kAnswerSizes) {
        for (const QString &strRow : kRoundTripRows) {
            listRoundTrip.append(
                    {QStringLiteral("roundtrip"),
                     QStringLiteral("bench_roundtrip"),
                     {QStringLiteral("--row"), strRow, QStringLiteral("--answer"),
                      QString::number(nAnswer), QStringLiteral("--seconds"), strSeconds}});
        }
    }
    QList<Case> listFanIn;
    for (int nConns : kFanInConns) {
        // The prefix test below catches both "qt" and "qt-handler". In a full run they get 4000000
        // messages and "zu" gets 1000000; with --quick it is 800000 against 200000. The tables
        // compare rates per second, so the different totals do not skew the ratios.
        for (const QString &strHost :
             {QStringLiteral("qt"), QStringLiteral("qt-handler"), QStringLiteral("zu")}) {
            // The single-threaded hosts get more messages so that their run is not over in a blink.
            const qint64 nTotal =
                    strTotal.toLongLong() * (strHost.startsWith(QLatin1String("qt")) ? 4 : 1);
            // The last value replaces the default limit: these cases may take 320 seconds, not
            // 120.
            listFanIn.append(
                    {QStringLiteral("fanin"),
                     QStringLiteral("bench_fanin"),
                     {QStringLiteral("--host"), strHost, QStringLiteral("--conns"),
                      QString::number(nConns), QStringLiteral("--total"), QString::number(nTotal)},
                     320000});
        }
    }
    QList<Case> listMemory;
    for (const QString &strHost : kMemoryHosts)
        listMemory.append({QStringLiteral("memory"),
                           QStringLiteral("bench_memory"),
                           {QStringLiteral("--host"), strHost}});
    QList<Case> listIdle;
    for (int nConns : kIdleConns)
        listIdle.append({QStringLiteral("idle"),
                         QStringLiteral("bench_idle"),
                         {QStringLiteral("--conns"), QString::number(nConns)}});

    // This order is what main rotates: round 0 starts with round trips, round 1 with fan-in, and
    // the seventh round starts with round trips again if all six sections are chosen.
    listSections << listRoundTrip << listFanIn << listMemory
                 << QList<Case>{{QStringLiteral("framereader"),
                                 QStringLiteral("bench_framereader"),
                                 {QStringLiteral("--json")}}}
                 << QList<Case>{{QStringLiteral("answerdecode"),
                                 QStringLiteral("bench_answerdecode"),
                                 {QStringLiteral("--json")}}}
                 << listIdle;
    QList<QList<Case>> listChosen;
    // qAsConst keeps the range-for from detaching the shared list. Calling first() is allowed
    // because each section built above holds at least one case; a section that could come out
    // empty would need a check before this.
    for (const QList<Case> &listCases : qAsConst(listSections)) {
        if (settings.listOnly.isEmpty() || settings.listOnly.contains(listCases.first().strKind))
            listChosen << listCases;
    }
    return listChosen;
}

// Returns the list started nBy places further on, with the front moved to the end: {a, b, c, d} by
// 3 gives {d, a, b, c}. nBy may exceed the size but must not be negative, as the index would then
// be negative too. An empty list never reaches the modulo, so there is no division by zero.
template <typename T> QList<T> rotated(const QList<T> &list, int nBy)
{
    QList<T> listOut;
    for (int i = 0; i < list.size(); ++i)
        listOut << list.at((i + nBy) % list.size());
    return listOut;
}

// Runs one case to its end and blocks meanwhile, so two cases never compete for the machine. Each
// JSON object the child prints comes back stamped with the round, which is what Results::perRound
// needs to place it.
QList<QJsonObject> runCase(const Case &c, int nRound)
{
    QProcess process;
    // The child's standard error goes straight through to the suite's, while its standard output
    // is captured, because that is where the JSON lines are read from.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The program is looked up next to the suite's own binary and not in PATH, and the arguments
    // are passed as a list without a shell, so they need no quoting.
    process.start(QCoreApplication::applicationDirPath() + QLatin1Char('/') + c.strProgram,
                  c.listArgs);
    QList<QJsonObject> listResults;
    // Two separate limits: ten seconds to start, then the case's own limit to finish. Qt collects
    // the child's output while it waits, so a child that writes a lot does not block on a full
    // pipe.
    if (!process.waitForStarted(10000) || !process.waitForFinished(c.nTimeoutMs)) {
        // Killing is followed by a bounded wait so that the child is gone before the next case
        // starts and does not load the machine during its measurement.
        process.kill();
        process.waitForFinished(5000);
        QJsonObject object{{QStringLiteral("kind"), c.strKind},
                           {QStringLiteral("round"), nRound},
                           {QStringLiteral("error"),
                            QStringLiteral("did not finish: %1 %2")
                                    .arg(c.strProgram, c.listArgs.join(QLatin1Char(' ')))}};
        std::printf("%s\n", QJsonDocument(object).toJson(QJsonDocument::Compact).constData());
        // The list is still empty here, so the case adds no values and its round stays NaN in the
        // tables. The ratios of that round drop out with it, while the other rounds still count.
        return listResults;
    }
    // A case may print several objects, one to a line. Text that is not a JSON object parses to an
    // empty one and is skipped, as is the empty piece after the last newline.
    for (const QByteArray &baLine : process.readAllStandardOutput().split('\n')) {
        QJsonObject object = QJsonDocument::fromJson(baLine).object();
        if (object.isEmpty())
            continue;
        // Stamped before echoing, so the printed line and the stored object agree. A "round" field
        // from the child would be overwritten.
        object.insert(QStringLiteral("round"), nRound);
        std::printf("%s\n", QJsonDocument(object).toJson(QJsonDocument::Compact).constData());
        listResults << object;
    }
    // When standard output is a pipe or a file it is buffered in blocks; flushing after a case
    // lets a reader follow the run as it goes.
    std::fflush(stdout);
    return listResults;
}

// ---- aggregation

struct Spread {
    double dMedian = qQNaN();
    double dMin = qQNaN();
    double dMax = qQNaN();
    int nCount = 0;
};

// Takes its argument by value because it removes elements and sorts, while callers go on using
// their vectors in round order. Values 3, NaN, 1, 2 give median 2, minimum 1, maximum 3 and count
// 3.
Spread spreadOf(std::vector<double> listValues)
{
    Spread spread;
    // NaN has to go before the sort: it has no place in the ordering std::sort requires, and would
    // make the result undefined.
    listValues.erase(std::remove_if(listValues.begin(), listValues.end(),
                                    [](double d) { return qIsNaN(d); }),
                     listValues.end());
    if (listValues.empty())
        return spread;
    std::sort(listValues.begin(), listValues.end());
    const std::size_t n = listValues.size();
    // With an odd count the middle value, with an even one the mean of the two in the middle: 1,
    // 2, 3, 10 gives (2 + 3) / 2 = 2.5. The outlier 10 shows only in the maximum.
    spread.dMedian = n % 2 ? listValues[n / 2] : (listValues[n / 2 - 1] + listValues[n / 2]) / 2;
    spread.dMin = listValues.front();
    spread.dMax = listValues.back();
    spread.nCount = int(n);
    return spread;
}

// Holds the result objects as they came and finds figures by searching through them at each
// question. The number of objects is small, so there is no index to keep up to date.
class Results
{
public:
    // The number of rounds fixes the length of the vectors perRound returns, so it must be the
    // same number that main loops over.
    explicit Results(int nRounds)
        : m_nRounds(nRounds)
    {
    }

    void add(const QJsonObject &object) { m_listAll << object; }
    const QList<QJsonObject> &all() const { return m_listAll; }

    // The field of the result matching kind, row and an extra key, per round
    // (NaN for a round without a usable result).
    std::vector<double> perRound(const QString &strKind, const QString &strRow,
                                 const QString &strKey, int nKeyValue,
                                 const QString &strField) const
    {
        // One slot per round, prefilled with NaN. Since the slot number is the round, vectors of
        // different rows line up, and ratios can divide them element by element without knowing
        // which rounds failed.
        std::vector<double> listValues(std::size_t(m_nRounds), qQNaN());
        for (const QJsonObject &object : m_listAll) {
            // An object has to match kind and row exactly. The extra key is compared as an integer
            // and only when strKey is not empty; callers without such a key pass an empty string
            // and 0. An object with an error is left out even if it also carries the field.
            if (object.value(QStringLiteral("kind")).toString() != strKind
                || object.value(QStringLiteral("row")).toString() != strRow
                || (!strKey.isEmpty() && object.value(strKey).toInt() != nKeyValue)
                || object.contains(QStringLiteral("error")) || !object.contains(strField))
                continue;
            const int nRound = object.value(QStringLiteral("round")).toInt();
            const QJsonValue value = object.value(strField);
            // A round outside the range is dropped, not written past the end. If two objects match
            // in the same round, the later one replaces the earlier. Booleans become 1 or 0, which
            // is how printFanIn can treat "intact" as a number.
            if (nRound >= 0 && nRound < m_nRounds)
                listValues[std::size_t(nRound)] =
                        value.isBool() ? double(value.toBool()) : value.toDouble();
        }
        return listValues;
    }

    QStringList errors() const
    {
        QStringList listErrors;
        for (const QJsonObject &object : m_listAll) {
            if (object.contains(QStringLiteral("error"))) {
                // The round goes in with its own arg call; the three texts then go in together in
                // a single pass, so a percent sign with a digit inside an error message is not
                // taken for a placeholder.
                listErrors << QStringLiteral("round %1 %2 %3: %4")
                                      .arg(object.value(QStringLiteral("round")).toInt())
                                      .arg(object.value(QStringLiteral("kind")).toString(),
                                           object.value(QStringLiteral("row")).toString(),
                                           object.value(QStringLiteral("error")).toString());
            }
        }
        return listErrors;
    }

private:
    const int m_nRounds;
    QList<QJsonObject> m_listAll;
};

// Divides round by round, so both vectors must be indexed by round as perRound returns them. With
// A = 90, 40 and B = 100, 50 the result is 0.9, 0.8. The median is taken over these quotients
// afterwards, which is not the same as dividing two medians.
std::vector<double> ratios(const std::vector<double> &listA, const std::vector<double> &listB)
{
    std::vector<double> listOut;
    for (std::size_t i = 0; i < listA.size() && i < listB.size(); ++i)
        listOut.push_back(listB[i] > 0 ? listA[i] / listB[i] : qQNaN());
    return listOut;
}

QString number(double d, int nPrecision)
{
    // Without this a missing figure would appear in the tables as "nan".
    return qIsNaN(d) ? QStringLiteral("-") : QString::number(d, 'f', nPrecision);
}

// With several rounds it prints, for example, "1.02 (0.98-1.10)". One usable round has no spread,
// so only its value is shown.
QString withSpread(const Spread &spread, int nPrecision)
{
    if (spread.nCount == 0)
        return QStringLiteral("-");
    if (spread.nCount == 1)
        return number(spread.dMedian, nPrecision);
    return QStringLiteral("%1 (%2-%3)")
            .arg(number(spread.dMedian, nPrecision), number(spread.dMin, nPrecision),
                 number(spread.dMax, nPrecision));
}

// bKnown is looked at first, so a figure that was not measured reads n/a even though its
// comparison, made against NaN, came out false.
QString verdict(bool bKnown, bool bMet)
{
    return !bKnown ? QStringLiteral("n/a")
            : bMet ? QStringLiteral("met")
                   : QStringLiteral("NOT MET");
}

void line(const QString &strText)
{
    std::printf("%s\n", qPrintable(strText));
}

// The sign of the width selects the side: -27 pads on the right to 27 characters, 9 pads on the
// left to 9. Longer text is not cut, so it pushes the following columns out of line.
QString cell(const QString &strText, int nWidth)
{
    return nWidth < 0 ? strText.leftJustified(-nWidth) : strText.rightJustified(nWidth);
}

void row(const QStringList &listCells, const QList<int> &listWidths)
{
    QString strLine;
    // A column without a width of its own gets 12. A row may also have fewer cells than there are
    // widths, which the unit lines under the headings make use of.
    for (int i = 0; i < listCells.size(); ++i)
        strLine += cell(listCells.at(i), listWidths.value(i, 12)) + QLatin1Char(' ');
    // A row of blank cells is printed as an empty line, without trailing spaces.
    line(strLine.trimmed().isEmpty() ? QString() : strLine);
}

// The raw POSIX row a round-trip row is measured against: the same transport.
QString rawRowOf(const QString &strRow)
{
    return kLocalRows.contains(strRow) ? QStringLiteral("raw-unix") : QStringLiteral("raw");
}

// The peers a ZuSocket row competes with: the hand-written Qt socket and
// ZeroMQ of its own transport, and QtDBus, which runs on a local socket only.
QStringList peerRowsOf(const QString &strRow)
{
    if (kLocalRows.contains(strRow))
        return {QStringLiteral("qlocal"), QStringLiteral("zmq-ipc"), QStringLiteral("dbus")};
    return {QStringLiteral("qtcp"), QStringLiteral("zmq"), QStringLiteral("dbus")};
}

// The two members can disagree by design: the name belongs to one peer, while the per-round values
// may come from several.
struct BestPeer {
    QString strRow;               // the peer with the best median, empty when none ran
    std::vector<double> listBest; // per round, the best value any peer reached
};

// The best of the peers' per-round values of one field: the highest when
// bHigher, else the lowest. A peer that did not run leaves its rounds out.
BestPeer bestPeer(const Results &results, const QStringList &listPeers, const QString &strKind,
                  const QString &strKey, int nKeyValue, const QString &strField, bool bHigher)
{
    // Two selections run side by side. Take peer A with 10, 30, 30 and peer B with 20, 20, 20,
    // higher being better: listBest becomes 20, 30, 30, while strRow is A, whose median 30 beats
    // 20. The factor against listBest is therefore at least as strict as one against the named
    // peer alone.
    BestPeer best;
    double dBestMedian = qQNaN();
    for (const QString &strPeer : listPeers) {
        const auto values = results.perRound(strKind, strPeer, strKey, nKeyValue, strField);
        // The size comes from the first peer. The vectors of one Results all have one slot per
        // round, so the indexing below fits the other peers too.
        if (best.listBest.empty())
            best.listBest.assign(values.size(), qQNaN());
        for (std::size_t i = 0; i < values.size(); ++i) {
            // A missing value is skipped and an empty slot takes whatever comes first. The NaN
            // tests are needed because a comparison with NaN is false, and the slot would
            // otherwise never be filled.
            if (!qIsNaN(values[i])
                && (qIsNaN(best.listBest[i])
                    || (bHigher ? values[i] > best.listBest[i] : values[i] < best.listBest[i])))
                best.listBest[i] = values[i];
        }
        const double dMedian = spreadOf(values).dMedian;
        // The comparison is strict, so of two peers with the same median the one listed first
        // keeps the name.
        if (!qIsNaN(dMedian)
            && (qIsNaN(dBestMedian) || (bHigher ? dMedian > dBestMedian : dMedian < dBestMedian))) {
            dBestMedian = dMedian;
            best.strRow = strPeer;
        }
    }
    return best;
}

// Labels for the tables, keyed by row name and built on the first call. A row without an entry
// would be printed with an empty label, so a new name in kRoundTripRows needs one here as well.
const QMap<QString, QString> &roundTripNames()
{
    static const QMap<QString, QString> mapNames = {
            {QStringLiteral("raw"), QStringLiteral("raw POSIX TCP, TCP_NODELAY")},
            {QStringLiteral("qtcp"), QStringLiteral("QTcpSocket, one thread")},
            {QStringLiteral("zmq"), QStringLiteral("ZeroMQ REQ/REP, tcp://")},
            {QStringLiteral("zu-slot"), QStringLiteral("ZuSocketClient, from slot")},
            {QStringLiteral("zu-thread"), QStringLiteral("ZuSocketClient, 2nd thread")},
            {QStringLiteral("zu-reply-thread"), QStringLiteral("reply from a second thread")},
            {QStringLiteral("zu-future-thread"), QStringLiteral("future from a second thread")},
            {QStringLiteral("raw-unix"), QStringLiteral("raw POSIX local socket")},
            {QStringLiteral("qlocal"), QStringLiteral("QLocalSocket, one thread")},
            {QStringLiteral("zmq-ipc"), QStringLiteral("ZeroMQ REQ/REP, ipc://")},
            {QStringLiteral("dbus"), QStringLiteral("QtDBus peer-to-peer")},
            {QStringLiteral("zu-slot-unix"), QStringLiteral("ZuSocketClient, local, slot")}};
    return mapNames;
}

void printRoundTrips(const Results &results)
{
    const QMap<QString, QString> &mapNames = roundTripNames();
    const QList<int> listWidths = {-27, 22, 9, 9, 8, 8, 7, 19, 8};
    line(QStringLiteral("== Lock-step round trips (32-byte requests; median over rounds, min-max "
                        "in brackets)"));
    line(QStringLiteral("   CPU: this host process, all threads, user+sys per round trip; +comp "
                        "adds the companion's;"));
    line(QStringLiteral("   cs: the host process's context switches per round trip (getrusage, "
                        "voluntary + involuntary);"));
    line(QStringLiteral("   ratios are to the raw POSIX row of the same transport in the same "
                        "round"));
    for (int nAnswer : kAnswerSizes) {
        // Bound to the answer size of this pass, so that the table below can ask for a figure by
        // row and field alone.
        auto field = [&](const QString &strRow, const char *pField) {
            return results.perRound(QStringLiteral("roundtrip"), strRow, QStringLiteral("answer"),
                                    nAnswer, QString::fromLatin1(pField));
        };
        line(QString());
        line(QStringLiteral("-- %1-byte answers").arg(nAnswer));
        row({QStringLiteral("row"), QStringLiteral("round trips/s"), QStringLiteral("median"),
             QStringLiteral("p99"), QStringLiteral("CPU"), QStringLiteral("+comp"),
             QStringLiteral("cs"), QStringLiteral("ratio to raw"), QStringLiteral("p99/raw")},
            listWidths);
        row({QString(), QString(), QStringLiteral("us"), QStringLiteral("us"), QStringLiteral("us"),
             QStringLiteral("us")},
            listWidths);
        for (const QString &strRow : kRoundTripRows) {
            // raw-unix is the first of the local rows, so the empty line before it parts the two
            // transports. That holds only while the TCP rows come first in kRoundTripRows.
            if (strRow == QLatin1String("raw-unix"))
                line(QString());
            const auto rtps = field(strRow, "rtps");
            // Rates and ratios are shown with their spread, the other columns as medians only.
            // Both ratio columns divide by the raw row of the same transport, so the raw rows
            // themselves read 1.00. Higher is better for the rate ratio, lower for p99/raw.
            row({mapNames.value(strRow), withSpread(spreadOf(rtps), 0),
                 number(spreadOf(field(strRow, "median_us")).dMedian, 1),
                 number(spreadOf(field(strRow, "p99_us")).dMedian, 1),
                 number(spreadOf(field(strRow, "cpu_us")).dMedian, 1),
                 number(spreadOf(field(strRow, "cpu_pair_us")).dMedian, 1),
                 number(spreadOf(field(strRow, "ctxsw")).dMedian, 2),
                 withSpread(spreadOf(ratios(rtps, field(rawRowOf(strRow), "rtps"))), 2),
                 number(spreadOf(ratios(field(strRow, "p99_us"), field(rawRowOf(strRow), "p99_us")))
                                .dMedian,
                        2)},
                listWidths);
        }
    }
    line(QString());
    line(QStringLiteral("-- ZuSocket rows against the best peer of their transport in the same "
                        "round (QTcpSocket or QLocalSocket by hand, ZeroMQ, QtDBus)"));
    const QList<int> listPeerWidths = {-27, 7, 19, 14, 19, 8};
    row({QStringLiteral("row"), QStringLiteral("answer"), QStringLiteral("x raw"),
         QStringLiteral("best peer"), QStringLiteral("x best peer"), QStringLiteral("ahead?")},
        listPeerWidths);
    for (int nAnswer : kAnswerSizes) {
        for (const QString &strRow :
             {QStringLiteral("zu-slot"), QStringLiteral("zu-thread"),
              QStringLiteral("zu-reply-thread"), QStringLiteral("zu-future-thread"),
              QStringLiteral("zu-slot-unix")}) {
            const auto rtps =
                    results.perRound(QStringLiteral("roundtrip"), strRow, QStringLiteral("answer"),
                                     nAnswer, QStringLiteral("rtps"));
            const BestPeer best =
                    bestPeer(results, peerRowsOf(strRow), QStringLiteral("roundtrip"),
                             QStringLiteral("answer"), nAnswer, QStringLiteral("rtps"), true);
            // Taken against the best value of each round, so the peer named in the next column
            // need not be the one that set the mark in every round.
            const Spread toBest = spreadOf(ratios(rtps, best.listBest));
            // The count is tested before the median in the last cell, because NaN > 1 is false and
            // a row that did not run would read NO. A factor of exactly 1 also counts as not
            // ahead.
            row({mapNames.value(strRow), QString::number(nAnswer),
                 withSpread(spreadOf(ratios(rtps,
                                            results.perRound(QStringLiteral("roundtrip"),
                                                             rawRowOf(strRow),
                                                             QStringLiteral("answer"), nAnswer,
                                                             QStringLiteral("rtps")))),
                            2),
                 best.strRow.isEmpty() ? QStringLiteral("-") : best.strRow, withSpread(toBest, 2),
                 toBest.nCount == 0           ? QStringLiteral("n/a")
                         : toBest.dMedian > 1 ? QStringLiteral("yes")
                                              : QStringLiteral("NO")},
                listPeerWidths);
        }
    }
}

void printFanIn(const Results &results)
{
    line(QString());
    line(QStringLiteral(
            "== Server fan-in, 70-byte frames (messages/s; CPU ns per message, host process)"));
    line(QStringLiteral("   x qt: ZuSocketServer over the single-threaded QTcpServer host; x hdl: "
                        "over the same host calling a handler per message"));
    line(QStringLiteral("   goal: x qt >= %1 at 1, >= %2 at 8 and 64; ZuSocketServer CPU <= %3 "
                        "ns per message at 8; nothing lost, order kept")
                 .arg(fanInGoal(1))
                 .arg(fanInGoal(8))
                 .arg(kFanInCpuGoalNs));
    const QList<int> listWidths = {-6, 25, 7, 25, 7, 25, 7, 19, 19, 7, 9};
    row({QStringLiteral("conns"), QStringLiteral("QTcpServer host msg/s"), QStringLiteral("CPU"),
         QStringLiteral("handler host msg/s"), QStringLiteral("CPU"),
         QStringLiteral("ZuSocketServer msg/s"), QStringLiteral("CPU"), QStringLiteral("x qt"),
         QStringLiteral("x hdl"), QStringLiteral("intact"), QStringLiteral("goal")},
        listWidths);
    for (int nConns : kFanInConns) {
        auto field = [&](const char *pHost, const char *pField) {
            return results.perRound(QStringLiteral("fanin"), QString::fromLatin1(pHost),
                                    QStringLiteral("conns"), nConns, QString::fromLatin1(pField));
        };
        const auto qt = field("qt", "mps");
        const auto handler = field("qt-handler", "mps");
        const auto zu = field("zu", "mps");
        const Spread ratio = spreadOf(ratios(zu, qt));
        const Spread cpu = spreadOf(field("zu", "cpu_ns"));
        // One flag for the three hosts together, so a loss in a Qt host also turns the column to
        // NO and fails the goal of that line.
        bool bIntact = true;
        for (const char *pHost : {"qt", "qt-handler", "zu"}) {
            const Spread intact = spreadOf(field(pHost, "intact"));
            // Booleans arrive as 1 and 0, so a minimum of 1 means that no reported round was
            // damaged: 1, 1, 0 has the median 1 but the minimum 0. A host without any result
            // counts as not intact.
            bIntact = bIntact && intact.nCount > 0 && intact.dMin == 1;
        }
        // Rate and integrity are needed at each connection count; the CPU limit joins in at 8
        // connections only. Whether the verdict is n/a depends on the ratio alone, so a missing
        // CPU figure at 8 reads as not met.
        bool bMet = ratio.nCount > 0 && bIntact && ratio.dMedian >= fanInGoal(nConns);
        if (nConns == 8)
            bMet = bMet && cpu.nCount > 0 && cpu.dMedian <= kFanInCpuGoalNs;
        row({QString::number(nConns), withSpread(spreadOf(qt), 0),
             number(spreadOf(field("qt", "cpu_ns")).dMedian, 0), withSpread(spreadOf(handler), 0),
             number(spreadOf(field("qt-handler", "cpu_ns")).dMedian, 0),
             withSpread(spreadOf(zu), 0), number(cpu.dMedian, 0), withSpread(ratio, 2),
             withSpread(spreadOf(ratios(zu, handler)), 2),
             bIntact ? QStringLiteral("yes") : QStringLiteral("NO"),
             verdict(ratio.nCount > 0, bMet)},
            listWidths);
    }
}

void printMemory(const Results &results)
{
    line(QString());
    line(QStringLiteral("== Peak memory (VmHWM, MiB) under a 5 s flood of 70-byte frames, host "
                        "thread blocked 2 s"));
    line(QStringLiteral("   goal: ZuSocketServer and ZuSocketClient <= 64 MiB"));
    const QList<int> listWidths = {-27, 22, 14, 9};
    row({QStringLiteral("host"), QStringLiteral("peak MiB"), QStringLiteral("frames sent"),
         QStringLiteral("goal")},
        listWidths);
    const QMap<QString, QString> mapNames = {
            {QStringLiteral("qt-server"), QStringLiteral("QTcpServer, one thread")},
            {QStringLiteral("zu-server"), QStringLiteral("ZuSocketServer")},
            {QStringLiteral("qt-client"), QStringLiteral("QTcpSocket, one thread")},
            {QStringLiteral("zu-client"), QStringLiteral("ZuSocketClient")}};
    for (const QString &strHost : kMemoryHosts) {
        std::vector<double> peak = results.perRound(QStringLiteral("memory"), strHost, QString(), 0,
                                                    QStringLiteral("peak_kib"));
        // The field is in KiB and the table and its goal in MiB: 65536 KiB is exactly 64 and still
        // meets the goal. NaN passes through the division unchanged.
        for (double &d : peak)
            d /= 1024;
        const Spread spread = spreadOf(peak);
        const bool bZu = strHost.startsWith(QLatin1String("zu"));
        row({mapNames.value(strHost), withSpread(spread, 1),
             number(spreadOf(results.perRound(QStringLiteral("memory"), strHost, QString(), 0,
                                              QStringLiteral("sent")))
                            .dMedian,
                    0),
             bZu ? verdict(spread.nCount > 0, spread.dMax <= 64) : QStringLiteral("-")},
            listWidths);
    }
}

void printFrameReader(const Results &results)
{
    line(QString());
    line(QStringLiteral("== Frame reader, 64-byte payloads cut and decoded (MB/s; goal >= 3000 "
                        "for ASCII, >= 1500 for mixed UTF-8, at 1 and 16 MiB)"));
    const QList<int> listWidths = {-27, 22, 9};
    // Each payload is paired with its goal in MB/s. The row name is put together from the payload
    // and the size, for example "ascii 16 MiB", and must equal the "row" text of the results to
    // the letter.
    for (const auto &payload : {std::make_pair(QStringLiteral("ascii"), 3000.0),
                                std::make_pair(QStringLiteral("utf8"), 1500.0)}) {
        for (int nMiB : {1, 4, 16}) {
            const QString strRow = QStringLiteral("%1 %2 MiB").arg(payload.first).arg(nMiB);
            const Spread spread = spreadOf(results.perRound(QStringLiteral("framereader"), strRow,
                                                            QString(), 0, QStringLiteral("mbps")));
            // The 4 MiB rows are shown for information and get a dash, since the goals are set at
            // 1 and 16 MiB.
            row({strRow, withSpread(spread, 0),
                 nMiB == 4 ? QStringLiteral("-")
                           : verdict(spread.nCount > 0, spread.dMedian >= payload.second)},
                listWidths);
        }
    }
}

void printAnswerDecode(const Results &results)
{
    line(QString());
    line(QStringLiteral(
            "== JSON answers decoded through text and from their bytes, and by Qt's "
            "parser (us per answer, wall and CPU; x qt: Qt's wall time over this one)"));
    const QList<int> listWidths = {-27, 22, 22, 19};
    for (const QString &strAnswer : {QStringLiteral("1 KiB ascii"), QStringLiteral("64 KiB ascii"),
                                     QStringLiteral("64 KiB utf8")}) {
        auto field = [&](const QString &strPath, const char *pField) {
            return results.perRound(QStringLiteral("answerdecode"),
                                    strAnswer + QLatin1Char(' ') + strPath, QString(), 0,
                                    QString::fromLatin1(pField));
        };
        for (const QString &strPath :
             {QStringLiteral("text"), QStringLiteral("bytes"), QStringLiteral("qt")}) {
            // Scales after the summary, which is the same as scaling each round because the factor
            // is constant and positive: 12500 ns prints as 12.5. With no rounds the NaN values
            // stay NaN and the cell is a dash.
            auto perAnswer = [&](const char *pField) {
                Spread spread = spreadOf(field(strPath, pField));
                spread.dMedian /= 1000;
                spread.dMin /= 1000;
                spread.dMax /= 1000;
                return withSpread(spread, 1);
            };
            // The last column divides the time of Qt's parser by that of this path, so above 1 is
            // faster than Qt, and the "qt" row itself reads 1.00.
            row({strAnswer + QLatin1Char(' ') + strPath, perAnswer("wall_ns"), perAnswer("cpu_ns"),
                 withSpread(spreadOf(ratios(field(QStringLiteral("qt"), "wall_ns"),
                                            field(strPath, "wall_ns"))),
                            2)},
                listWidths);
        }
    }
}

void printIdle(const Results &results)
{
    line(QString());
    line(QStringLiteral("== Idle ZuSocketServer connections: per connection, and what is left "
                        "after they leave"));
    line(QStringLiteral(
            "   goal: one thread, <= 2 descriptors, <= 64 KiB each; no thread or descriptor left"));
    const QList<int> listWidths = {-6, 8, 6, 12, 11, 9, 13, 11, 9};
    row({QStringLiteral("conns"), QStringLiteral("threads"), QStringLiteral("fds"),
         QStringLiteral("RSS KiB"), QStringLiteral("threads"), QStringLiteral("fds"),
         QStringLiteral("RSS KiB"), QStringLiteral("connect"), QStringLiteral("goal")},
        listWidths);
    row({QString(), QStringLiteral("each"), QStringLiteral("each"), QStringLiteral("each"),
         QStringLiteral("left"), QStringLiteral("left"), QStringLiteral("left"),
         QStringLiteral("ms")},
        listWidths);
    for (int nConns : kIdleConns) {
        // Reduces a field to its median over rounds. It is NaN when the case gave nothing, which
        // number() prints as a dash.
        auto median = [&](const char *pField) {
            return spreadOf(results.perRound(QStringLiteral("idle"), QStringLiteral("zu"),
                                             QStringLiteral("conns"), nConns,
                                             QString::fromLatin1(pField)))
                    .dMedian;
        };
        const double dThreads = median("threads_per_conn");
        const double dFds = median("fds_per_conn");
        const double dRss = median("rss_kib_per_conn");
        // A NaN in any of these makes the result false. The verdict below turns that into n/a only
        // if the thread figure is the missing one. The two "left" medians must be exactly 0, so a
        // single thread that stays behind in most rounds fails the line.
        const bool bMet = dThreads <= 1.0 && dFds <= 2.0 && dRss <= 64
                && median("threads_left") == 0 && median("fds_left") == 0;
        row({QString::number(nConns), number(dThreads, 2), number(dFds, 2), number(dRss, 1),
             number(median("threads_left"), 0), number(median("fds_left"), 0),
             number(median("rss_kib_left"), 0), number(median("connect_ms"), 0),
             verdict(!qIsNaN(dThreads), bMet)},
            listWidths);
    }
}

QString sizeName(int nBytes)
{
    // 1024 gives "1 KiB" and 65536 gives "64 KiB"; 32 or 1500 is not a whole number of KiB and
    // stays in bytes.
    if (nBytes >= 1024 && nBytes % 1024 == 0)
        return QStringLiteral("%1 KiB").arg(nBytes / 1024);
    return QStringLiteral("%1 B").arg(nBytes);
}

// The verdict beside a figure against its best peer: "yes" or "NO" and the
// factor by which ZuSocket is ahead (above 1) or behind.
QString aheadCell(const Spread &factor)
{
    // Tested first because the median is NaN without values and would read as NO. The choice uses
    // the unrounded median, so a factor of 1.004 prints as "yes (1.00x)".
    if (factor.nCount == 0)
        return QStringLiteral("n/a");
    return QStringLiteral("%1 (%2x)")
            .arg(factor.dMedian > 1 ? QStringLiteral("yes") : QStringLiteral("NO"),
                 number(factor.dMedian, 2));
}

// One line per goal: this run's figure (median over rounds, min-max), the
// goal, met or not, and the best peer beside it. The factor against the peer is
// taken round by round: ZuSocket's rate over the peer's, or the peer's cost
// over ZuSocket's, so that above 1 is ahead either way.
void printGoals(const Results &results)
{
    line(QString());
    line(QStringLiteral("== Goals (median over rounds, min-max in brackets; best peer: the best "
                        "of the hand-written Qt socket,"));
    line(QStringLiteral("   ZeroMQ and QtDBus for round trips, the single-threaded Qt host for "
                        "fan-in, Qt's parser for JSON;"));
    line(QStringLiteral("   ahead of it?: ZuSocket's rate over the peer's, or the peer's cost over "
                        "ZuSocket's, round by round: above 1 is ahead)"));
    const QList<int> listWidths = {-54, 20, 8, 8, 18, 14};
    row({QStringLiteral("figure"), QStringLiteral("this run"), QStringLiteral("goal"),
         QStringLiteral("met?"), QStringLiteral("best peer"), QStringLiteral("ahead of it?")},
        listWidths);
    // peer: the best peer's figure in the unit of spread; factor as described above.
    auto goal = [&](const QString &strName, const Spread &spread, int nPrecision, bool bAtLeast,
                    double dGoal, const QString &strPeer, const Spread &peer,
                    const Spread &factor) {
        const bool bMet = bAtLeast ? spread.dMedian >= dGoal : spread.dMedian <= dGoal;
        // An empty peer name or a peer without values blanks both peer columns. Goals without a
        // competitor use this by passing an empty name and default spreads.
        const bool bPeer = !strPeer.isEmpty() && peer.nCount > 0;
        row({strName, withSpread(spread, nPrecision),
             (bAtLeast ? QStringLiteral(">= ") : QStringLiteral("<= ")) + QString::number(dGoal),
             verdict(spread.nCount > 0, bMet),
             bPeer ? strPeer + QLatin1Char(' ') + number(peer.dMedian, nPrecision)
                   : QStringLiteral("-"),
             bPeer ? aheadCell(factor) : QStringLiteral("-")},
            listWidths);
    };
    auto roundTrip = [&](const QString &strRow, int nAnswer, const char *pField) {
        return results.perRound(QStringLiteral("roundtrip"), strRow, QStringLiteral("answer"),
                                nAnswer, QString::fromLatin1(pField));
    };
    // A round-trip rate against the raw row of its transport and the fastest peer.
    auto rateGoal = [&](const QString &strName, const QString &strRow, int nAnswer, double dGoal) {
        const auto rtps = roundTrip(strRow, nAnswer, "rtps");
        const auto raw = roundTrip(rawRowOf(strRow), nAnswer, "rtps");
        const BestPeer best =
                bestPeer(results, peerRowsOf(strRow), QStringLiteral("roundtrip"),
                         QStringLiteral("answer"), nAnswer, QStringLiteral("rtps"), true);
        goal(strName, spreadOf(ratios(rtps, raw)), 2, true, dGoal, best.strRow,
             spreadOf(ratios(roundTrip(best.strRow, nAnswer, "rtps"), raw)),
             spreadOf(ratios(rtps, best.listBest)));
    };
    // A per-round-trip cost at 32 B against the cheapest peer.
    auto costGoal = [&](const QString &strName, const QString &strRow, const char *pField,
                        int nPrecision, double dGoal) {
        const auto cost = roundTrip(strRow, 32, pField);
        const BestPeer best =
                bestPeer(results, peerRowsOf(strRow), QStringLiteral("roundtrip"),
                         QStringLiteral("answer"), 32, QString::fromLatin1(pField), false);
        goal(strName, spreadOf(cost), nPrecision, false, dGoal, best.strRow,
             spreadOf(roundTrip(best.strRow, 32, pField)), spreadOf(ratios(best.listBest, cost)));
    };
    // The largest answers have a lower goal than the other two sizes.
    for (int nAnswer : kAnswerSizes)
        rateGoal(QStringLiteral("slot round trip, TCP, %1, x raw TCP").arg(sizeName(nAnswer)),
                 QStringLiteral("zu-slot"), nAnswer, nAnswer == 65536 ? 0.75 : 0.85);
    for (int nAnswer : kAnswerSizes)
        rateGoal(QStringLiteral("local socket, %1, x raw local").arg(sizeName(nAnswer)),
                 QStringLiteral("zu-slot-unix"), nAnswer,
                 nAnswer == 32             ? 0.60
                         : nAnswer == 1024 ? 0.55
                                           : 0.50);
    // A second thread's requests are measured on the reply path, which
    // delivers to the requester with one hop.
    rateGoal(QStringLiteral("reply from a second thread, 32 B, x raw TCP"),
             QStringLiteral("zu-reply-thread"), 32, 0.80);
    costGoal(QStringLiteral("host context switches per round trip (slot, TCP, 32 B)"),
             QStringLiteral("zu-slot"), "ctxsw", 2, 1.0);
    costGoal(QStringLiteral("host CPU us per round trip, 32 B (slot, TCP)"),
             QStringLiteral("zu-slot"), "cpu_us", 1, 18);

    // Unlike the lambda in printFanIn, this one takes the connection count as an argument, because
    // the CPU goal further down asks for 8 connections outside the loop.
    auto fanIn = [&](const char *pHost, int nConns, const char *pField) {
        return results.perRound(QStringLiteral("fanin"), QString::fromLatin1(pHost),
                                QStringLiteral("conns"), nConns, QString::fromLatin1(pField));
    };
    for (int nConns : kFanInConns) {
        const Spread ratio =
                spreadOf(ratios(fanIn("zu", nConns, "mps"), fanIn("qt", nConns, "mps")));
        // The peer is the divisor itself, so its own figure in this unit is qt over qt, 1.00 for
        // the rounds it ran, and the factor is the same ratio as the goal's figure. Without a
        // usable ratio the peer name is left empty and the columns show dashes.
        goal(QStringLiteral("fan-in at %1, x single-threaded Qt host").arg(nConns), ratio, 2, true,
             fanInGoal(nConns), ratio.nCount ? QStringLiteral("qt") : QString(),
             spreadOf(ratios(fanIn("qt", nConns, "mps"), fanIn("qt", nConns, "mps"))), ratio);
    }
    // A cost, so the factor is the peer's time over this one: 250 ns against 100 ns gives 2.50.
    // The figure of 100 itself still meets the goal, since the limit is included.
    goal(QStringLiteral("server CPU ns per message at 8"), spreadOf(fanIn("zu", 8, "cpu_ns")), 0,
         false, kFanInCpuGoalNs, QStringLiteral("qt"), spreadOf(fanIn("qt", 8, "cpu_ns")),
         spreadOf(ratios(fanIn("qt", 8, "cpu_ns"), fanIn("zu", 8, "cpu_ns"))));
    for (const char *pAnswer : {"1 KiB ascii", "64 KiB ascii"}) {
        auto decode = [&](const char *pPath) {
            return results.perRound(QStringLiteral("answerdecode"),
                                    QStringLiteral("%1 %2").arg(QString::fromLatin1(pAnswer),
                                                                QString::fromLatin1(pPath)),
                                    QString(), 0, QStringLiteral("wall_ns"));
        };
        // Qt's time over that of the "bytes" path, taken per round: 9000 ns against 3000 ns is
        // 3.00 and meets the goal of 2. The "text" path has no goal here.
        const Spread ratio = spreadOf(ratios(decode("qt"), decode("bytes")));
        goal(QStringLiteral("JSON answer to QVariant, %1, x Qt's parser")
                     .arg(QString::fromLatin1(pAnswer)),
             ratio, 2, true, 2, ratio.nCount ? QStringLiteral("qt") : QString(),
             spreadOf(ratios(decode("qt"), decode("qt"))), ratio);
    }

    line(QString());
    line(QStringLiteral("-- other goals this run measures"));
    // For goals without a competitor: the empty peer name makes goal() print dashes in the last
    // two columns.
    auto plain = [&](const QString &strName, const Spread &spread, int nPrecision, bool bAtLeast,
                     double dGoal) {
        goal(strName, spread, nPrecision, bAtLeast, dGoal, QString(), Spread(), Spread());
    };
    plain(QStringLiteral("frame reader, 64-byte ASCII, 16 MiB, MB/s"),
          spreadOf(results.perRound(QStringLiteral("framereader"), QStringLiteral("ascii 16 MiB"),
                                    QString(), 0, QStringLiteral("mbps"))),
          0, true, 3000);
    plain(QStringLiteral("frame reader, 64-byte mixed UTF-8, 16 MiB, MB/s"),
          spreadOf(results.perRound(QStringLiteral("framereader"), QStringLiteral("utf8 16 MiB"),
                                    QString(), 0, QStringLiteral("mbps"))),
          0, true, 1500);
    // Fixed at 1000 connections, where a cost per connection is averaged over the most of them.
    auto idle = [&](const char *pField) {
        return spreadOf(results.perRound(QStringLiteral("idle"), QStringLiteral("zu"),
                                         QStringLiteral("conns"), 1000,
                                         QString::fromLatin1(pField)));
    };
    plain(QStringLiteral("idle connection (of 1000): threads"), idle("threads_per_conn"), 2, false,
          1);
    plain(QStringLiteral("idle connection (of 1000): descriptors"), idle("fds_per_conn"), 2, false,
          2);
    plain(QStringLiteral("idle connection (of 1000): KiB"), idle("rss_kib_per_conn"), 1, false, 32);
}

// ---- data for bench/run's pictures: one file per series, two columns and more

// Writes strText to strDir/strName unless it is empty; false only on a failed write.
bool writeSeries(const QString &strDir, const QString &strName, const QString &strText)
{
    // An empty text means that the case gave no data. No file is created then, and one already
    // there under that name is left as it was, so plot into a new directory if old series must not
    // mix with new ones.
    if (strText.isEmpty())
        return true;
    QFile file(strDir + QLatin1Char('/') + strName);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            && file.write(strText.toUtf8()) >= 0;
}

// The JSON lines of one kind and row (and answer size, unless negative), in round order.
QList<QJsonObject> objectsOf(const QList<QJsonObject> &listAll, const QString &strKind,
                             const QString &strRow, int nAnswer)
{
    // Keeps the order of the input, which is round order because main adds results as the rounds
    // go by. writePlotData relies on this when it takes the last element as the last round.
    QList<QJsonObject> listOut;
    for (const QJsonObject &object : listAll) {
        if (object.value(QStringLiteral("kind")).toString() == strKind
            && object.value(QStringLiteral("row")).toString() == strRow
            && (nAnswer < 0 || object.value(QStringLiteral("answer")).toInt() == nAnswer)
            && !object.contains(QStringLiteral("error")))
            listOut << object;
    }
    return listOut;
}

bool writePlotData(const QString &strDir, const Results &results)
{
    // mkpath also succeeds when the directory is already there. After a failure the function goes
    // on, and the result stays false.
    bool bOk = QDir().mkpath(strDir);
    // Latency: per row, the median over rounds of each quantile (percent, us).
    for (int nAnswer : kAnswerSizes) {
        for (const QString &strRow : kRoundTripRows) {
            // Collects the values of each quantile over the rounds. The map is sorted by key, so
            // the lines of the file rise with the percentile. Rounds fall together only if they
            // give the same number for a quantile, as the key is compared exactly.
            std::map<double, std::vector<double>> mapValues;
            for (const QJsonObject &object :
                 objectsOf(results.all(), QStringLiteral("roundtrip"), strRow, nAnswer)) {
                for (const QJsonValue &pair :
                     object.value(QStringLiteral("quantiles_us")).toArray())
                    mapValues[pair.toArray().at(0).toDouble()].push_back(
                            pair.toArray().at(1).toDouble());
            }
            QString strText;
            // The key is a fraction and the file wants percent, so 0.999 becomes 99.9. Six
            // significant digits hide the binary rounding of the product.
            for (const auto &entry : mapValues)
                strText += QStringLiteral("%1 %2\n")
                                   .arg(entry.first * 100, 0, 'g', 6)
                                   .arg(spreadOf(entry.second).dMedian, 0, 'f', 2);
            // writeSeries stands before the && so that it is called even after an earlier failure.
            // With the operands swapped, the first failed file would stop the rest from being
            // written.
            bOk = writeSeries(strDir, QStringLiteral("latency-%1-%2.dat").arg(nAnswer).arg(strRow),
                              strText)
                    && bOk;
        }
    }
    // Fan-in: per host, connections, median, min and max messages/s.
    for (const char *pHost : {"qt", "qt-handler", "zu"}) {
        QString strText;
        for (int nConns : kFanInConns) {
            const Spread spread = spreadOf(
                    results.perRound(QStringLiteral("fanin"), QString::fromLatin1(pHost),
                                     QStringLiteral("conns"), nConns, QStringLiteral("mps")));
            // A count without results is left out, so the file has a gap there and no "nan".
            if (spread.nCount > 0)
                strText += QStringLiteral("%1 %2 %3 %4\n")
                                   .arg(nConns)
                                   .arg(spread.dMedian, 0, 'f', 0)
                                   .arg(spread.dMin, 0, 'f', 0)
                                   .arg(spread.dMax, 0, 'f', 0);
        }
        bOk = writeSeries(strDir, QStringLiteral("fanin-%1.dat").arg(QString::fromLatin1(pHost)),
                          strText)
                && bOk;
    }
    // Memory: per host, the resident size over the flood of the last round (seconds, MiB).
    for (const QString &strHost : kMemoryHosts) {
        const QList<QJsonObject> listRuns =
                objectsOf(results.all(), QStringLiteral("memory"), strHost, -1);
        QString strText;
        // Only one run is drawn, because the samples of separate runs need not fall on the same
        // moments and could not be combined point by point. The series holds KiB: 51200 is written
        // as 50.00.
        if (!listRuns.isEmpty()) {
            for (const QJsonValue &pair :
                 listRuns.last().value(QStringLiteral("rss_series")).toArray())
                strText += QStringLiteral("%1 %2\n")
                                   .arg(pair.toArray().at(0).toDouble(), 0, 'f', 2)
                                   .arg(pair.toArray().at(1).toDouble() / 1024, 0, 'f', 2);
        }
        bOk = writeSeries(strDir, QStringLiteral("memory-%1.dat").arg(strHost), strText) && bOk;
    }
    return bOk;
}

// Counts the CPUs this process may run on, which taskset or a container's CPU set can make fewer
// than those online. main prints both, since results from a restricted run are hard to compare
// with others. A failed call gives -1.
int cpuCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
}

} // namespace

int main(int argc, char **argv)
{
    // Has to exist before the parser reads the arguments and before runCase asks for the
    // application's directory.
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("rounds"), QStringLiteral("Rounds to run."),
                      QStringLiteral("n"), QStringLiteral("5")});
    parser.addOption({QStringLiteral("quick"),
                      QStringLiteral("Shorter cases, one round unless --rounds says otherwise.")});
    parser.addOption({QStringLiteral("only"), QStringLiteral("Comma-separated sections to run."),
                      QStringLiteral("list")});
    parser.addOption({QStringLiteral("plots"),
                      QStringLiteral("Directory for the data files of bench/run's pictures."),
                      QStringLiteral("dir")});
    parser.process(app);

    Settings settings;
    settings.bQuick = parser.isSet(QStringLiteral("quick"));
    // An explicit --rounds wins over --quick; without it a quick run has one round and a normal
    // run the default 5. Text that is not a number converts to 0, and qMax raises that and
    // negative values to 1.
    settings.nRounds = qMax(1,
                            parser.isSet(QStringLiteral("rounds")) || !settings.bQuick
                                    ? parser.value(QStringLiteral("rounds")).toInt()
                                    : 1);
    if (parser.isSet(QStringLiteral("only")))
        settings.listOnly =
                parser.value(QStringLiteral("only")).split(QLatin1Char(','), Qt::SkipEmptyParts);

    line(QStringLiteral("ZuSocket benchmark: %1 round(s)%2, %3 CPU(s) available to it of %4 "
                        "online, %5, Qt %6")
                 .arg(settings.nRounds)
                 .arg(settings.bQuick ? QStringLiteral(", quick") : QString())
                 .arg(cpuCount())
                 .arg(sysconf(_SC_NPROCESSORS_ONLN))
                 .arg(QSysInfo::prettyProductName(), QString::fromLatin1(qVersion())));
    // Brings the heading out before the first case, which may run for a long time without printing
    // anything.
    std::fflush(stdout);

    const QList<QList<Case>> listSections = sections(settings);
    Results results(settings.nRounds);
    const double dStart = BenchHost::monotonicSeconds();
    // Rounds are the outermost loop, so the runs of one case are spread over the whole session,
    // and a change in the machine's speed touches one round of many cases and not all rounds of
    // one.
    for (int nRound = 0; nRound < settings.nRounds; ++nRound) {
        for (const QList<Case> &listCases : rotated(listSections, nRound)) {
            // Moves by three cases a round, so round 1 starts the round trips at index 3,
            // "zu-slot" with 32-byte answers, and the fan-in cases at 8 connections, since three
            // hosts share each count. Cases that ran early in one round run at another point in
            // later ones.
            for (const Case &c : rotated(listCases, nRound * 3))
                for (const QJsonObject &object : runCase(c, nRound))
                    results.add(object);
        }
    }

    line(QString());
    line(QStringLiteral("==================== results (%1 s) ====================")
                 .arg(BenchHost::monotonicSeconds() - dStart, 0, 'f', 0));
    // The same test that sections() applies, so a table is printed for the sections that were run
    // and not for the others.
    auto chosen = [&](const char *pKind) {
        return settings.listOnly.isEmpty()
                || settings.listOnly.contains(QString::fromLatin1(pKind));
    };
    if (chosen("roundtrip"))
        printRoundTrips(results);
    if (chosen("fanin"))
        printFanIn(results);
    if (chosen("memory"))
        printMemory(results);
    if (chosen("framereader"))
        printFrameReader(results);
    if (chosen("answerdecode"))
        printAnswerDecode(results);
    if (chosen("idle"))
        printIdle(results);
    // Printed whatever --only says; goals of sections that did not run read n/a.
    printGoals(results);
    // A failure here is reported on standard error and leaves the exit status alone, as the tables
    // are already out.
    if (parser.isSet(QStringLiteral("plots"))
        && !writePlotData(parser.value(QStringLiteral("plots")), results))
        std::fprintf(stderr, "bench_suite: could not write the plot data\n");
    const QStringList listErrors = results.errors();
    if (!listErrors.isEmpty()) {
        line(QString());
        line(QStringLiteral("== Cases that failed"));
        for (const QString &strError : listErrors)
            line(QStringLiteral("   ") + strError);
    }
    // The status does not reflect missed goals or failed cases; a script has to read the printed
    // lines for those.
    return 0;
}
