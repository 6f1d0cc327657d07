// SPDX-License-Identifier: MIT
// Fault injection and concurrency stress for the request client.
//
// A companion in a thread of its own answers every request line, cutting its
// frames into random pieces with random small delays, coalescing the
// handshake with an answer, slipping in stray answers, going silent and
// closing connections now and then; the host keeps a ledger of every accepted
// request and checks that each is answered once, by its own text, or dropped.
// Two more cases call request() from several threads at once: one with
// cancel() against a prompt companion, one while the companion drops
// connections and the owner thread reconnects.
//
//   ZUSOCKET_FAULT_SEED=<n>      repeats a run's random choices (timing still varies)
//   ZUSOCKET_FAULT_REQUESTS=<n>  requests per case (default 3000)
//   ZUSOCKET_FAULT_THREADS=<n>   requesting threads of the threaded cases (default 8)
//
// The long run (about ten minutes), which prints its figures:
//   QTEST_FUNCTION_TIMEOUT=3600000 ZUSOCKET_FAULT_REQUESTS=100000 build/tests/client/tst_clientstress

#include "ZuCancelLedger.h"
#include "ZuDropLedger.h"
#include "ZuFaultCompanion.h"
#include "ZuFaultHost.h"
#include "ZuTestShard.h"
#include "ZuTestWait.h"

class TestClientStress : public QObject
{
    Q_OBJECT

Q_SIGNALS:
    // The requesting threads are done and every request they are owed is answered.
    void sgSettled();

private Q_SLOTS:
    void initTestCase();
    void faultInjection();
    void concurrentRequestAndCancel();
    void cancelUnderHostLock();
    void concurrentRequestAndDisconnect();
    void reconnectWhileRequesting();

private:
    // After a fresh connection, 512 requests in a row must all be taken, each
    // under its own id, while the companion answers none of them.
    void checkAllIdsFree(ZuSocketClient &client, ZuFaultCompanion &companion,
                         const ZuTestEndpoint &endpoint, bool bReconnect);

    quint32 m_nSeed = 0;
    int m_nRequests = 0;
    std::mt19937 m_random;
};

void TestClientStress::initTestCase()
{
    // Thousands of expected failures are logged on a long run; the ledgers say what matters.
    QLoggingCategory::setFilterRules(QStringLiteral("ZUSOCKET.info=false\nZUSOCKET.debug=false"));
    m_nSeed = runSeed();
    m_random.seed(m_nSeed);
    m_nRequests = envInt("ZUSOCKET_FAULT_REQUESTS", 3000);
    qInfo("ZUSOCKET_FAULT_SEED=%u ZUSOCKET_FAULT_REQUESTS=%d", m_nSeed, m_nRequests);
}

void TestClientStress::checkAllIdsFree(ZuSocketClient &client, ZuFaultCompanion &companion,
                                       const ZuTestEndpoint &endpoint, bool bReconnect)
{
    companion.setSilent(true);
    if (bReconnect) {
        QSignalSpy spyConnected(&client, &ZuSocketClient::sgConnected);
        ZuTestTransport::connectClient(client, endpoint);
        QVERIFY(spyConnected.wait(kWaitMs));
    }
    QVERIFY(client.isConnected());
    const int nLinesBefore = companion.requestLines().size();

    QSet<short> setIds;
    for (int i = 0; i < kIdCount; ++i) {
        const short nId = client.request(QStringLiteral("last%1").arg(i));
        QVERIFY2(nId >= 0 && nId < kIdCount,
                 qPrintable(QStringLiteral("request %1 of %2 refused: an id leaked")
                                    .arg(i)
                                    .arg(kIdCount)));
        setIds.insert(nId);
    }
    QCOMPARE(setIds.size(), kIdCount);
    QCOMPARE(client.request(QStringLiteral("one too many")), short(-1));
    ZU_TRY_COMPARE(companion.requestLines().size(), nLinesBefore + 1, kWaitMs);
    // The first stays outstanding, and the client sends nothing meanwhile that
    // could follow a wrong line: only a quiet period shows that none went.
    QTest::qWait(kQuietMs);
    QCOMPARE(companion.requestLines().size(), nLinesBefore + 1);
    QVERIFY(companion.requestLines().last().endsWith("#last0"));
}

