// SPDX-License-Identifier: MIT
#ifndef ZUFAULTSUPPORT_H
#define ZUFAULTSUPPORT_H

#include "ZuSocketClient.h"

#include "ZuRunInThread.h"
#include "ZuTestFrame.h"
#include "ZuTsan.h"
#include "platform/ZuMutexLocker.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QLoggingCategory>
#include <QtCore/QMutex>
#include <QtCore/QRandomGenerator>
#include <QtCore/QSet>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QWaitCondition>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include "ZuTestTransport.h"

#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>
#include <functional>

#include <atomic>
#include <deque>
#include <random>
#include <thread>
#include <vector>

// Settings and small helpers the fault and stress cases share.

constexpr int kWaitMs = 20000;
constexpr int kQuietMs = 300;
constexpr int kIdCount = 512;
// Long enough that an answer the companion did send does not time out on a loaded machine.
constexpr int kAnswerTimeoutMs = 600;

inline int envInt(const char *pName, int nDefault)
{
    bool bOk = false;
    const int nValue = qEnvironmentVariableIntValue(pName, &bOk);
    return bOk && nValue > 0 ? nValue : nDefault;
}

inline quint32 runSeed()
{
    bool bOk = false;
    const quint32 nSeed = qEnvironmentVariable("ZUSOCKET_FAULT_SEED").toUInt(&bOk);
    return bOk ? nSeed : QRandomGenerator::global()->generate();
}

// How the client reads an answer's id: its first four characters in base 16, 0 when unreadable.
inline short answerId(const QByteArray &baPayload)
{
    return QString::fromLatin1(baPayload.left(4)).toShort(nullptr, 16);
}

#endif // ZUFAULTSUPPORT_H
