// SPDX-License-Identifier: MIT
#include "ZuCheckCase.h"
#include "ZuCheckSession.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QVector>

#include <algorithm>

namespace {

// Also fixes how much p99 can tell: with 1000 samples it is the one at index 990, with nine behind
// it. The text of case 5.1 repeats this number.
constexpr int kRoundTrips = 1000;
// Slower than this and a host's user notices; the library itself waits for ever.
constexpr qint64 kSlowAnswerNs = 1000LL * 1000 * 1000;

// Converts before dividing to keep the fraction: 1500000 ns gives 1.5.
double milliseconds(qint64 nNs)
{
    return double(nNs) / 1e6;
}

ZuCheckResult roundTrips(ZuCheckSession &session)
{
    QVector<qint64> listNs;
    listNs.reserve(kRoundTrips);
    // The session's counter may already include earlier cases, so only the difference belongs to
    // this one.
    const int nReconnectsBefore = session.reconnects();
    QElapsedTimer total;
    total.start();
    for (int i = 0; i < kRoundTrips; ++i) {
        QString strError;
        ZuCheckAnswer answer;
        QElapsedTimer timer;
        // Started anew for each request, so whatever roundTrip() does before it returns is part of
        // that sample.
        timer.start();
        if (!session.roundTrip("raw:ping", answer, strError))
            return ZuCheckResult::fail(QStringLiteral("after %1 of %2 round trips: %3")
                                               .arg(i)
                                               .arg(kRoundTrips)
                                               .arg(strError));
        listNs.append(timer.nsecsElapsed());
    }
    // Read before the sort, so that sorting does not lower the rate.
    const qint64 nTotalNs = total.nsecsElapsed();
    std::sort(listNs.begin(), listNs.end());
    // After the ascending sort the indexes are 500 for p50 and 990 for p99.
    const qint64 nP50 = listNs.at(listNs.size() / 2);
    const qint64 nP99 = listNs.at(listNs.size() * 99 / 100);
    // The rate comes from the total time, not from the samples: 1000 trips in 2.5 s give 400 per
    // second.
    QString strFigures =
            QStringLiteral("%1 lock-step round trips: %2 per second, p50 %3 ms, p99 %4 ms")
                    .arg(kRoundTrips)
                    .arg(qRound(kRoundTrips / (double(nTotalNs) / 1e9)))
                    .arg(milliseconds(nP50), 0, 'f', 3)
                    .arg(milliseconds(nP99), 0, 'f', 3);
    const int nReconnects = session.reconnects() - nReconnectsBefore;
    if (nReconnects > 0)
        strFigures += QStringLiteral(" (with %1 new connections after the companion closed one)")
                              .arg(nReconnects);
    // Slowness never fails the case, it only warns. Exactly one second still counts as
    // information.
    if (nP99 > kSlowAnswerNs)
        return ZuCheckResult::warn(
                strFigures + QStringLiteral("; one answer in a hundred takes over a second"));
    return ZuCheckResult::info(strFigures);
}

// The figure is the session's maximum, so answers from cases that ran earlier count too; the
// requests here can only raise it.
ZuCheckResult largestAnswer(ZuCheckSession &session)
{
    QString strMissing;
    // Goes from small to large and stops at the first size that gets no answer, so the message
    // names the smallest one that did not work.
    for (int nBytes : {1024, 65536, 262144}) {
        QString strError;
        ZuCheckAnswer answer;
        // The four bytes of "raw:" count towards the size: 1024 means 1020 filler bytes. An id in
        // front comes on top.
        if (!session.roundTrip("raw:" + QByteArray(nBytes - 4, 'x'), answer, strError)) {
            strMissing = QStringLiteral("; a %1-byte request: %2").arg(nBytes).arg(strError);
            break;
        }
    }
    // Stays information even after an unanswered request, whose error is only appended.
    return ZuCheckResult::info(
            QStringLiteral("largest answer in this run: %1 bytes").arg(session.largestAnswer())
            + strMissing);
}

} // namespace

QList<ZuCheckCase> zuCheckFigureCases()
{
    return {
            {"5.1", "round trips per second and latency",
             "1000 \"raw:ping\" requests, each after the previous answer",
             "figures; a warning when p99 exceeds one second", ZuCheckRoles::Both, roundTrips},
            {"5.2", "largest answer", "\"raw:\" requests of 1 KiB, 64 KiB and 256 KiB",
             "the size of the largest answer frame seen in the run", ZuCheckRoles::Both,
             largestAnswer},
    };
}
