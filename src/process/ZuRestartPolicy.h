// SPDX-License-Identifier: MIT
#ifndef ZURESTARTPOLICY_H
#define ZURESTARTPOLICY_H

#include <QtCore/QList>
#include <QtCore/QtGlobal>

// When the companion supervisor may restart (relaunch or reconnect) and after
// how long: at most maxRestarts() within a sliding window, each after a
// backoff that doubles up to a bound and falls back once the companion is
// ready again. Pure: the caller passes the clock, so a table drives it.
class ZuRestartPolicy
{
public:
    static constexpr int kFirstBackoffMs = 100;
    static constexpr int kLastBackoffMs = 5000;

    struct Decision {
        bool bRestart; // false: the limit is reached, nothing is armed
        int nDelayMs;  // how long to wait before the restart
        int nRestarts; // restarts within the window, this one included when allowed
    };

    // nMaxRestarts 0 restarts never.
    void setLimit(int nMaxRestarts, int nWindowSecs);
    int maxRestarts() const { return m_nMaxRestarts; }
    int windowSecs() const { return m_nWindowSecs; }
    // Forgets every restart; a new run starts afresh.
    void reset();
    // The companion is ready: the next restart waits the first backoff again.
    void settle() { m_nBackoffMs = kFirstBackoffMs; }
    // Whether a restart asked for at nNowMs (a monotonic clock) is allowed,
    // counting it when it is.
    Decision next(qint64 nNowMs);

private:
    int m_nMaxRestarts = 0;
    int m_nWindowSecs = 60;
    int m_nBackoffMs = kFirstBackoffMs;
    QList<qint64> m_listRestarts; // times of the restarts still within the window
};

#endif // ZURESTARTPOLICY_H
