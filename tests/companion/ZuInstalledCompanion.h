// SPDX-License-Identifier: MIT
#ifndef ZUINSTALLEDCOMPANION_H
#define ZUINSTALLEDCOMPANION_H

// What the tests of an installed reference companion share: running the
// installer to its end, and one request to the installed companion through
// the library's client.
#include "ZuChildProcess.h"

#include <ZuSocketClient.h>

#include <QtCore/QDeadlineTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

namespace ZuInstalledCompanion {

constexpr int kInstallMs = 120000;
constexpr int kAnswerMs = 30000;

// Runs strProgram in child (set up by the caller) to its end; false with
// its output in strLog when it failed.
inline bool runToEnd(ZuChildProcess &child, const QString &strProgram,
                     const QStringList &listArguments, QString &strLog)
{
    QProcess &process = child.process();
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (!child.start(strProgram, listArguments)) {
        strLog = strProgram + QStringLiteral(" did not start");
        return false;
    }
    const bool bEnded = child.waitForExit(kInstallMs);
    strLog = QString::fromUtf8(child.output());
    return bEnded && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

inline quint16 freePort()
{
    QTcpServer server;
    return server.listen(QHostAddress(QHostAddress::LocalHost), 0) ? server.serverPort() : 0;
}

// One request through the library's client; the answer's value, or an invalid variant.
inline QVariant ask(quint16 nPort, const QString &strText)
{
    ZuSocketClient client;
    QSignalSpy spyConnected(&client, &ZuSocketClient::sgConnected);
    QSignalSpy spyResponse(&client, &ZuSocketClient::sgResponse);
    // The companion may still be starting: a refused attempt is made again.
    QDeadlineTimer deadline(kAnswerMs);
    while (spyConnected.isEmpty() && !deadline.hasExpired()) {
        client.connectToHost(nPort);
        spyConnected.wait(500);
    }
    if (spyConnected.isEmpty() || client.request(strText) < 0
        || !QTest::qWaitFor([&] { return !spyResponse.isEmpty(); }, kAnswerMs))
        return QVariant();
    return spyResponse.constFirst().at(1);
}

} // namespace ZuInstalledCompanion

#endif // ZUINSTALLEDCOMPANION_H
