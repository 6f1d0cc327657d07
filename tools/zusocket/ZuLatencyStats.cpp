// SPDX-License-Identifier: MIT
#include "ZuLatencyStats.h"

#include <algorithm>
#include <cmath>

// Collects round-trip times in nanoseconds and turns them into a rate and percentiles, as text or
// JSON. Samples are appended in order of arrival, and finish() sorts them, which the percentile
// lookup relies on, so it has to run after the last add() and before any figure is read. The rate
// comes from the elapsed time handed to finish(), not from the sum of the samples.
void ZuLatencyStats::add(qint64 nNanoseconds)
{
    m_listNanoseconds.append(nNanoseconds);
}

void ZuLatencyStats::finish(qint64 nNanoseconds)
{
    m_nElapsed = nNanoseconds;
    std::sort(m_listNanoseconds.begin(), m_listNanoseconds.end());
}

int ZuLatencyStats::count() const
{
    return m_listNanoseconds.size();
}

double ZuLatencyStats::roundTripsPerSecond() const
{
    // Avoids dividing by zero, also when finish() has not run yet.
    if (m_nElapsed <= 0)
        return 0.0;
    return count() * 1e9 / static_cast<double>(m_nElapsed);
}

double ZuLatencyStats::percentileUs(int nPercent) const
{
    if (m_listNanoseconds.isEmpty())
        return 0.0;
    const int nCount = m_listNanoseconds.size();
    // With 5 samples, p50 gives ceil(2.5) = 3, the third smallest, at index 2. The lower bound of
    // 1 keeps percentile 0 on the first sample.
    const int nRank = std::max(1, static_cast<int>(std::ceil(nPercent / 100.0 * nCount)));
    return m_listNanoseconds.at(std::min(nRank, nCount) - 1) / 1000.0;
}

QString ZuLatencyStats::text() const
{
    return QStringLiteral("%1 round trips in %2 s: %3 round trips/s; latency p50 %4 us, "
                          "p90 %5 us, p99 %6 us, max %7 us")
            .arg(count())
            .arg(m_nElapsed / 1e9, 0, 'f', 3)
            .arg(roundTripsPerSecond(), 0, 'f', 0)
            .arg(percentileUs(50), 0, 'f', 1)
            .arg(percentileUs(90), 0, 'f', 1)
            .arg(percentileUs(99), 0, 'f', 1)
            .arg(percentileUs(100), 0, 'f', 1);
}

QJsonObject ZuLatencyStats::json() const
{
    const auto rounded = [](double dValue) { return std::round(dValue * 10.0) / 10.0; };
    return QJsonObject{
            {QStringLiteral("requests"), count()},
            {QStringLiteral("seconds"), m_nElapsed / 1e9},
            {QStringLiteral("roundTripsPerSecond"), std::round(roundTripsPerSecond())},
            {QStringLiteral("p50Us"), rounded(percentileUs(50))},
            {QStringLiteral("p90Us"), rounded(percentileUs(90))},
            {QStringLiteral("p99Us"), rounded(percentileUs(99))},
            {QStringLiteral("maxUs"), rounded(percentileUs(100))},
    };
}
