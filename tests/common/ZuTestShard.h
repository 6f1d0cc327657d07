// SPDX-License-Identifier: MIT
#ifndef ZUTESTSHARD_H
#define ZUTESTSHARD_H

#include <QtCore/QByteArray>
#include <QtCore/QtGlobal>
#include <QtTest/QTest>

// Lets ctest run one long test program as several processes side by side:
// with ZUSOCKET_TEST_SHARD=k/n in the environment, a program runs only every
// n-th of its test invocations (a function, or one row of it), starting at
// the k-th, and skips the others. Without it every invocation runs.
class ZuTestShard
{
public:
    // True when the invocation about to run belongs to this process's shard.
    static bool take()
    {
        static int s_nInvocation = 0;
        const int nThis = s_nInvocation++;
        const QByteArray baShard = qgetenv("ZUSOCKET_TEST_SHARD");
        const int nSlash = baShard.indexOf('/');
        if (nSlash <= 0)
            return true;
        const int nIndex = baShard.left(nSlash).toInt();
        const int nCount = baShard.mid(nSlash + 1).toInt();
        return nCount <= 1 || nThis % nCount == nIndex;
    }
};

// The first statement of a test function that may run in another shard.
#define ZU_TEST_SHARD()                                                                            \
  do {                                                                                             \
    if (!ZuTestShard::take())                                                                      \
      QSKIP("runs in another shard");                                                              \
  } while (false)

#endif // ZUTESTSHARD_H
