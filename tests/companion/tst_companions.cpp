// SPDX-License-Identifier: MIT
// The C and JavaScript echo companions started the way a host starts them,
// from ZUSOCKET_PORT / ZUSOCKET_SOCKET / ZUSOCKET_ROLE alone, in both roles
// over TCP and local sockets, met with the library's own bytes.
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#include <memory>

namespace {

constexpr int kWaitMs = 30000;

QByteArray frame(const QByteArray &baPayload)
{
    int nDigits = 1;
    while (QByteArray::number(3 + nDigits + 1 + baPayload.size()).size() != nDigits)
        ++nDigits;
    return "FCS" + QByteArray::number(3 + nDigits + 1 + baPayload.size()) + '#' + baPayload;
}

// Reads from pDevice until it holds exactly nSize bytes (or more came).
QByteArray readBytes(QIODevice *pDevice, int nSize)
{
    QByteArray baGot;
    QDeadlineTimer deadline(kWaitMs);
    while (baGot.size() < nSize && !deadline.hasExpired()) {
        if (pDevice->bytesAvailable() == 0)
            pDevice->waitForReadyRead(int(qMin<qint64>(deadline.remainingTime(), 1000)));
        baGot += pDevice->readAll();
    }
    return baGot;
}

// The companion's command: {"program", "arguments"...}.
QStringList command(const QString &strCompanion)
{
    if (strCompanion == QLatin1String("C"))
        return {QStringLiteral(ZU_C_COMPANION)};
    return {QStringLiteral(ZU_NODE), QStringLiteral(ZU_NODE_COMPANION)};
}

} // namespace

class TestCompanions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void listen_data();
    void listen();
    void connectToServer_data();
    void connectToServer();

private:
    void addRows();
};

void TestCompanions::addRows()
{
    QTest::addColumn<QString>("companion");
    QTest::addColumn<bool>("local");
    for (const char *pszCompanion : {"C", "JavaScript"}) {
        for (bool bLocal : {false, true}) {
            QTest::addRow("%s, %s", pszCompanion, bLocal ? "local socket" : "TCP")
                    << QString::fromLatin1(pszCompanion) << bLocal;
        }
    }
}

void TestCompanions::listen_data()
{
    addRows();
}

void TestCompanions::listen()
{
    QFETCH(QString, companion);
    QFETCH(bool, local);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString strPath = dir.filePath(QStringLiteral("zu.sock"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("ZUSOCKET_PORT"));
    environment.remove(QStringLiteral("ZUSOCKET_SOCKET"));
    if (local) {
        environment.insert(QStringLiteral("ZUSOCKET_SOCKET"), strPath);
        environment.insert(QStringLiteral("ZUSOCKET_ROLE"), QStringLiteral("listen"));
    } else {
        environment.insert(QStringLiteral("ZUSOCKET_PORT"), QStringLiteral("0"));
        environment.remove(QStringLiteral("ZUSOCKET_ROLE"));
    }
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QStringList listCommand = command(companion);
    process.start(listCommand.first(), listCommand.mid(1));
    QVERIFY(process.waitForStarted(kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(process.canReadLine(), kWaitMs);
    const QByteArray baLine = process.readLine();
    const QJsonValue listening =
            QJsonDocument::fromJson(baLine).object().value(QStringLiteral("listening"));

    std::unique_ptr<QIODevice> pSocket;
    if (local) {
        QCOMPARE(listening.toString(), strPath);
        auto *pLocal = new QLocalSocket;
        pSocket.reset(pLocal);
        pLocal->connectToServer(strPath);
        QVERIFY(pLocal->waitForConnected(kWaitMs));
        // Only its owner may connect.
        QCOMPARE(QFileInfo(strPath).permissions()
                         & (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup
                            | QFile::WriteGroup),
                 QFile::Permissions());
    } else {
        QVERIFY2(listening.toInt() > 0, baLine.constData());
        auto *pTcp = new QTcpSocket;
        pSocket.reset(pTcp);
        pTcp->connectToHost(QHostAddress(QHostAddress::LocalHost), quint16(listening.toInt()));
        QVERIFY(pTcp->waitForConnected(kWaitMs));
    }
    // A request before ACK, and one split across writes.
    pSocket->write("SYN\n0001#gr\xc3\xbc\xc3\x9f"
                   "e\nACK\n00");
    QTest::qWait(50);
    pSocket->write("02#raw:x\n");
    const QByteArray baExpected = frame("SYN-ACK")
            + frame("0001#{\"echo\":\"gr\xc3\xbc\xc3\x9f"
                    "e\"}")
            + frame("0002#raw:x");
    QCOMPARE(readBytes(pSocket.get(), baExpected.size()), baExpected);

    // Stopped the usual way, it takes its socket file with it.
    process.terminate();
    QVERIFY(process.waitForFinished(kWaitMs));
    if (local)
        QVERIFY(!QFileInfo::exists(strPath));
}

void TestCompanions::connectToServer_data()
{
    addRows();
}

void TestCompanions::connectToServer()
{
    QFETCH(QString, companion);
    QFETCH(bool, local);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString strPath = dir.filePath(QStringLiteral("zu.sock"));
    QLocalServer localServer;
    QTcpServer tcpServer;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("ZUSOCKET_PORT"));
    environment.remove(QStringLiteral("ZUSOCKET_SOCKET"));
    if (local) {
        QVERIFY(localServer.listen(strPath));
        environment.insert(QStringLiteral("ZUSOCKET_SOCKET"), strPath);
        environment.insert(QStringLiteral("ZUSOCKET_ROLE"), QStringLiteral("connect"));
    } else {
        // A nonzero port alone means connect.
        QVERIFY(tcpServer.listen(QHostAddress(QHostAddress::LocalHost), 0));
        environment.insert(QStringLiteral("ZUSOCKET_PORT"),
                           QString::number(tcpServer.serverPort()));
        environment.remove(QStringLiteral("ZUSOCKET_ROLE"));
    }
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QStringList listCommand = command(companion);
    process.start(listCommand.first(), listCommand.mid(1));
    QVERIFY(process.waitForStarted(kWaitMs));

    std::unique_ptr<QIODevice> pSocket;
    if (local) {
        QVERIFY(localServer.waitForNewConnection(kWaitMs));
        pSocket.reset(localServer.nextPendingConnection());
    } else {
        QVERIFY(tcpServer.waitForNewConnection(kWaitMs));
        pSocket.reset(tcpServer.nextPendingConnection());
    }
    QVERIFY(pSocket);
    pSocket->setParent(nullptr);
    // Without an envelope in this role: every line comes back as it was,
    // also one that looks like a request.
    pSocket->write("SYN\nhello gr\xc3\xbc\xc3\x9f"
                   "e\nACK\n0003#x\n\n");
    const QByteArray baExpected = frame("SYN-ACK")
            + frame("hello gr\xc3\xbc\xc3\x9f"
                    "e")
            + frame("0003#x") + frame("");
    QCOMPARE(readBytes(pSocket.get(), baExpected.size()), baExpected);

    // The server ends the connection; the companion ends by itself.
    pSocket->close();
    QVERIFY(process.waitForFinished(kWaitMs));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestCompanions)
#include "tst_companions.moc"
