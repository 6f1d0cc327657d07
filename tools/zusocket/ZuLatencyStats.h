// SPDX-License-Identifier: MIT
#ifndef ZULATENCYSTATS_H
#define ZULATENCYSTATS_H

#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QVector>

// Round-trip times of lock-step requests and the figures drawn from them.
class ZuLatencyStats
{
public:
    void add(qint64 nNanoseconds);
    // Ends the run: nNanoseconds is the time from the first request out to
    // the last answer in. The figures below are read after this.
    void finish(qint64 nNanoseconds);

    int count() const;
    double roundTripsPerSecond() const;
    // Nearest-rank percentile in microseconds; nPercent 100 gives the maximum.
    double percentileUs(int nPercent) const;

    QString text() const;
    QJsonObject json() const;

private:
    QVector<qint64> m_listNanoseconds;
    qint64 m_nElapsed = 0;
};

#endif // ZULATENCYSTATS_H