void TestClientStress::faultInjection()
{
    ZU_TEST_SHARD();
    ZuFaultCompanion companion(ZuFaultCompanion::Faults, m_nSeed + 1);
    companion.setAnswerTimeout(kAnswerTimeoutMs);
    const ZuTestEndpoint endpoint = companion.listen();
    QVERIFY(endpoint.isValid());

    ZuSocketClient client;
    client.setAnswerTimeout(kAnswerTimeoutMs);
    ZuFaultHost host(&client, endpoint, m_nRequests, m_nSeed);

    connect(&companion, &ZuFaultCompanion::sgFault, &host, &ZuFaultHost::sgSettled);
    QSignalSpy spySettled(&host, &ZuFaultHost::sgSettled);

    QElapsedTimer timerWall;
    timerWall.start();
    host.start();
    // Each request costs a few milliseconds at most; a silent one costs the timeout.
    const int nLimitMs = 60000 + m_nRequests * 20;
    spySettled.wait(nLimitMs);
    const bool bFinished = host.isFinished();
    host.stop();
    const qint64 nWallMs = timerWall.elapsed();

    const ZuFaultHost::Figures hostFigures = host.figures();
    const ZuFaultCompanion::Figures companionFigures = companion.figures();
    qInfo("fault injection: %d requests in %lld ms: %lld accepted, %lld answered, %lld dropped by "
          "%lld disconnects, %lld timed out, %lld replaced connections, %lld handshakes, "
          "%lld stray answers sent / %lld reported, %lld refused offline, %lld line breaks refused",
          m_nRequests, nWallMs, hostFigures.nAccepted, hostFigures.nAnswers, hostFigures.nDropped,
          hostFigures.nReconnects, hostFigures.nTimedOut, hostFigures.nReplacements,
          hostFigures.nConnected, companionFigures.nStrays, hostFigures.nUnexpected,
          hostFigures.nRefusedOffline, hostFigures.nRefusedLineBreak);
    qInfo("companion: %lld lines on %lld connections, %lld closes, %lld silent (%lld answered "
          "late), "
          "%lld handshakes coalesced with an answer",
          companionFigures.nLines, companionFigures.nConnections, companionFigures.nCloses,
          companionFigures.nSilent, companionFigures.nLate, companionFigures.nCoalescedHandshakes);

    QVERIFY2(host.faults().isEmpty(), qPrintable(host.faults().join(QLatin1String("\n"))));
    QVERIFY2(companion.faults().isEmpty(),
             qPrintable(companion.faults().join(QLatin1String("\n"))));
    QVERIFY2(
            bFinished,
            qPrintable(QStringLiteral("%1 of %2 requests done").arg(host.done()).arg(m_nRequests)));

    // Each stray is reported once, unless a connection closed before it was read;
    // a late answer is reported too when it finds another request on the wire.
    QVERIFY(hostFigures.nUnexpected <= companionFigures.nStrays + companionFigures.nLate);
    QVERIFY(hostFigures.nTimedOut <= companionFigures.nSilent);
    QCOMPARE(hostFigures.nAnswers, qint64(m_nRequests));
    for (const QString &strText : host.refusedTexts()) {
        // What follows a line break would arrive as a line of its own.
        const QList<QByteArray> listParts = strText.toUtf8().split('\n');
        QVERIFY2(!companion.receivedText(listParts.first()),
                 qPrintable(QStringLiteral("refused \"%1\" reached the companion").arg(strText)));
        for (int i = 1; i < listParts.size(); ++i)
            QVERIFY2(!companion.receivedLine(listParts.at(i)),
                     qPrintable(
                             QStringLiteral("refused \"%1\" reached the companion").arg(strText)));
    }

    // Nothing was cancelled here, so the new connection hides no leaked id.
    checkAllIdsFree(client, companion, endpoint, true);
}

