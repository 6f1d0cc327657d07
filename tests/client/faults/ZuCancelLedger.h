// SPDX-License-Identifier: MIT
#ifndef ZUCANCELLEDGER_H
#define ZUCANCELLEDGER_H

#include "ZuLedgerBase.h"

// The ledger of the concurrency case, shared by the requesting threads and the
// owner thread that takes the answers. Requests are keyed by their unique text,
// so that an id reused after its answer is never mistaken for the old request.
// A point on a clock shared by all threads: a smaller tick happened first;
// the nanoseconds only say how far apart two points were.
struct ZuStamp {
    qint64 nTick = 0;
    qint64 nNs = 0;
};

struct ZuCancelRequest {
    short nId = -2;         // -2 until request() has returned
    short nAnsweredId = -2; // the id an answer carried, if it came before that
    qint64 nSeqBefore = 0;
    int nAnswers = 0;
    bool bRefused = false;
    bool bCancelStarted = false;
    bool bCancelReturned = false;
    ZuStamp cancelCalled;
    ZuStamp cancelReturned;
    ZuStamp answered;
    // Cancels of the same id, meant for earlier holders, that may have hit it:
    // one can only if its holder was answered, which freed the id before the cancel.
    QStringList listSuspects;
    bool bMaybeCancelled = false; // has suspects

    // Whether it must still be answered, suspects or not: kept up to date cheaply.
    bool isOwed() const { return nId >= 0 && nAnswers == 0 && !bCancelStarted && !bMaybeCancelled; }
};

class ZuCancelLedger : public ZuLedgerBase<ZuCancelRequest>
{
public:
    using Stamp = ZuStamp;
    using Request = ZuCancelRequest;

    ZuCancelLedger() { m_timer.start(); }

    Stamp stamp()
    {
        Stamp now;
        now.nTick = ++m_nClock;
        now.nNs = m_timer.nsecsElapsed();
        return now;
    }

    // Before request(): the text is known, its id not yet.
    void begin(const QString &strText)
    {
        ZuMutexLocker locker(&m_mutex);
        m_hashRequests[strText].nSeqBefore = ++m_nSeq;
    }

    void accepted(const QString &strText, short nId)
    {
        ZuMutexLocker locker(&m_mutex);
        Request &request = m_hashRequests[strText];
        if (nId < 0) {
            request.bRefused = true;
            if (request.nAnswers > 0)
                fault(QStringLiteral("\"%1\" answered, yet request() returned -1").arg(strText));
            return;
        }
        request.nId = nId;
        if (nId >= kIdCount)
            fault(QStringLiteral("id %1 outside the table").arg(nId));
        if (request.nAnswers > 0) {
            if (request.nAnsweredId != nId)
                fault(QStringLiteral("\"%1\" got id %2 but was answered as %3")
                              .arg(strText)
                              .arg(nId)
                              .arg(request.nAnsweredId));
            return;
        }
        for (const QString &strCancelling : m_hashCancelling.value(nId))
            request.listSuspects.append(strCancelling);
        for (const auto &ended : m_hashCancelEnd.value(nId)) {
            if (ended.first > request.nSeqBefore)
                request.listSuspects.append(ended.second);
        }
        request.bMaybeCancelled = !request.listSuspects.isEmpty();
        if (!request.bMaybeCancelled)
            ++m_nOwed;
        m_hashHolders[nId].insert(strText);
    }

    // Returns the id to cancel, or -1 when the request no longer holds one.
    short beginCancel(const QString &strText)
    {
        ZuMutexLocker locker(&m_mutex);
        Request &request = m_hashRequests[strText];
        QSet<QString> &setHolders = m_hashHolders[request.nId];
        if (request.nId < 0 || request.nAnswers > 0 || !setHolders.contains(strText))
            return -1;
        // Others given the same id since, whose acceptance this thread saw first, may be hit.
        for (const QString &strOther : qAsConst(setHolders)) {
            Request &other = m_hashRequests[strOther];
            if (strOther != strText) {
                if (other.isOwed())
                    --m_nOwed;
                other.bMaybeCancelled = true;
                other.listSuspects.append(strText);
            }
        }
        if (request.isOwed())
            --m_nOwed;
        request.bCancelStarted = true;
        m_hashCancelling[request.nId].insert(strText);
        return request.nId;
    }

    // bStopped: what cancel() returned; false means its answer's emission had
    // begun, so the answer may still come.
    void endCancel(const QString &strText, short nId, const Stamp &called, const Stamp &returned,
                   bool bStopped)
    {
        ZuMutexLocker locker(&m_mutex);
        m_hashCancelling[nId].remove(strText);
        QList<QPair<qint64, QString>> &listEnded = m_hashCancelEnd[nId];
        listEnded.append(qMakePair(++m_nSeq, strText));
        // Only cancels that end while a request of this id is under way matter.
        if (listEnded.size() > 16)
            listEnded.removeFirst();
        m_hashHolders[nId].remove(strText);
        Request &request = m_hashRequests[strText];
        ++m_nCancels;
        if (!bStopped) {
            ++m_nUnstopped;
            return;
        }
        request.bCancelReturned = true;
        request.cancelCalled = called;
        request.cancelReturned = returned;
        // The answer's slot may have been entered later, yet have taken the lock first.
        if (request.nAnswers > 0 && request.answered.nTick > returned.nTick)
            cancelFault(strText, request);
    }

