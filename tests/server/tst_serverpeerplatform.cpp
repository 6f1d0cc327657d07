// SPDX-License-Identifier: MIT
#include "ZuLogCapture.h"
#include "ZuSocketClient.h"
#include "ZuSocketServer.h"
#include "ZuTestCompanion.h"
#include "ZuTestTimeouts.h"
#include "ZuTestTransport.h"
#include "ZuTestWait.h"
#include "platform/ZuPeerCredentials.h"

#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

// A machine on which the peer's user cannot be learned, played by the
// credentials look-ups' own pretence: the default policy fails where the host
// sets it up, with a text that names the policy, instead of every connection
// being refused unseen.
using Missing = ZuPeerCredentialsForTests::Missing;

Q_DECLARE_METATYPE(Missing)

namespace {

using Lines = QList<QByteArray>;

bool namesThePolicy(const QString &strText)
{
    return strText.contains(QLatin1String("ZuPeer::SameUser"))
            && strText.contains(QLatin1String("setPeerPolicy(ZuPeer::AnyLocalUser)"));
}

} // namespace

class TestServerPeerPlatform : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { ZuLogCapture::install(); }
    void init() { ZuLogCapture::clear(); }
    void cleanup() { ZuPeerCredentialsForTests::pretendMissing(Missing::Nothing); }

    void listenFailsWherePolicyCannotHold_data();
    void listenFailsWherePolicyCannotHold();
    void policySetWhileListeningIsWarnedAbout();
    void clientRefusalNamesThePolicy();
};

void TestServerPeerPlatform::listenFailsWherePolicyCannotHold_data()
{
    QTest::addColumn<Missing>("missing");
    QTest::addColumn<bool>("bAnyLocalUser");
    QTest::addColumn<bool>("bFailsOnTcp");
    QTest::addColumn<bool>("bFailsOnLocal");

    QTest::newRow("nothing missing") << Missing::Nothing << false << false << false;
    // SO_PEERCRED still names a local peer's user.
    QTest::newRow("no socket tables") << Missing::SocketTables << false << true << false;
    QTest::newRow("no credentials") << Missing::Credentials << false << true << true;
    QTest::newRow("no credentials, any local user")
            << Missing::Credentials << true << false << false;
}

// Where the server listens, a companion that connects is admitted.
void TestServerPeerPlatform::listenFailsWherePolicyCannotHold()
{
    QFETCH(Missing, missing);
    QFETCH(bool, bAnyLocalUser);
    QFETCH(bool, bFailsOnTcp);
    QFETCH(bool, bFailsOnLocal);
    ZuPeerCredentialsForTests::pretendMissing(missing);
    ZuSocketServer server;
    if (bAnyLocalUser)
        server.setPeerPolicy(ZuPeer::AnyLocalUser);
    const ZuTestEndpoint endpoint = ZuTestTransport::listenOn(server);

    if (ZuTestTransport::isLocal() ? bFailsOnLocal : bFailsOnTcp) {
        QVERIFY(!endpoint.isValid());
        QVERIFY2(namesThePolicy(server.errorString()), qPrintable(server.errorString()));
        QCOMPARE(server.serverPort(), quint16(0));
        QVERIFY(server.fullServerName().isEmpty());
        return;
    }
    QVERIFY2(endpoint.isValid(), qPrintable(server.errorString()));
    QSignalSpy spyClients(&server, SIGNAL(sgClientsChanged(int)));
    ZuTestCompanion companion;
    companion.setAnswerSyn(true);
    QCOMPARE(companion.connectTo(endpoint), 0);
    ZU_TRY_COMPARE(companion.lines(), (Lines{"SYN", "ACK"}), ZuTestTimeouts::kWaitMs);
    QCOMPARE(spyClients.count(), 1);
}

// A policy the server can no longer enforce once it listens is logged, with
// the same text listen would have given.
void TestServerPeerPlatform::policySetWhileListeningIsWarnedAbout()
{
    ZuPeerCredentialsForTests::pretendMissing(Missing::Credentials);
    ZuSocketServer server;
    server.setPeerPolicy(ZuPeer::AnyLocalUser);
    QVERIFY2(ZuTestTransport::listenOn(server).isValid(), qPrintable(server.errorString()));
    QVERIFY(ZuLogCapture::messages().filter(QStringLiteral("ZuPeer::SameUser")).isEmpty());
    server.setPeerPolicy(ZuPeer::SameUser);
    const QStringList listWarnings =
            ZuLogCapture::messages().filter(QStringLiteral("setPeerPolicy(ZuPeer::AnyLocalUser)"));
    QCOMPARE(listWarnings.size(), 1);
    QVERIFY2(namesThePolicy(listWarnings.first()), qPrintable(listWarnings.first()));
}

// A client learns it from its first connection's failure, which says the same.
void TestServerPeerPlatform::clientRefusalNamesThePolicy()
{
    ZuTestCompanion companion;
    companion.setAnswerSyn(true);
    const ZuTestEndpoint endpoint = companion.listenEndpoint();
    QVERIFY(endpoint.isValid());
    ZuPeerCredentialsForTests::pretendMissing(Missing::Credentials);
    ZuSocketClient client;
    QSignalSpy spyFailure(&client, &ZuSocketClient::sgFailure);
    if (endpoint.isLocal())
        client.connectToServer(endpoint.strPath);
    else
        client.connectToHost(endpoint.nPort);
    ZU_TRY_VERIFY(!spyFailure.isEmpty(), ZuTestTimeouts::kWaitMs);
    QCOMPARE(spyFailure.first().at(0).value<ZuSocketClient::Failure>(),
             ZuSocketClient::PeerRejected);
    const QString strText = spyFailure.first().at(1).toString();
    QVERIFY2(namesThePolicy(strText), qPrintable(strText));
    QVERIFY(companion.lines().isEmpty());
}

QTEST_GUILESS_MAIN(TestServerPeerPlatform)
#include "tst_serverpeerplatform.moc"
