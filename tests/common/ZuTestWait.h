// SPDX-License-Identifier: MIT
#ifndef ZUTESTWAIT_H
#define ZUTESTWAIT_H

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtTest/QTest>

// Waits for a condition the way QTRY_* does, but returns as soon as it holds:
// QtTest's own loop sleeps in steps of 10 to 50 ms, which a test that waits
// hundreds of times pays in full. The thread sleeps in its event loop, woken
// by any event or by a 1 ms tick, so a change made by another thread without
// an event for this one is seen too.
namespace ZuTestWait {

template <typename Predicate> bool until(Predicate predicate, int nTimeoutMs)
{
    if (predicate())
        return true;
    const QDeadlineTimer deadline(nTimeoutMs, Qt::PreciseTimer);
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.start(1);
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        // As QTest::qWait does: objects deleted later go now, as a running loop would.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (predicate())
            return true;
    } while (!deadline.hasExpired());
    return predicate();
}

} // namespace ZuTestWait

// QTRY_VERIFY_WITH_TIMEOUT and QTRY_COMPARE_WITH_TIMEOUT with the loop above:
// the same final check, so a failure reads the same.
#define ZU_TRY_VERIFY(expr, timeout)                                                               \
  do {                                                                                             \
    (void)ZuTestWait::until([&]() -> bool { return bool(expr); }, (timeout));                      \
    QVERIFY(expr);                                                                                 \
  } while (false)

#define ZU_TRY_VERIFY2(expr, messageExpression, timeout)                                           \
  do {                                                                                             \
    (void)ZuTestWait::until([&]() -> bool { return bool(expr); }, (timeout));                      \
    QVERIFY2(expr, messageExpression);                                                             \
  } while (false)

#define ZU_TRY_COMPARE(expr, expected, timeout)                                                    \
  do {                                                                                             \
    (void)ZuTestWait::until([&]() -> bool { return (expr) == (expected); }, (timeout));            \
    QCOMPARE((expr), (expected));                                                                  \
  } while (false)

#endif // ZUTESTWAIT_H
