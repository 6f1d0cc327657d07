// SPDX-License-Identifier: MIT
#include "process/ZuRestartPolicy.h"

#include <QtTest/QtTest>

// One step of a run: settle() (the companion became ready) or a restart asked
// for at nAtMs, with what the policy must answer.
struct Step {
    // Any negative time is taken as settle(), so real steps start at 0.
    qint64 nAtMs; // -1: settle()
    bool bRestart;
    // Compared only when bRestart is true; the 0 in a refusal is not checked.
    int nDelayMs;
    // Restarts inside the window after this step, counting the one just granted.
    int nRestarts;
};
// Lets QVariant carry the list through addColumn() and QFETCH. It has to follow the full
// definition of Step and stand at global scope.
Q_DECLARE_METATYPE(QList<Step>)

class TestRestartPolicy : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void next_data();
    void next();
};

void TestRestartPolicy::next_data()
{
    QTest::addColumn<int>("nMax");
    QTest::addColumn<int>("nWindowSecs");
    QTest::addColumn<QList<Step>>("listSteps");

    using S = QList<Step>;
    constexpr qint64 kSettle = -1;
    QTest::newRow("off restarts never") << 0 << 60 << S{{0, false, 0, 0}, {100000, false, 0, 0}};
    // Five doublings lead from 100 to 3200; the sixth would give 6400 and is held at 5000, as is
    // the one after.
    QTest::newRow("backoff doubles to its bound")
            << 10 << 60
            << S{{0, true, 100, 1},  {1, true, 200, 2},  {2, true, 400, 3},  {3, true, 800, 4},
                 {4, true, 1600, 5}, {5, true, 3200, 6}, {6, true, 5000, 7}, {7, true, 5000, 8}};
    QTest::newRow("limit reached within the window")
            << 2 << 60 << S{{0, true, 100, 1}, {10, true, 200, 2}, {20, false, 0, 2}};
    QTest::newRow("a refusal arms nothing and counts nothing")
            << 1 << 60 << S{{0, true, 100, 1}, {10, false, 0, 1}, {20, false, 0, 1}};
    // The window is 1000 ms. At 999 the restarts of 0 and 500 both count, so the third is refused.
    // At 1000 the first one is exactly one window old and drops out, so a restart is granted and
    // the count stays 2. The delay still doubles to 400, then 800: leaving the window does not
    // reset the backoff.
    QTest::newRow("old restarts leave the window")
            << 2 << 1 << S{{0, true, 100, 1},    {500, true, 200, 2}, {999, false, 0, 2},
                           {1000, true, 400, 2}, {1499, false, 0, 2}, {1500, true, 800, 2}};
    // After settle() the delay is 100 again instead of 400, yet the count goes on to 3 and the
    // next request meets the limit.
    QTest::newRow("ready again: the backoff starts over, the count does not")
            << 3 << 60
            << S{{0, true, 100, 1},
                 {1, true, 200, 2},
                 {kSettle, false, 0, 0},
                 {2, true, 100, 3},
                 {3, false, 0, 3}};
}

void TestRestartPolicy::next()
{
    QFETCH(int, nMax);
    QFETCH(int, nWindowSecs);
    QFETCH(QList<Step>, listSteps);

    // One policy serves all steps of a row, because each answer depends on the ones before.
    ZuRestartPolicy policy;
    policy.setLimit(nMax, nWindowSecs);
    for (int i = 0; i < listSteps.size(); ++i) {
        const Step &step = listSteps.at(i);
        // settle() returns no decision to compare, so the other fields of such a step are ignored.
        if (step.nAtMs < 0) {
            policy.settle();
            continue;
        }
        const ZuRestartPolicy::Decision decision = policy.next(step.nAtMs);
        const QByteArray baWhere = "step " + QByteArray::number(i);
        QVERIFY2(decision.bRestart == step.bRestart, baWhere.constData());
        QVERIFY2(decision.nRestarts == step.nRestarts, baWhere.constData());
        if (step.bRestart)
            QVERIFY2(decision.nDelayMs == step.nDelayMs, baWhere.constData());
    }
    // A new run forgets the old one's restarts and backoff.
    policy.reset();
    // With a limit of 0 even the first restart is refused, so that row has nothing to check here.
    if (nMax > 0) {
        const ZuRestartPolicy::Decision decision = policy.next(0);
        QVERIFY(decision.bRestart);
        QCOMPARE(decision.nDelayMs, ZuRestartPolicy::kFirstBackoffMs);
        QCOMPARE(decision.nRestarts, 1);
    }
}

QTEST_APPLESS_MAIN(TestRestartPolicy)
#include "tst_restartpolicy.moc"
