// SPDX-License-Identifier: MIT
// The library's request client and server against the Python companion, which
// was written from the protocol document alone.
#include "ZuChildProcess.h"
#include "ZuTestTransport.h"

#include <ZuSocketClient.h>
#include <ZuSocketServer.h>

#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

class TestPythonCompanion : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void client_data();
    void client();
    void server_data();
    void server();
};

namespace {

void addTextRows()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QVariant>("expected");

    const QString strUmlauts = QStringLiteral("Grüße aus Köln");
    const QString strWide = QStringLiteral("日本語 ✓ \U0001F600");
    // Long enough for a five-digit length and several reads on either side.
    const QString strLong = QString(30000, QChar(0x00e9));
    const auto echo = [](const QString &strText) {
        return QVariant(QVariantMap{{QStringLiteral("echo"), strText}});
    };
    QTest::newRow("ASCII, JSON answer") << QStringLiteral("hello") << echo(QStringLiteral("hello"));
    QTest::newRow("raw answer") << QStringLiteral("raw:plain") << QVariant(QStringLiteral("plain"));
    QTest::newRow("two-byte characters") << strUmlauts << echo(strUmlauts);
    QTest::newRow("three- and four-byte characters") << strWide << echo(strWide);
    QTest::newRow("raw four-byte characters")
            << QStringLiteral("raw:") + strWide << QVariant(strWide);
    QTest::newRow("60000 bytes of two-byte characters") << strLong << echo(strLong);
}

} // namespace

void TestPythonCompanion::client_data()
{
    addTextRows();
}

void TestPythonCompanion::client()
{
    QFETCH(QString, text);
    QFETCH(QVariant, expected);

    const bool bLocal = ZuTestTransport::isLocal();
    const QString strPath = ZuTestTransport::freshPath();
    ZuChildProcess companion;
    QVERIFY(companion.start(
            ZuChildProcess::pythonPath(),
            ZuChildProcess::pythonCompanion(
                    bLocal ? QStringList{QStringLiteral("--socket"), strPath}
                           : QStringList{QStringLiteral("--port"), QStringLiteral("0")})));
    quint16 nPort = 0;
    if (bLocal) {
        QCOMPARE(companion.waitForListeningPath(), strPath);
        // The companion, too, keeps its socket to its own user.
        QCOMPARE(QFileInfo(strPath).permissions()
                         & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther
                            | QFile::WriteOther),
                 QFile::Permissions());
    } else {
        nPort = companion.waitForListening();
        QVERIFY(nPort != 0);
    }

    ZuSocketClient client;
    QSignalSpy spyConnected(&client, &ZuSocketClient::sgConnected);
    QSignalSpy spyResponse(&client, &ZuSocketClient::sgResponse);
    if (bLocal)
        client.connectToServer(strPath);
    else
        client.connectToHost(nPort);
    QVERIFY(spyConnected.wait(30000));

    // Two requests, lock-step: the second proves the first frame ended where its length said.
    for (short nExpectedId : {short(1), short(2)}) {
        QCOMPARE(client.request(text), nExpectedId);
        QTRY_COMPARE_WITH_TIMEOUT(spyResponse.count(), int(nExpectedId), 30000);
        const QList<QVariant> arguments = spyResponse.at(nExpectedId - 1);
        QCOMPARE(arguments.at(0).value<short>(), nExpectedId);
        QCOMPARE(arguments.at(1), expected);
    }
}

void TestPythonCompanion::server_data()
{
    addTextRows();
}

void TestPythonCompanion::server()
{
    QFETCH(QString, text);
    QFETCH(QVariant, expected);

    ZuSocketServer server;
    QSignalSpy spyClients(&server, &ZuSocketServer::sgClientsChanged);
    QSignalSpy spyResponse(&server, &ZuSocketServer::sgResponse);
    const ZuTestEndpoint endpoint = ZuTestTransport::listenOn(server);
    QVERIFY(endpoint.isValid());

    ZuChildProcess companion;
    QVERIFY(companion.start(
            ZuChildProcess::pythonPath(),
            ZuChildProcess::pythonCompanion(
                    {endpoint.isLocal() ? QStringLiteral("--socket") : QStringLiteral("--port"),
                     endpoint.isLocal() ? endpoint.strPath : QString::number(endpoint.nPort),
                     QStringLiteral("--connect")})));
    QVERIFY(spyClients.wait(30000));
    QCOMPARE(spyClients.constFirst().at(0).toInt(), 1);

    // The server has no envelope of its own; the host may still send one.
    server.request(0, QStringLiteral("0042#") + text);
    QTRY_COMPARE_WITH_TIMEOUT(spyResponse.count(), 1, 30000);
    QCOMPARE(spyResponse.at(0).at(0).toInt(), 0);
    const QString strMessage = spyResponse.at(0).at(1).toString();
    QVERIFY2(strMessage.startsWith(QStringLiteral("0042#")), qPrintable(strMessage.left(80)));
    const QString strBody = strMessage.mid(5);
    if (expected.userType() == QMetaType::QString)
        QCOMPARE(strBody, QStringLiteral("raw:") + expected.toString());
    else
        QCOMPARE(QJsonDocument::fromJson(strBody.toUtf8()).toVariant(), expected);
}

QTEST_GUILESS_MAIN(TestPythonCompanion)
#include "tst_pythoncompanion.moc"
