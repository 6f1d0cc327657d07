// SPDX-License-Identifier: MIT
#ifndef ZULEDGERBASE_H
#define ZULEDGERBASE_H

#include "ZuFaultSupport.h"

// What both threaded ledgers keep: the requests by text, their faults, and a
// condition that requesting threads wait on for answers. Derived ledgers lock
// m_mutex around all of it.
template <typename Request> class ZuLedgerBase
{
public:
    // Blocks a requesting thread until some answer comes or nMs pass.
    void waitForAnswer(int nMs)
    {
        ZuMutexLocker locker(&m_mutex);
        zuWait(&m_condAnswered, &m_mutex, nMs);
    }

    QStringList refusedTexts() const
    {
        ZuMutexLocker locker(&m_mutex);
        QStringList listTexts;
        for (auto it = m_hashRequests.cbegin(); it != m_hashRequests.cend(); ++it) {
            if (it.value().bRefused)
                listTexts.append(it.key());
        }
        return listTexts;
    }

    QStringList faults() const
    {
        ZuMutexLocker locker(&m_mutex);
        return m_listFaults;
    }

protected:
    void fault(const QString &strText)
    {
        if (m_listFaults.size() < 20)
            m_listFaults.append(strText);
    }

    mutable QMutex m_mutex; // guards everything below and the derived ledger's members
    QWaitCondition m_condAnswered;
    QHash<QString, Request> m_hashRequests;
    QStringList m_listFaults;
};

#endif // ZULEDGERBASE_H