void TestClientStress::concurrentRequestAndCancel()
{
    ZU_TEST_SHARD();
    const int nThreads = envInt("ZUSOCKET_FAULT_THREADS", 8);
    const int nPerThread = qMax(1, m_nRequests / nThreads);
    // Together the threads may hold more than the queue takes, so it fills now and then.
    const int nMaxInFlight = (kIdCount + 64) / nThreads + 1;

    ZuFaultCompanion companion(ZuFaultCompanion::Prompt, m_nSeed + 2);
    const ZuTestEndpoint endpoint = companion.listen();
    QVERIFY(endpoint.isValid());

    ZuSocketClient client;
    ZuCancelLedger ledger;
    std::atomic<int> nRunning{nThreads};
    auto settleCheck = [&] {
        if (nRunning.load() == 0 && ledger.owedCount() == 0)
            Q_EMIT sgSettled();
    };
    connect(&client, &ZuSocketClient::sgResponse, this, [&](short nId, const QVariant &value) {
        const ZuCancelLedger::Stamp at = ledger.stamp();
        ledger.answered(nId, value.toString(), at);
        settleCheck();
    });
    QSignalSpy spySettled(this, &TestClientStress::sgSettled);
    QSignalSpy spyFailure(&client, &ZuSocketClient::sgFailure);
    QSignalSpy spyDisconnected(&client, &ZuSocketClient::sgDisconnected);
    QSignalSpy spyConnected(&client, &ZuSocketClient::sgConnected);
    ZuTestTransport::connectClient(client, endpoint);
    QVERIFY(spyConnected.wait(kWaitMs));

    QElapsedTimer timerWall;
    timerWall.start();
    std::atomic<qint64> nAccepted{0};
    std::atomic<qint64> nRefused{0};
    std::vector<std::thread> listThreads;
    for (int t = 0; t < nThreads; ++t) {
        listThreads.emplace_back([&, t] {
            std::mt19937 random(m_nSeed + 100 + quint32(t));
            auto randomInt = [&](int nLow, int nHigh) {
                return std::uniform_int_distribution<int>(nLow, nHigh)(random);
            };
            QStringList listMine; // accepted, not yet known answered or cancelled
            int nSent = 0;
            int nAttempt = 0;
            QElapsedTimer timerLimit;
            timerLimit.start();
            while (nSent < nPerThread && timerLimit.elapsed() < kWaitMs * 3) {
                for (int i = listMine.size() - 1; i >= 0; --i) {
                    if (ledger.isAnswered(listMine.at(i)))
                        listMine.removeAt(i);
                }
                const int nAction = randomInt(1, 10);
                if (nAction <= 2 && !listMine.isEmpty()) {
                    // The oldest is the likeliest to be the one on the wire.
                    const int nIndex = randomInt(0, 2) == 0 ? 0 : randomInt(0, listMine.size() - 1);
                    const QString strText = listMine.takeAt(nIndex);
                    const short nId = ledger.beginCancel(strText);
                    if (nId >= 0) {
                        const ZuCancelLedger::Stamp called = ledger.stamp();
                        const bool bStopped = client.cancel(nId);
                        const ZuCancelLedger::Stamp returned = ledger.stamp();
                        ledger.endCancel(strText, nId, called, returned, bStopped);
                    }
                } else if (listMine.size() < nMaxInFlight) {
                    const QString strText = QStringLiteral("t%1-%2").arg(t).arg(nAttempt++);
                    ledger.begin(strText);
                    const short nId = client.request(strText);
                    ledger.accepted(strText, nId);
                    if (nId >= 0) {
                        listMine.append(strText);
                        ++nSent;
                        ++nAccepted;
                    } else {
                        // The queue is full: room comes with answers and cancels.
                        ++nRefused;
                        ledger.waitForAnswer(20);
                    }
                } else {
                    ledger.waitForAnswer(50);
                }
                if (randomInt(1, 8) == 1)
                    std::this_thread::yield();
            }
            if (--nRunning == 0)
                QMetaObject::invokeMethod(this, settleCheck, Qt::QueuedConnection);
        });
    }

    // The owner thread takes the answers while the others request and cancel.
    // The count behind sgSettled also spares requests a late cancel may have hit;
    // those whose suspects were never answered must come too.
    const bool bSettled = spySettled.wait(kWaitMs * 4)
            && ZuTestWait::until([&] { return ledger.owed() == 0; }, kWaitMs);
    for (std::thread &thread : listThreads)
        thread.join();
    if (!bSettled) {
        QStringList listOwed;
        for (const auto &owed : ledger.owedSample())
            listOwed.append(QStringLiteral("\"%1\" (id %2, %3 the companion)")
                                    .arg(owed.first)
                                    .arg(owed.second)
                                    .arg(companion.receivedText(owed.first.toUtf8())
                                                 ? QLatin1String("seen by")
                                                 : QLatin1String("never sent to")));
        QStringList listLast;
        for (const QByteArray &baLine :
             companion.requestLines().mid(companion.requestLines().size() - 3))
            listLast.append(QString::fromUtf8(baLine));
        QFAIL(qPrintable(
                QStringLiteral("%1 requests still owed an answer: %2; faults: %3; "
                               "%4 failures reported; the companion's last lines: %5")
                        .arg(ledger.owed())
                        .arg(listOwed.join(QLatin1String(", ")))
                        .arg((ledger.faults() + companion.faults()).join(QLatin1String("; ")))
                        .arg(spyFailure.count())
                        .arg(listLast.join(QLatin1String(", ")))));
    }
    // The fault companion may still be writing strays in delayed pieces, or
    // closing, so a sentinel request need not come back: a quiet period it is.
    QTest::qWait(kQuietMs);
    const qint64 nWallMs = timerWall.elapsed();

    qint64 nAnswers = 0, nCancels = 0, nUnstopped = 0, nLate = 0, nMaybe = 0;
    ledger.figures(&nAnswers, &nCancels, &nUnstopped, &nLate, &nMaybe);
    qInfo("threads: %d threads, %lld accepted, %lld refused, %lld answered, %lld cancelled "
          "(%lld too late to stop, %lld answered after cancel() returned true), %lld possibly "
          "hit by a cancel of a reused id, %lld ms",
          nThreads, nAccepted.load(), nRefused.load(), nAnswers, nCancels, nUnstopped, nLate,
          nMaybe, nWallMs);

    QVERIFY2(companion.faults().isEmpty(),
             qPrintable(companion.faults().join(QLatin1String("\n"))));
    QCOMPARE(ledger.owed(), 0);
    QCOMPARE(spyDisconnected.count(), 0);
    for (const QList<QVariant> &listArgs : qAsConst(spyFailure))
        QFAIL(qPrintable(QStringLiteral("failure reported: %1").arg(listArgs.at(1).toString())));
    for (const QString &strText : ledger.refusedTexts())
        QVERIFY2(!companion.receivedText(strText.toUtf8()),
                 qPrintable(QStringLiteral("refused \"%1\" reached the companion").arg(strText)));

    // On the same connection: a new one would free a cancelled id still on the wire.
    checkAllIdsFree(client, companion, endpoint, false);
    if (QTest::currentTestFailed())
        return;
    // Last, so that a late answer does not hide whether the ids all came back.
    QVERIFY2(ledger.faults().isEmpty(), qPrintable(ledger.faults().join(QLatin1String("\n"))));
}

