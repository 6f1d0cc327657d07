// SPDX-License-Identifier: MIT
#ifndef ZUWARNINGLIMITER_H
#define ZUWARNINGLIMITER_H

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>

// Decides which of a flood of like warnings reach standard error: at most
// kPerSecond of each kind within a second, and the next one let through says
// how many were held back. Pure: the caller gives the time; one thread.
class ZuWarningLimiter
{
public:
    static constexpr int kPerSecond = 5;

    // Whether a warning of strKind may be printed at nNowMs; when it may,
    // nSuppressed is how many of its kind were held back before it.
    bool admit(const QString &strKind, qint64 nNowMs, qint64 &nSuppressed);
    // The kinds with warnings held back since the last one printed, and how
    // many; they count as reported afterwards.
    QList<QPair<QString, qint64>> takeSuppressed();

private:
    struct Window {
        qint64 nStartMs = 0;
        int nPrinted = 0;
        qint64 nSuppressed = 0;
    };
    QHash<QString, Window> m_hashWindows;
};

#endif // ZUWARNINGLIMITER_H
