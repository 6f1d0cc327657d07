// SPDX-License-Identifier: MIT
#ifndef ZUINSTALLEDCOMPANION_H
#define ZUINSTALLEDCOMPANION_H

// What the tests of an installed reference companion share: running the
// installer to its end, and one request to the installed companion through
// the library's client.
#include "ZuChildProcess.h"
#include "ZuTestWait.h"

#include <ZuSocketClient.h>

#include <QtCore/QDeadlineTimer>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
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

// Writes the README's first strLanguage code block to strScript with a free
// port in place of 4711, and returns that port; 0 with strError set when
// there is no such block or it cannot be written.
inline quint16 writeReadmeSnippet(const QString &strReadme, const QString &strLanguage,
                                  const QString &strScript, QString &strError)
{
    QFile readme(strReadme);
    if (!readme.open(QIODevice::ReadOnly)) {
        strError = strReadme + QStringLiteral(" cannot be read");
        return 0;
    }
    const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("```%1\\n(.*?)```").arg(strLanguage),
                               QRegularExpression::DotMatchesEverythingOption)
                    .match(QString::fromUtf8(readme.readAll()));
    QString strSnippet = match.captured(1);
    if (!strSnippet.contains(QStringLiteral("4711"))) {
        strError = QStringLiteral("no %1 block listening on 4711 in the README: ").arg(strLanguage)
                + strSnippet;
        return 0;
    }
    const quint16 nPort = freePort();
    QFile script(strScript);
    if (nPort == 0 || !script.open(QIODevice::WriteOnly)) {
        strError = QStringLiteral("no free port, or %1 cannot be written").arg(strScript);
        return 0;
    }
    script.write(strSnippet.replace(QStringLiteral("4711"), QString::number(nPort)).toUtf8());
    return nPort;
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
        || !ZuTestWait::until([&] { return !spyResponse.isEmpty(); }, kAnswerMs))
        return QVariant();
    return spyResponse.constFirst().at(1);
}

} // namespace ZuInstalledCompanion

#endif // ZUINSTALLEDCOMPANION_H