    // In the owner thread, for every sgResponse; at is stamped on entering the slot.
    void answered(short nId, const QString &strText, const Stamp &at)
    {
        ZuMutexLocker locker(&m_mutex);
        auto it = m_hashRequests.find(strText);
        if (it == m_hashRequests.end()) {
            fault(QStringLiteral("answer \"%1\" (id %2) for no request").arg(strText).arg(nId));
            return;
        }
        Request &request = it.value();
        if (request.isOwed())
            --m_nOwed;
        ++request.nAnswers;
        ++m_nAnswers;
        request.answered = at;
        if (request.nAnswers > 1)
            fault(QStringLiteral("\"%1\" answered %2 times").arg(strText).arg(request.nAnswers));
        if (request.bRefused)
            fault(QStringLiteral("\"%1\" answered, yet request() returned -1").arg(strText));
        if (request.bCancelReturned && request.cancelReturned.nTick < at.nTick)
            cancelFault(strText, request);
        if (request.nId == -2) {
            request.nAnsweredId = nId;
        } else {
            m_hashHolders[request.nId].remove(strText);
            if (request.nId != nId)
                fault(QStringLiteral("answer \"%1\" came as id %2, but its request holds %3")
                              .arg(strText)
                              .arg(nId)
                              .arg(request.nId));
        }
        m_condAnswered.wakeAll();
    }

    bool isAnswered(const QString &strText) const
    {
        ZuMutexLocker locker(&m_mutex);
        return m_hashRequests.value(strText).nAnswers > 0;
    }

    // What owed() counts, kept up to date as it changes.
    int owedCount() const
    {
        ZuMutexLocker locker(&m_mutex);
        return m_nOwed;
    }

    // Requests that must still be answered: accepted, never cancelled, unanswered,
    // and not given an id whose earlier holder was answered, then cancelled late.
    int owed() const
    {
        ZuMutexLocker locker(&m_mutex);
        int nOwed = 0;
        for (const Request &request : m_hashRequests)
            nOwed += isOwedLocked(request) ? 1 : 0;
        return nOwed;
    }

    // The texts and ids of a few requests still owed an answer.
    QList<QPair<QString, short>> owedSample() const
    {
        ZuMutexLocker locker(&m_mutex);
        QList<QPair<QString, short>> listOwed;
        for (auto it = m_hashRequests.cbegin(); it != m_hashRequests.cend() && listOwed.size() < 5;
             ++it) {
            if (isOwedLocked(it.value()))
                listOwed.append(qMakePair(it.key(), it.value().nId));
        }
        return listOwed;
    }

    void figures(qint64 *pAnswers, qint64 *pCancels, qint64 *pUnstopped, qint64 *pLate,
                 qint64 *pMaybe) const
    {
        ZuMutexLocker locker(&m_mutex);
        *pAnswers = m_nAnswers;
        *pCancels = m_nCancels;
        *pUnstopped = m_nUnstopped;
        *pLate = m_nLateAnswers;
        *pMaybe = 0;
        for (const Request &request : m_hashRequests) {
            if (request.nId >= 0 && request.nAnswers == 0 && !request.bCancelStarted
                && !isOwedLocked(request))
                ++*pMaybe;
        }
    }

private:
    bool isOwedLocked(const Request &request) const
    {
        if (request.nId < 0 || request.nAnswers > 0 || request.bCancelStarted)
            return false;
        QSet<QString> setSeen;
        return !mayHaveBeenHitLocked(request, &setSeen);
    }

    // A suspect's cancel could have hit the request only if the suspect had lost
    // the id by then: it was answered, or was itself hit by a late cancel before
    // its own cancel came.
    bool mayHaveBeenHitLocked(const Request &request, QSet<QString> *pSeen) const
    {
        for (const QString &strSuspect : request.listSuspects) {
            if (pSeen->contains(strSuspect))
                continue;
            pSeen->insert(strSuspect);
            const Request &suspect = m_hashRequests[strSuspect];
            if (suspect.nAnswers > 0 || mayHaveBeenHitLocked(suspect, pSeen))
                return true;
        }
        return false;
    }

    void cancelFault(const QString &strText, const Request &request)
    {
        ++m_nLateAnswers;
        fault(QStringLiteral("\"%1\" (id %2) answered %3 us after cancel() had returned "
                             "(the call took %4 us)")
                      .arg(strText)
                      .arg(request.nId)
                      .arg((request.answered.nNs - request.cancelReturned.nNs) / 1000.0, 0, 'f', 1)
                      .arg((request.cancelReturned.nNs - request.cancelCalled.nNs) / 1000.0, 0, 'f',
                           1));
    }

    std::atomic<qint64> m_nClock{0};
    QElapsedTimer m_timer;
    qint64 m_nSeq = 0;
    // The accepted requests of each id that are neither answered nor done cancelling:
    // more than one only while an answer's slot lags behind the id's reuse.
    QHash<short, QSet<QString>> m_hashHolders;
    QHash<short, QSet<QString>> m_hashCancelling; // cancels of each id under way
    // The latest cancels of each id that returned, with the sequence number of their return.
    QHash<short, QList<QPair<qint64, QString>>> m_hashCancelEnd;
    qint64 m_nAnswers = 0;
    qint64 m_nCancels = 0;
    qint64 m_nUnstopped = 0; // cancels that returned false
    qint64 m_nLateAnswers = 0;
    int m_nOwed = 0;
};

#endif // ZUCANCELLEDGER_H