// A host that keeps its table of pending requests under a lock of its own,
// taken in its slot and around request() and cancel() in its worker threads:
// cancel() must never wait for a slot that waits for that lock.
void TestClientStress::cancelUnderHostLock()
{
    ZU_TEST_SHARD();
    constexpr int kThreads = 16;
    constexpr int kMaxInFlight = 24; // per thread, so that the queue rarely fills
    const int nPerThread = qMax(m_nRequests, 20000) / kThreads;

    ZuFaultCompanion companion(ZuFaultCompanion::Prompt, m_nSeed + 4);
    const ZuTestEndpoint endpoint = companion.listen();
    QVERIFY(endpoint.isValid());

    struct Pending {
        short nId = -1;
        bool bStopped = false; // cancel() returned true
        int nAnswers = 0;
    };
    QMutex mutexHost; // the host's own lock: guards everything below
    QHash<QString, Pending> hashPending;
    QStringList listFaults;
    qint64 nOwed = 0, nAnswers = 0, nStopped = 0, nUnstopped = 0, nRefused = 0;
    std::atomic<int> nRunning{kThreads};

    ZuSocketClient client;
    connect(&client, &ZuSocketClient::sgResponse, this, [&](short, const QVariant &value) {
        ZuMutexLocker locker(&mutexHost);
        const auto it = hashPending.find(value.toString());
        if (it == hashPending.end()) {
            listFaults.append(QStringLiteral("answer \"%1\" for no request").arg(value.toString()));
            return;
        }
        if (it->bStopped)
            listFaults.append(
                    QStringLiteral("\"%1\" answered after cancel() returned true").arg(it.key()));
        else
            --nOwed;
        if (++it->nAnswers > 1)
            listFaults.append(QStringLiteral("\"%1\" answered twice").arg(it.key()));
        ++nAnswers;
        // A slot that does some work under its lock widens the window for a cancel.
        std::this_thread::yield();
        if (nRunning.load() == 0 && nOwed == 0)
            Q_EMIT sgSettled();
    });
    QSignalSpy spySettled(this, &TestClientStress::sgSettled);
    QSignalSpy spyConnected(&client, &ZuSocketClient::sgConnected);
    QSignalSpy spyFailure(&client, &ZuSocketClient::sgFailure);
    ZuTestTransport::connectClient(client, endpoint);
    QVERIFY(spyConnected.wait(kWaitMs));

    QElapsedTimer timerWall;
    timerWall.start();
    std::vector<std::thread> listThreads;
    for (int t = 0; t < kThreads; ++t) {
        listThreads.emplace_back([&, t] {
            std::mt19937 random(m_nSeed + 200 + quint32(t));
            auto randomInt = [&](int nLow, int nHigh) {
                return std::uniform_int_distribution<int>(nLow, nHigh)(random);
            };
            QStringList listMine;
            int nSent = 0;
            QElapsedTimer timerLimit;
            timerLimit.start();
            while (nSent < nPerThread && timerLimit.elapsed() < kWaitMs * 3) {
                ZuMutexLocker locker(&mutexHost);
                for (int i = listMine.size() - 1; i >= 0; --i) {
                    if (hashPending.value(listMine.at(i)).nAnswers > 0)
                        listMine.removeAt(i);
                }
                if (randomInt(1, 8) == 1 && !listMine.isEmpty()) {
                    // The oldest is the likeliest to be answered right now.
                    Pending &pending = hashPending[listMine.takeFirst()];
                    pending.bStopped = client.cancel(pending.nId);
                    if (pending.bStopped) {
                        --nOwed;
                        ++nStopped;
                    } else {
                        ++nUnstopped; // its answer is being emitted: it must come
                    }
                } else if (listMine.size() < kMaxInFlight) {
                    const QString strText = QStringLiteral("h%1-%2").arg(t).arg(nSent);
                    const short nId = client.request(strText);
                    if (nId < 0) {
                        ++nRefused;
                        locker.unlock();
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        continue;
                    }
                    hashPending[strText].nId = nId;
                    listMine.append(strText);
                    ++nOwed;
                    ++nSent;
                } else {
                    locker.unlock();
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    continue;
                }
                // The owner thread needs the lock too, to take the answers.
                locker.unlock();
                std::this_thread::sleep_for(std::chrono::microseconds(randomInt(50, 500)));
            }
            if (--nRunning == 0) {
                QMetaObject::invokeMethod(
                        this,
                        [&] {
                            ZuMutexLocker locker(&mutexHost);
                            if (nOwed == 0)
                                Q_EMIT sgSettled();
                        },
                        Qt::QueuedConnection);
            }
        });
    }

    // Were cancel() to wait for a slot that waits for the host's lock, this
    // thread would hang inside that slot and never get here.
    const bool bSettled = spySettled.wait(kWaitMs * 4);
    for (std::thread &thread : listThreads)
        thread.join();
    // Answers come in order on the one connection, so once the answer to a
    // request made now has come, so has any answer sent before it.
    if (bSettled) {
        const QString strSentinel = QStringLiteral("sentinel");
        {
            ZuMutexLocker locker(&mutexHost);
            const short nId = client.request(strSentinel);
            QVERIFY(nId >= 0);
            hashPending[strSentinel].nId = nId;
            ++nOwed;
        }
        const auto sentinelAnswered = [&] {
            ZuMutexLocker locker(&mutexHost);
            return hashPending.value(strSentinel).nAnswers > 0;
        };
        ZU_TRY_VERIFY(sentinelAnswered(), kWaitMs);
    }

    ZuMutexLocker locker(&mutexHost);
    qInfo("host lock: %d threads, %d requests accepted, %lld answered, %lld cancelled (%lld too "
          "late to stop), %lld refused, %lld ms",
          kThreads, int(hashPending.size()), nAnswers, nStopped + nUnstopped, nUnstopped, nRefused,
          timerWall.elapsed());
    QVERIFY2(listFaults.isEmpty(), qPrintable(listFaults.mid(0, 10).join(QLatin1String("\n"))));
    QVERIFY2(bSettled, qPrintable(QStringLiteral("%1 requests never answered").arg(nOwed)));
    for (auto it = hashPending.cbegin(); it != hashPending.cend(); ++it) {
        if (!it->bStopped)
            QVERIFY2(it->nAnswers == 1,
                     qPrintable(QStringLiteral("\"%1\" answered %2 times")
                                        .arg(it.key())
                                        .arg(it->nAnswers)));
    }
    locker.unlock();
    QVERIFY2(companion.faults().isEmpty(),
             qPrintable(companion.faults().join(QLatin1String("\n"))));
    QCOMPARE(spyFailure.count(), 0);
    checkAllIdsFree(client, companion, endpoint, false);
}

