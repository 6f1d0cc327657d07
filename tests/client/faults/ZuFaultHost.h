// SPDX-License-Identifier: MIT
#ifndef ZUFAULTHOST_H
#define ZUFAULTHOST_H

#include "ZuFaultSupport.h"

// The single-threaded host of the fault-injection case: keeps a window of
// requests in flight, reconnects after every loss and re-issues what was lost.
class ZuFaultHost : public QObject
{
    Q_OBJECT

public:
    // While no fault occurs, nAccepted equals nAnswers + nDropped + nTimedOut plus whatever is
    // still pending: a timed-out request is counted in nTimedOut and not in nDropped. Refused
    // requests are in neither sum.
    struct Figures {
        qint64 nAccepted = 0;
        qint64 nAnswers = 0;
        qint64 nDropped = 0;
        qint64 nTimedOut = 0;
        qint64 nReconnects = 0;
        qint64 nReplacements = 0;
        qint64 nUnexpected = 0;
        qint64 nRefusedOffline = 0;
        qint64 nRefusedLineBreak = 0;
        qint64 nConnected = 0;
    };

    // nSeed fixes the sequence of random draws, but network timing still decides which step gets
    // which draw. The timer is only configured here; nothing is requested before start().
    ZuFaultHost(ZuSocketClient *pClient, const ZuTestEndpoint &endpoint, int nJobs, quint32 nSeed)
        : m_pClient(pClient)
        , m_endpoint(endpoint)
        , m_nJobs(nJobs)
        , m_random(nSeed)
    {
        connect(pClient, &ZuSocketClient::sgResponse, this, &ZuFaultHost::slResponse);
        connect(pClient, &ZuSocketClient::sgDisconnected, this, &ZuFaultHost::slDisconnected);
        connect(pClient, &ZuSocketClient::sgFailure, this, &ZuFaultHost::slFailure);
        connect(pClient, &ZuSocketClient::sgConnected, this, [this] { ++m_figures.nConnected; });
        m_timerFill.setInterval(1);
        connect(&m_timerFill, &QTimer::timeout, this, &ZuFaultHost::fill);
    }

    // The timer runs while the connection is still coming up; requests refused until then keep
    // their jobs and are tried again on a later tick.
    void start()
    {
        ZuTestTransport::connectClient(*m_pClient, m_endpoint);
        m_timerFill.start();
    }
    // Ends the periodic refill only: an answer or a timeout that still arrives calls fill()
    // itself.
    void stop() { m_timerFill.stop(); }

    // A job is either not yet issued, pending, waiting in m_listRetry or done, so a dropped job
    // keeps m_nDone below m_nJobs until its retry is answered.
    bool isFinished() const { return m_nDone == m_nJobs && m_listPending.isEmpty(); }

Q_SIGNALS:
    // Every job is answered, or the first fault was found.
    void sgSettled();

public:
    int done() const { return m_nDone; }
    const Figures &figures() const { return m_figures; }
    const QStringList &faults() const { return m_listFaults; }
    const QStringList &refusedTexts() const { return m_listRefused; }

private:
    // nJob outlives the text: a dropped request goes out again as the same job under a new text.
    struct Pending {
        short nId;
        QString strText;
        int nJob;
    };

    int randomInt(int nLow, int nHigh)
    {
        return std::uniform_int_distribution<int>(nLow, nHigh)(m_random);
    }
    bool chance(int nOneIn) { return randomInt(1, nOneIn) == 1; }

    // Only the first fault emits, as the list is no longer empty afterwards. The cap of 20 keeps
    // one repeating failure from flooding the report. Recording a fault does not stop the run.
    void fault(const QString &strText)
    {
        if (m_listFaults.isEmpty())
            Q_EMIT sgSettled();
        if (m_listFaults.size() < 20)
            m_listFaults.append(strText);
    }

    void fill()
    {
        // The count is of fill() calls, not of milliseconds. It starts at 0, so the first call
        // draws a window; a draw of 20 then keeps that window for 20 further calls. A smaller
        // window cancels nothing, it just holds back new requests until enough are answered.
        if (m_nChangeWindow-- <= 0) {
            m_nWindow = randomInt(1, 32);
            m_nChangeWindow = randomInt(20, 200);
        }
        while (m_listPending.size() < m_nWindow
               && (!m_listRetry.isEmpty() || m_nNextJob < m_nJobs)) {
            if (chance(500)) {
                // The part after the line break must never reach the companion.
                const QString strBroken = QStringLiteral("nl%1\nnl%1-tail").arg(m_nAttempt++);
                if (m_pClient->request(strBroken) != -1)
                    fault(QStringLiteral("a text with a line break was accepted"));
                m_listRefused.append(strBroken);
                ++m_figures.nRefusedLineBreak;
            }
            // Lost jobs go before new ones. The attempt number makes each text unique: job 7 may
            // go out as "j7.12" and, once dropped, as "j7.40", so a late answer to the first
            // cannot pass for one to the second.
            const int nJob = m_listRetry.isEmpty() ? m_nNextJob : m_listRetry.first();
            const QString strText = QStringLiteral("j%1.%2").arg(nJob).arg(m_nAttempt++);
            // A connection once lost stays lost, so up before and after means up throughout.
            const bool bUpBefore = m_pClient->isConnected();
            const short nId = m_pClient->request(strText);
            if (nId < 0) {
                m_listRefused.append(strText);
                ++m_figures.nRefusedOffline;
                // A refusal counts as a fault only if the client was connected on both sides of
                // the call; otherwise the connection may have gone in between.
                if (bUpBefore && m_pClient->isConnected())
                    fault(QStringLiteral("request refused while connected with %1 pending")
                                  .arg(m_listPending.size()));
                // Neither m_nNextJob nor m_listRetry has moved yet, so the same job is picked
                // again next time, with a fresh attempt number.
                return;
            }
            if (nId >= kIdCount)
                fault(QStringLiteral("id %1 outside the table").arg(nId));
            for (const Pending &pending : qAsConst(m_listPending)) {
                if (pending.nId == nId)
                    fault(QStringLiteral("id %1 handed out again while \"%2\" still holds it")
                                  .arg(nId)
                                  .arg(pending.strText));
            }
            if (m_listRetry.isEmpty())
                ++m_nNextJob;
            else
                m_listRetry.removeFirst();
            m_listPending.append({nId, strText, nJob});
            ++m_figures.nAccepted;
        }
    }

