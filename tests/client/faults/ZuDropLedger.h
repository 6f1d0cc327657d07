// SPDX-License-Identifier: MIT
#ifndef ZUDROPLEDGER_H
#define ZUDROPLEDGER_H

#include "ZuLedgerBase.h"

// The ledger of the disconnect case. An epoch is the stretch between two
// sgDisconnected: a request accepted in one must be answered in it, in the
// order of the queue, or be dropped when it ends. A request() call that
// overlaps the host's handling of a disconnect cannot be placed in either
// epoch from outside, so such a request is only checked for answers it must
// never get.
struct ZuDropRequest {
    int nEpoch = -1;
    int nEpochBegin = -1;
    bool bAmbiguous = false;
    qint64 nBegin = 0;
    qint64 nReturn = 0;
    bool bAccepted = false;
    bool bRefused = false;
    bool bAnswered = false;
};

class ZuDropLedger : public ZuLedgerBase<ZuDropRequest>
{
public:
    using Request = ZuDropRequest;

    void begin(const QString &strText)
    {
        ZuMutexLocker locker(&m_mutex);
        Request &request = m_hashRequests[strText];
        request.nBegin = ++m_nSeq;
        request.nEpochBegin = m_nEpoch;
    }

    void accepted(const QString &strText, short nId)
    {
        ZuMutexLocker locker(&m_mutex);
        Request &request = m_hashRequests[strText];
        if (nId < 0) {
            request.bRefused = true;
            if (request.bAnswered)
                fault(QStringLiteral("\"%1\" answered, yet request() returned -1").arg(strText));
            return;
        }
        request.bAccepted = true;
        request.nReturn = ++m_nSeq;
        request.nEpoch = m_nEpoch;
        request.bAmbiguous = request.nEpochBegin != m_nEpoch;
        if (request.bAmbiguous)
            ++m_nAmbiguous;
        else if (!request.bAnswered)
            m_listEpoch.append(strText);
    }

    // In the owner thread: every unanswered request of the epoch is gone.
    void disconnected()
    {
        ZuMutexLocker locker(&m_mutex);
        m_condAnswered.wakeAll();
        for (const QString &strText : qAsConst(m_listEpoch)) {
            if (!m_hashRequests.value(strText).bAnswered)
                ++m_nDropped;
        }
        m_listEpoch.clear();
        ++m_nEpoch;
    }

    void answered(const QString &strText)
    {
        ZuMutexLocker locker(&m_mutex);
        auto it = m_hashRequests.find(strText);
        if (it == m_hashRequests.end()) {
            fault(QStringLiteral("answer \"%1\" for no request").arg(strText));
            return;
        }
        Request &request = it.value();
        if (request.bAnswered)
            fault(QStringLiteral("\"%1\" answered twice").arg(strText));
        if (request.bRefused)
            fault(QStringLiteral("\"%1\" answered, yet request() returned -1").arg(strText));
        request.bAnswered = true;
        ++m_nAnswers;
        if (!request.bAccepted || request.bAmbiguous)
            return; // answered before its thread saw the id, or its epoch is unknown
        if (request.nEpoch != m_nEpoch)
            fault(QStringLiteral("\"%1\", accepted before disconnect %2, answered after it")
                          .arg(strText)
                          .arg(request.nEpoch + 1));
        while (!m_listEpoch.isEmpty() && m_hashRequests.value(m_listEpoch.first()).bAnswered)
            m_listEpoch.removeFirst();
        // Whatever was accepted before this one was even asked for went out ahead of it.
        if (!m_listEpoch.isEmpty()) {
            const Request &first = m_hashRequests[m_listEpoch.first()];
            if (first.nReturn < request.nBegin)
                fault(QStringLiteral("\"%1\" answered, but \"%2\", accepted earlier on the same "
                                     "connection, never was (epoch %3)")
                              .arg(strText, m_listEpoch.first())
                              .arg(m_nEpoch));
        }
        m_condAnswered.wakeAll();
    }

    void waitForAnswer(int nMs)
    {
        ZuMutexLocker locker(&m_mutex);
        zuWait(&m_condAnswered, &m_mutex, nMs);
    }

    // Answered, or dropped with the epoch it was accepted in.
    bool isSettled(const QString &strText) const
    {
        ZuMutexLocker locker(&m_mutex);
        const Request request = m_hashRequests.value(strText);
        return request.bAnswered || (request.bAccepted && request.nEpoch < m_nEpoch);
    }

    int epoch() const
    {
        ZuMutexLocker locker(&m_mutex);
        return m_nEpoch;
    }

    // Accepted in the current epoch and not answered yet.
    QStringList owed() const
    {
        ZuMutexLocker locker(&m_mutex);
        QStringList listOwed;
        for (const QString &strText : m_listEpoch) {
            if (!m_hashRequests.value(strText).bAnswered)
                listOwed.append(strText);
        }
        return listOwed;
    }

    void figures(qint64 *pAnswers, qint64 *pDropped, int *pEpochs, qint64 *pAmbiguous) const
    {
        ZuMutexLocker locker(&m_mutex);
        *pAnswers = m_nAnswers;
        *pDropped = m_nDropped;
        *pEpochs = m_nEpoch;
        *pAmbiguous = m_nAmbiguous;
    }

private:
    qint64 m_nSeq = 0;
    int m_nEpoch = 0;
    QStringList m_listEpoch; // accepted in the current epoch, in order of acceptance
    qint64 m_nAnswers = 0;
    qint64 m_nDropped = 0;
    qint64 m_nAmbiguous = 0;
};

#endif // ZUDROPLEDGER_H