void TestClientStress::concurrentRequestAndDisconnect()
{
    ZU_TEST_SHARD();
    const int nThreads = envInt("ZUSOCKET_FAULT_THREADS", 8);
    const int nPerThread = qMax(1, m_nRequests / nThreads);
    constexpr int kMaxInFlight = 8;

    ZuFaultCompanion companion(ZuFaultCompanion::Prompt, m_nSeed + 3);
    companion.setCloseOneIn(40);
    const ZuTestEndpoint endpoint = companion.listen();
    QVERIFY(endpoint.isValid());

    ZuSocketClient client;
    ZuDropLedger ledger;
    std::atomic<int> nRunning{nThreads};
    auto settleCheck = [&] {
        if (nRunning.load() == 0 && ledger.owed().isEmpty())
            Q_EMIT sgSettled();
    };
    connect(&client, &ZuSocketClient::sgResponse, this, [&](short, const QVariant &value) {
        ledger.answered(value.toString());
        if (nRunning.load() == 0)
            settleCheck();
    });
    connect(&client, &ZuSocketClient::sgDisconnected, this, [&] {
        ledger.disconnected();
        ZuTestTransport::connectClient(client, endpoint);
        settleCheck();
    });
    QSignalSpy spySettled(this, &TestClientStress::sgSettled);
    QSignalSpy spyFailure(&client, &ZuSocketClient::sgFailure);
    QSignalSpy spyConnected(&client, &ZuSocketClient::sgConnected);
    ZuTestTransport::connectClient(client, endpoint);
    QVERIFY(spyConnected.wait(kWaitMs));

    QElapsedTimer timerWall;
    timerWall.start();
    std::atomic<qint64> nRefused{0};
    std::atomic<qint64> nRefusedWhileUp{0};
    std::vector<std::thread> listThreads;
    for (int t = 0; t < nThreads; ++t) {
        listThreads.emplace_back([&, t] {
            QStringList listMine;
            int nAccepted = 0;
            int nAttempt = 0;
            QElapsedTimer timerLimit;
            timerLimit.start();
            while (nAccepted < nPerThread && timerLimit.elapsed() < kWaitMs * 3) {
                for (int i = listMine.size() - 1; i >= 0; --i) {
                    if (ledger.isSettled(listMine.at(i)))
                        listMine.removeAt(i);
                }
                if (listMine.size() >= kMaxInFlight) {
                    ledger.waitForAnswer(20);
                    continue;
                }
                const QString strText = QStringLiteral("d%1-%2").arg(t).arg(nAttempt++);
                ledger.begin(strText);
                // A lost connection stays lost until connectToHost, which the
                // owner calls only after the epoch has moved on.
                const int nEpochBefore = ledger.epoch();
                const bool bUpBefore = client.isConnected();
                const short nId = client.request(strText);
                const bool bUpThroughout =
                        bUpBefore && client.isConnected() && ledger.epoch() == nEpochBefore;
                ledger.accepted(strText, nId);
                if (nId >= 0) {
                    listMine.append(strText);
                    ++nAccepted;
                } else {
                    // The threads never hold enough requests to fill the queue.
                    if (bUpThroughout)
                        ++nRefusedWhileUp;
                    ++nRefused;
                    ledger.waitForAnswer(2);
                }
            }
            if (--nRunning == 0)
                QMetaObject::invokeMethod(this, settleCheck, Qt::QueuedConnection);
        });
    }

    const bool bSettled = spySettled.wait(kWaitMs * 4);
    for (std::thread &thread : listThreads)
        thread.join();
    const qint64 nWallMs = timerWall.elapsed();

    qint64 nAnswers = 0, nDropped = 0, nAmbiguous = 0;
    int nEpochs = 0;
    ledger.figures(&nAnswers, &nDropped, &nEpochs, &nAmbiguous);
    qInfo("disconnects: %d threads, %lld answered, %lld dropped by %d disconnects, %lld accepted "
          "across a disconnect, %lld refused (%lld while connected), %lld ms",
          nThreads, nAnswers, nDropped, nEpochs, nAmbiguous, nRefused.load(),
          nRefusedWhileUp.load(), nWallMs);

    QVERIFY2(ledger.faults().isEmpty(), qPrintable(ledger.faults().join(QLatin1String("\n"))));
    QVERIFY2(bSettled,
             qPrintable(QStringLiteral("accepted since the last disconnect and never "
                                       "answered: %1")
                                .arg(ledger.owed().mid(0, 5).join(QLatin1String(", ")))));
    QVERIFY2(companion.faults().isEmpty(),
             qPrintable(companion.faults().join(QLatin1String("\n"))));
    for (const QList<QVariant> &listArgs : qAsConst(spyFailure))
        QFAIL(qPrintable(QStringLiteral("failure reported: %1").arg(listArgs.at(1).toString())));
    for (const QString &strText : ledger.refusedTexts())
        QVERIFY2(!companion.receivedText(strText.toUtf8()),
                 qPrintable(QStringLiteral("refused \"%1\" reached the companion").arg(strText)));
    QVERIFY2(nRefusedWhileUp.load() == 0,
             qPrintable(QStringLiteral("request() returned -1 %1 times with the connection up and "
                                       "the queue far from full")
                                .arg(nRefusedWhileUp.load())));

    companion.setCloseOneIn(0);
    checkAllIdsFree(client, companion, endpoint, !client.isConnected());
}