    // Everything accepted and not answered is lost for good; its jobs go again.
    void dropPending(int nCount)
    {
        // Takes from the front, so a count of 1 drops the oldest request, and the jobs join
        // m_listRetry in the order they were accepted.
        for (int i = 0; i < nCount && !m_listPending.isEmpty(); ++i) {
            const Pending pending = m_listPending.takeFirst();
            m_setDead.insert(pending.strText);
            m_listRetry.append(pending.nJob);
        }
    }

    void slResponse(short nRequest, const QVariant &value)
    {
        const QString strText = value.toString();
        // Checked by text before the id is looked up, because the id of a dropped request may
        // already belong to a newer one.
        if (m_setDead.contains(strText)) {
            fault(QStringLiteral("\"%1\" answered (id %2) after it was dropped")
                          .arg(strText)
                          .arg(nRequest));
            return;
        }
        int nIndex = -1;
        for (int i = 0; i < m_listPending.size(); ++i) {
            if (m_listPending.at(i).nId == nRequest) {
                nIndex = i;
                break;
            }
        }
        if (nIndex < 0) {
            fault(QStringLiteral("answer \"%1\" for id %2, which no pending request holds")
                          .arg(strText)
                          .arg(nRequest));
            return;
        }
        const Pending pending = m_listPending.takeAt(nIndex);
        if (pending.strText != strText) {
            fault(QStringLiteral("answer \"%1\" reached \"%2\" (id %3)")
                          .arg(strText, pending.strText)
                          .arg(nRequest));
            return;
        }
        // The list is in order of acceptance, so the index is the number of older requests still
        // unanswered: index 2 means two were overtaken.
        if (nIndex != 0)
            fault(QStringLiteral("\"%1\" answered before %2 older requests")
                          .arg(strText)
                          .arg(nIndex));
        m_setDead.insert(strText); // a second answer would be as wrong as a late one
        ++m_figures.nAnswers;
        if (++m_nDone == m_nJobs && m_listPending.isEmpty())
            Q_EMIT sgSettled();

        if (chance(300)) {
            ++m_figures.nReplacements;
            // Sometimes from inside the client's own signal, sometimes from the loop.
            if (chance(2))
                ZuTestTransport::connectClient(*m_pClient, m_endpoint);
            else
                QTimer::singleShot(0, this, [this] {
                    ZuTestTransport::connectClient(*m_pClient, m_endpoint);
                });
            // No refill here; the timer's next tick does it.
            return;
        }
        fill();
    }

    void slDisconnected()
    {
        // Counted before dropPending() empties the list.
        m_figures.nDropped += m_listPending.size();
        dropPending(m_listPending.size());
        ++m_figures.nReconnects;
        if (chance(2))
            ZuTestTransport::connectClient(*m_pClient, m_endpoint);
        else
            QTimer::singleShot(randomInt(0, 5), this,
                               [this] { ZuTestTransport::connectClient(*m_pClient, m_endpoint); });
    }

    void slFailure(ZuSocketClient::Failure nFailure, const QString &strText)
    {
        switch (nFailure) {
        // The companion sends stray answers on purpose, so these are counted and are no fault.
        case ZuSocketClient::UnexpectedAnswer:
            ++m_figures.nUnexpected;
            break;
        case ZuSocketClient::AnswerTimeout:
            // Requests leave in order, so the one on the wire is the oldest.
            if (m_listPending.isEmpty()) {
                fault(QStringLiteral("answer timeout with nothing pending: %1").arg(strText));
                break;
            }
            // The space after the number keeps id 1 from matching "request 12 ".
            if (!strText.contains(QStringLiteral("request %1 ").arg(m_listPending.first().nId)))
                fault(QStringLiteral("timeout \"%1\" while \"%2\" (id %3) was on the wire")
                              .arg(strText, m_listPending.first().strText)
                              .arg(m_listPending.first().nId));
            ++m_figures.nTimedOut;
            // Only the oldest request is given up; the younger ones stay pending and keep their
            // order.
            dropPending(1);
            fill();
            break;
        default:
            fault(QStringLiteral("failure %1: %2").arg(int(nFailure)).arg(strText));
        }
    }

    ZuSocketClient *m_pClient;
    const ZuTestEndpoint m_endpoint;
    const int m_nJobs;
    std::mt19937 m_random;
    QTimer m_timerFill;

    int m_nNextJob = 0;
    int m_nDone = 0;
    // Shared by ordinary and line-break texts, and never reset.
    int m_nAttempt = 0;
    int m_nWindow = 1;
    int m_nChangeWindow = 0;
    QList<Pending> m_listPending; // accepted, unanswered, oldest first
    QList<int> m_listRetry;
    // Never cleared, which is sound because no text is issued twice.
    QSet<QString> m_setDead; // answered or dropped: never to be answered again
    QStringList m_listRefused;
    QStringList m_listFaults;
    Figures m_figures;
};

#endif // ZUFAULTHOST_H
