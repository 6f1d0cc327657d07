// SPDX-License-Identifier: MIT
// The library's request client and server against the reference echo
// companions in Python, C and JavaScript, each written from the protocol
// document alone.
#include "ZuChildProcess.h"
#include "ZuTestTransport.h"
#include "ZuTestWait.h"

#include <ZuSocketClient.h>
#include <ZuSocketServer.h>

#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

// Both tests share one set of rows: addTextRows crosses each companion with each kind of text, and
// startCompanion turns the name in a row into a running program. In client() the program listens
// and the library's client sends the text twice, waiting for each answer before the next request.
// In server() the roles are turned: the library's server must be listening first, because the
// program is started with its address and connects by itself. The transport, local socket or TCP
// port, comes from ZuTestTransport, so the same rows serve both.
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

// Each name is the row's data as well as the front of its tag, and startCompanion compares it
// literally, so a name added here needs a branch there.
const char *const kCompanions[] = {"Python", "C", "JavaScript"};

// Starts the named echo companion with the given options.
bool startCompanion(ZuChildProcess &companion, const QString &strCompanion,
                    const QStringList &listArguments)
{
    if (strCompanion == QLatin1String("C"))
        return companion.start(ZuChildProcess::cCompanionPath(), listArguments);
    if (strCompanion == QLatin1String("JavaScript"))
        return companion.start(ZuChildProcess::nodePath(),
                               ZuChildProcess::nodeCompanion(listArguments));
    // Any name other than the two above ends up here, so a misspelt one would run the Python
    // companion under a wrong row tag.
    return companion.start(ZuChildProcess::pythonPath(),
                           ZuChildProcess::pythonCompanion(listArguments));
}

void addTextRows()
{
    QTest::addColumn<QString>("companion");
    QTest::addColumn<QString>("text");
    // A QVariant because the answers differ in type: a JSON answer arrives as a map, a raw one as
    // a plain string. Only client() fetches this column.
    QTest::addColumn<QVariant>("expected");

    // 14 characters but 17 bytes in UTF-8, since ü, ß and ö take two each, so a length counted in
    // characters would come out 3 short.
    const QString strUmlauts = QStringLiteral("Grüße aus Köln");
    const QString strWide = QStringLiteral("日本語 ✓ \U0001F600");
    // Long enough for a five-digit length and several reads on either side.
    const QString strLong = QString(30000, QChar(0x00e9));
    const auto echo = [](const QString &strText) {
        return QVariant(QVariantMap{{QStringLiteral("echo"), strText}});
    };
    for (const char *pszCompanion : kCompanions) {
        const QString strCompanion = QString::fromLatin1(pszCompanion);
        QTest::addRow("%s: ASCII, JSON answer", pszCompanion)
                << strCompanion << QStringLiteral("hello") << echo(QStringLiteral("hello"));
        QTest::addRow("%s: raw answer", pszCompanion)
                << strCompanion << QStringLiteral("raw:plain") << QVariant(QStringLiteral("plain"));
        QTest::addRow("%s: two-byte characters", pszCompanion)
                << strCompanion << strUmlauts << echo(strUmlauts);
        QTest::addRow("%s: three- and four-byte characters", pszCompanion)
                << strCompanion << strWide << echo(strWide);
        QTest::addRow("%s: raw four-byte characters", pszCompanion)
                << strCompanion << QStringLiteral("raw:") + strWide << QVariant(strWide);
        QTest::addRow("%s: 60000 bytes of two-byte characters", pszCompanion)
                << strCompanion << strLong << echo(strLong);
    }
}

} // namespace

void TestPythonCompanion::client_data()
{
    addTextRows();
}

void TestPythonCompanion::client()
{
    QFETCH(QString, companion);
    QFETCH(QString, text);
    QFETCH(QVariant, expected);

    const bool bLocal = ZuTestTransport::isLocal();
    const QString strPath = ZuTestTransport::freshPath();
    ZuChildProcess process;
    QVERIFY(startCompanion(process, companion,
                           bLocal ? QStringList{QStringLiteral("--socket"), strPath}
                                  : QStringList{QStringLiteral("--port"), QStringLiteral("0")}));
    quint16 nPort = 0;
    if (bLocal) {
        // The path reported must equal the one asked for. Waiting for this line also means the
        // socket file exists before its permissions are read below.
        QCOMPARE(process.waitForListeningPath(), strPath);
        // The companion, too, keeps its socket to its own user.
        QCOMPARE(QFileInfo(strPath).permissions()
                         & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther
                            | QFile::WriteOther),
                 QFile::Permissions());
    } else {
        nPort = process.waitForListening();
        QVERIFY(nPort != 0);
    }

    ZuSocketClient client;
    // The spies are attached before the connection is asked for, so that no signal can go by
    // unrecorded.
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
        ZU_TRY_COMPARE(spyResponse.count(), int(nExpectedId), 30000);
        // The ids of a new client start at 1 and the spy counts from 0, so the answer to request 2
        // is entry 1.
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
    QFETCH(QString, companion);
    QFETCH(QString, text);

    // Declared before the child process, so the companion is stopped first and the server goes
    // last.
    ZuSocketServer server;
    QSignalSpy spyClients(&server, &ZuSocketServer::sgClientsChanged);
    QSignalSpy spyResponse(&server, &ZuSocketServer::sgResponse);
    const ZuTestEndpoint endpoint = ZuTestTransport::listenOn(server);
    QVERIFY(endpoint.isValid());

    ZuChildProcess process;
    QVERIFY(startCompanion(
            process, companion,
            {endpoint.isLocal() ? QStringLiteral("--socket") : QStringLiteral("--port"),
             endpoint.isLocal() ? endpoint.strPath : QString::number(endpoint.nPort),
             QStringLiteral("--connect")}));
    QVERIFY(spyClients.wait(30000));
    QCOMPARE(spyClients.constFirst().at(0).toInt(), 1);

    // The server role has no envelope: every line comes back as one frame of
    // the same text, also one that looks like a request.
    const QString strLine = QStringLiteral("0042#") + text;
    server.request(0, strLine);
    ZU_TRY_COMPARE(spyResponse.count(), 1, 30000);
    QCOMPARE(spyResponse.at(0).at(0).toInt(), 0);
    // The text returns whole, with the digits and any prefix: for the raw row that is
    // "0042#raw:plain", where client() gets just "plain".
    QCOMPARE(spyResponse.at(0).at(1).toString(), strLine);
}

QTEST_GUILESS_MAIN(TestPythonCompanion)
#include "tst_pythoncompanion.moc"