// The owner replaces the connection over and over while other threads call
// request, cancel and isConnected: no thread may reach a worker being
// replaced (the sanitizer builds watch for it), and no answer may come
// under another request's id.
void TestClientStress::reconnectWhileRequesting()
{
    ZU_TEST_SHARD();
    constexpr int kThreads = 8;
    const int nReconnects = qMax(50, m_nRequests / 20);

    ZuFaultCompanion companion(ZuFaultCompanion::Prompt, m_nSeed + 5);
    const ZuTestEndpoint endpoint = companion.listen();
    QVERIFY(endpoint.isValid());

    QMutex mutexIds;
    QHash<QString, short> hashIds; // guarded by mutexIds
    QStringList listFaults;        // guarded by mutexIds
    std::atomic<bool> bStop{false};
    std::atomic<qint64> nAccepted{0};

    ZuSocketClient client;
    connect(&client, &ZuSocketClient::sgResponse, this, [&](short nId, const QVariant &value) {
        ZuMutexLocker locker(&mutexIds);
        const auto it = hashIds.constFind(value.toString());
        // An answer may overtake the return of its request() call.
        if (it != hashIds.constEnd() && it.value() != nId && listFaults.size() < 10)
            listFaults.append(QStringLiteral("\"%1\" got id %2 but was answered as %3")
                                      .arg(value.toString())
                                      .arg(it.value())
                                      .arg(nId));
    });
    ZuTestTransport::connectClient(client, endpoint);

    std::vector<std::thread> listThreads;
    for (int t = 0; t < kThreads; ++t) {
        listThreads.emplace_back([&, t] {
            std::mt19937 random(m_nSeed + 300 + quint32(t));
            int nAttempt = 0;
            QList<short> listMine;
            while (!bStop.load()) {
                const int nAction = std::uniform_int_distribution<int>(1, 10)(random);
                if (nAction <= 2 && !listMine.isEmpty()) {
                    client.cancel(listMine.takeFirst());
                } else if (nAction <= 4) {
                    client.isConnected();
                } else {
                    const QString strText = QStringLiteral("c%1-%2").arg(t).arg(nAttempt++);
                    const short nId = client.request(strText);
                    if (nId >= 0) {
                        ++nAccepted;
                        ZuMutexLocker locker(&mutexIds);
                        hashIds.insert(strText, nId);
                        listMine.append(nId);
                        if (listMine.size() > 16)
                            listMine.removeFirst();
                    } else {
                        std::this_thread::sleep_for(std::chrono::microseconds(100));
                    }
                }
            }
        });
    }

    QElapsedTimer timerWall;
    timerWall.start();
    for (int i = 0; i < nReconnects; ++i) {
        ZuTestTransport::connectClient(client, endpoint);
        QTest::qWait(std::uniform_int_distribution<int>(0, 3)(m_random));
    }
    bStop.store(true);
    for (std::thread &thread : listThreads)
        thread.join();
    qInfo("reconnects: %d connections replaced while %d threads requested (%lld accepted), %lld ms",
          nReconnects, kThreads, nAccepted.load(), timerWall.elapsed());

    {
        ZuMutexLocker locker(&mutexIds);
        QVERIFY2(listFaults.isEmpty(), qPrintable(listFaults.join(QLatin1String("\n"))));
    }
    QVERIFY2(companion.faults().isEmpty(),
             qPrintable(companion.faults().join(QLatin1String("\n"))));
    // The last connection still serves: what was queued goes out, then this.
    QSignalSpy spyResponse(&client, &ZuSocketClient::sgResponse);
    auto lastAnswered = [&] {
        return std::any_of(spyResponse.cbegin(), spyResponse.cend(),
                           [](const QList<QVariant> &listArgs) {
                               return listArgs.at(1).toString() == QLatin1String("last");
                           });
    };
    bool bQueued = false;
    while (!lastAnswered()) {
        if (!bQueued)
            bQueued = client.request(QStringLiteral("last")) >= 0;
        const int nBefore = spyResponse.count();
        QVERIFY2(spyResponse.wait(kWaitMs) || spyResponse.count() > nBefore,
                 qPrintable(QStringLiteral(
                                    "no answer within %1 ms (connected: %2, \"last\" queued: %3)")
                                    .arg(kWaitMs)
                                    .arg(client.isConnected())
                                    .arg(bQueued)));
    }
}

QTEST_GUILESS_MAIN(TestClientStress)
#include "tst_clientstress.moc"
