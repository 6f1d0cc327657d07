// SPDX-License-Identifier: MIT
// The four echo companions (C, Python, JavaScript, the tool's) started the
// way a host starts them, from ZUSOCKET_PORT / ZUSOCKET_SOCKET /
// ZUSOCKET_ROLE alone, in both roles over TCP and local sockets, met with
// the library's own bytes, and ending with the host's connection only when
// a host started them; the C, Python and JavaScript ones under floods, other
// users and silent peers; the Python handler's view of the role; and the C
// library's serving loop run in a thread of the test, for its limits.
extern "C" {
#include "zucompanion.h"
}

#include "ZuChildProcess.h"
#include "ZuOtherUserPeer.h"
#include "ZuTestShard.h"
#include "ZuTestWait.h"
#include "wire/ZuWireFrame.h"

#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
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

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int kWaitMs = 30000;

QByteArray frame(const QByteArray &baPayload)
{
    return ZuWireFrame::encode(baPayload);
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

// The program and arguments that run the named companion.
QStringList companionCommand(const QString &strCompanion)
{
    if (strCompanion == QLatin1String("C"))
        return {ZuChildProcess::cCompanionPath()};
    if (strCompanion == QLatin1String("Python"))
        return QStringList{ZuChildProcess::pythonPath()} + ZuChildProcess::pythonCompanion({});
    if (strCompanion == QLatin1String("Tool"))
        return {ZuChildProcess::toolPath(), QStringLiteral("companion")};
    return QStringList{ZuChildProcess::nodePath()} + ZuChildProcess::nodeCompanion({});
}

// Starts the named companion with listArguments, the start convention's
// variables set to mapVariables and all others of them unset.
bool startCompanion(ZuChildProcess &child, const QString &strCompanion,
                    const QMap<QString, QString> &mapVariables,
                    const QStringList &listArguments = QStringList())
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *pszName : {"ZUSOCKET_PORT", "ZUSOCKET_SOCKET", "ZUSOCKET_ROLE"})
        environment.remove(QLatin1String(pszName));
    for (auto it = mapVariables.cbegin(); it != mapVariables.cend(); ++it)
        environment.insert(it.key(), it.value());
    child.process().setProcessEnvironment(environment);
    const QStringList listCommand = companionCommand(strCompanion) + listArguments;
    return child.start(listCommand.first(), listCommand.mid(1));
}

// Starts the named companion listening on a free port with listArguments
// added, under a descriptor limit when nDescriptorLimit is not 0; returns
// the port, 0 on failure. Its standard error is kept for the test to read.
quint16 startListening(ZuChildProcess &child, const QString &strCompanion,
                       const QStringList &listArguments, int nDescriptorLimit = 0)
{
    QStringList listCommand = companionCommand(strCompanion)
            + QStringList{QStringLiteral("--port"), QStringLiteral("0")} + listArguments;
    if (nDescriptorLimit > 0) {
        listCommand =
                QStringList{
                        QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                        QStringLiteral("ulimit -n %1 && exec \"$0\" \"$@\"").arg(nDescriptorLimit)}
                + listCommand;
    }
    if (!child.start(listCommand.first(), listCommand.mid(1)))
        return 0;
    return child.waitForListening();
}

// Completes the handshake and one request on pSocket, as a good host would.
void expectServed(QIODevice *pSocket)
{
    pSocket->write("SYN\n");
    QCOMPARE(readBytes(pSocket, frame("SYN-ACK").size()), frame("SYN-ACK"));
    pSocket->write("ACK\n0001#raw:x\n");
    QCOMPARE(readBytes(pSocket, frame("0001#raw:x").size()), frame("0001#raw:x"));
}

// A connection to 127.0.0.1:nPort that has completed the handshake and one
// request, as a good host's would.
void expectServed(quint16 nPort)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), nPort);
    QVERIFY(socket.waitForConnected(kWaitMs));
    expectServed(&socket);
}

// A connection to what a listening companion announced: a port or a path.
std::unique_ptr<QIODevice> connectTo(const QJsonValue &listening)
{
    if (listening.isString()) {
        auto pLocal = std::make_unique<QLocalSocket>();
        pLocal->connectToServer(listening.toString());
        if (!pLocal->waitForConnected(kWaitMs))
            return nullptr;
        return pLocal;
    }
    auto pTcp = std::make_unique<QTcpSocket>();
    pTcp->connectToHost(QHostAddress(QHostAddress::LocalHost), quint16(listening.toInt()));
    if (!pTcp->waitForConnected(kWaitMs))
        return nullptr;
    return pTcp;
}

// zuc_run() in a thread of its own, answering "raw:" + text, nothing to
// "quiet" and stopping at "stop", which it is sent when it goes (a request,
// not the stop flag: a flag is for signal handlers, not for other threads).
class ZuLoopThread
{
public:
    ZuLoopThread(const zuc_endpoint &endpoint, size_t nMaxLine)
        : m_endpoint(endpoint)
    {
        zuc_options_init(&m_options);
        m_options.handler = &ZuLoopThread::answer;
        m_options.ready = &ZuLoopThread::ready;
        m_options.user = this;
        m_options.max_line = nMaxLine;
        m_thread = std::thread([this] { m_nResult = zuc_run(&m_endpoint, &m_options); });
    }

    ~ZuLoopThread()
    {
        // Once it listens (port() waits for that), unless it has ended already.
        const quint16 nPort = port();
        if (m_nResult.load() == kRunning) {
            if (m_endpoint.path[0] != '\0') {
                QLocalSocket socket;
                socket.connectToServer(QString::fromUtf8(m_endpoint.path));
                sendStop(socket);
            } else {
                QTcpSocket socket;
                socket.connectToHost(QHostAddress(QHostAddress::LocalHost), nPort);
                sendStop(socket);
            }
        }
        m_thread.join();
    }

    // The port listened on, once it listens; 0 after kWaitMs.
    quint16 port() const
    {
        QDeadlineTimer deadline(kWaitMs);
        while (m_nPort.load() < 0 && !deadline.hasExpired())
            QThread::msleep(5);
        return quint16(qMax(0, m_nPort.load()));
    }

    // zuc_run()'s result once it has ended by itself; -1000 when it has not.
    int result()
    {
        QDeadlineTimer deadline(kWaitMs);
        while (m_nResult.load() == kRunning && !deadline.hasExpired())
            QThread::msleep(5);
        return m_nResult.load();
    }

    static constexpr int kRunning = -1000;

private:
    template <typename Socket> static void sendStop(Socket &socket)
    {
        if (!socket.waitForConnected(kWaitMs))
            return;
        socket.write("0000#stop\n");
        socket.waitForBytesWritten(kWaitMs);
        socket.waitForDisconnected(kWaitMs);
    }

    static int answer(void *pUser, const zuc_request *pRequest, zuc_buf *pOut)
    {
        (void)pUser;
        const QByteArray baText(pRequest->text, int(pRequest->len));
        if (baText == "quiet")
            return ZUC_NO_ANSWER;
        if (baText == "stop")
            return ZUC_STOP;
        if (zuc_buf_append_str(pOut, "raw:") != 0)
            return -1;
        return zuc_buf_append(pOut, pRequest->text, pRequest->len);
    }

    static void ready(void *pUser, const zuc_endpoint *pBound)
    {
        static_cast<ZuLoopThread *>(pUser)->m_nPort = pBound->port;
    }

    const zuc_endpoint m_endpoint;
    zuc_options m_options;
    std::atomic<int> m_nPort{-1};
    std::atomic<int> m_nResult{kRunning};
    std::thread m_thread;
};

} // namespace

class TestCompanions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Every function and row runs in one of the program's shards (SHARDS in
    // CMakeLists.txt), so that ctest runs them side by side.
    void init() { ZU_TEST_SHARD(); }
    void listen_data();
    void listen();
    void connectToServer_data();
    void connectToServer();
    void endsWithHost_data();
    void endsWithHost();
    void lineWithoutId_data();
    void lineWithoutId();
    void pythonHandlerRole_data();
    void pythonHandlerRole();
    void loopLimits();
    void loopLocalSocketFile();
    void flood_data();
    void flood();
    void otherUser_data();
    void otherUser();
    void silence_data();
    void silence();
    void otherUserListener_data();
    void otherUserListener();
    void otherUserLocal_data();
    void otherUserLocal();

private:
    void addRows();
    void addPolicyRows(const char *pszFormat,
                       std::initializer_list<const char *> listCompanions = {"C", "Python",
                                                                             "JavaScript"});
};

void TestCompanions::addRows()
{
    QTest::addColumn<QString>("companion");
    QTest::addColumn<bool>("local");
    for (const char *pszCompanion : {"C", "Python", "JavaScript", "Tool"}) {
        for (bool bLocal : {false, true}) {
            QTest::addRow("%s, %s", pszCompanion, bLocal ? "local socket" : "TCP")
                    << QString::fromLatin1(pszCompanion) << bLocal;
        }
    }
}

// Each of the three companions under its default policy and admitting every
// local user; pszFormat names the row from the companion and the policy.
void TestCompanions::addPolicyRows(const char *pszFormat,
                                   std::initializer_list<const char *> listCompanions)
{
    QTest::addColumn<QString>("companion");
    QTest::addColumn<bool>("anyLocalUser");
    for (const char *pszCompanion : listCompanions) {
        for (bool bAny : {false, true}) {
            QTest::addRow(pszFormat, pszCompanion, bAny ? "any local user" : "same user")
                    << QString::fromLatin1(pszCompanion) << bAny;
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
    QMap<QString, QString> mapVariables;
    if (local) {
        mapVariables.insert(QStringLiteral("ZUSOCKET_SOCKET"), strPath);
        mapVariables.insert(QStringLiteral("ZUSOCKET_ROLE"), QStringLiteral("listen"));
    } else {
        mapVariables.insert(QStringLiteral("ZUSOCKET_PORT"), QStringLiteral("0"));
    }
    ZuChildProcess child(ZuChildProcess::ForwardErrors);
    QProcess &process = child.process();
    QVERIFY(startCompanion(child, companion, mapVariables));
    ZU_TRY_VERIFY(process.canReadLine(), kWaitMs);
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
    QMap<QString, QString> mapVariables;
    if (local) {
        QVERIFY(localServer.listen(strPath));
        mapVariables.insert(QStringLiteral("ZUSOCKET_SOCKET"), strPath);
        mapVariables.insert(QStringLiteral("ZUSOCKET_ROLE"), QStringLiteral("connect"));
    } else {
        // A nonzero port alone means connect.
        QVERIFY(tcpServer.listen(QHostAddress(QHostAddress::LocalHost), 0));
        mapVariables.insert(QStringLiteral("ZUSOCKET_PORT"),
                            QString::number(tcpServer.serverPort()));
    }
    ZuChildProcess child(ZuChildProcess::ForwardErrors);
    QProcess &process = child.process();
    QVERIFY(startCompanion(child, companion, mapVariables));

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

void TestCompanions::endsWithHost_data()
{
    QTest::addColumn<QString>("companion");
    QTest::addColumn<bool>("local");
    QTest::addColumn<bool>("startedByHost");
    for (const char *pszCompanion : {"C", "Python", "JavaScript", "Tool"}) {
        for (bool bLocal : {false, true}) {
            for (bool bByHost : {true, false}) {
                QTest::addRow("%s, %s, %s", pszCompanion, bLocal ? "local socket" : "TCP",
                              bByHost ? "started by a host" : "started by hand")
                        << QString::fromLatin1(pszCompanion) << bLocal << bByHost;
            }
        }
    }
}

// Started by a host to listen (ZUSOCKET_ROLE=listen), a companion serves
// every connection open at once and ends, status 0 and its socket file
// gone, once none is; started by hand it goes on listening.
void TestCompanions::endsWithHost()
{
    QFETCH(QString, companion);
    QFETCH(bool, local);
    QFETCH(bool, startedByHost);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString strPath = dir.filePath(QStringLiteral("zu.sock"));
    QMap<QString, QString> mapVariables;
    QStringList listArguments;
    if (startedByHost) {
        mapVariables.insert(local ? QStringLiteral("ZUSOCKET_SOCKET")
                                  : QStringLiteral("ZUSOCKET_PORT"),
                            local ? strPath : QStringLiteral("0"));
        mapVariables.insert(QStringLiteral("ZUSOCKET_ROLE"), QStringLiteral("listen"));
    } else {
        listArguments << (local ? QStringLiteral("--socket") : QStringLiteral("--port"))
                      << (local ? strPath : QStringLiteral("0"));
    }
    ZuChildProcess child(ZuChildProcess::ForwardErrors);
    QProcess &process = child.process();
    QVERIFY(startCompanion(child, companion, mapVariables, listArguments));
    ZU_TRY_VERIFY(process.canReadLine(), kWaitMs);
    const QByteArray baLine = process.readLine();
    const QJsonValue listening =
            QJsonDocument::fromJson(baLine).object().value(QStringLiteral("listening"));
    QVERIFY2(local ? listening.isString() : listening.toInt() > 0, baLine.constData());

    // Two at once; the first to close leaves the other served.
    std::unique_ptr<QIODevice> pFirst = connectTo(listening);
    std::unique_ptr<QIODevice> pSecond = connectTo(listening);
    QVERIFY(pFirst && pSecond);
    expectServed(pFirst.get());
    expectServed(pSecond.get());
    pFirst.reset();
    pSecond->write("0002#raw:y\n");
    QCOMPARE(readBytes(pSecond.get(), frame("0002#raw:y").size()), frame("0002#raw:y"));
    QCOMPARE(process.state(), QProcess::Running);
    pSecond.reset();

    if (startedByHost) {
        QVERIFY(process.waitForFinished(kWaitMs));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
    } else {
        // Silence is the point here: it must not leave, and a newcomer is served.
        QVERIFY(!process.waitForFinished(500));
        std::unique_ptr<QIODevice> pThird = connectTo(listening);
        QVERIFY(pThird);
        expectServed(pThird.get());
        process.terminate();
        QVERIFY(process.waitForFinished(kWaitMs));
    }
    if (local)
        QVERIFY(!QFileInfo::exists(strPath));
}

void TestCompanions::lineWithoutId_data()
{
    QTest::addColumn<QString>("companion");
    for (const char *pszCompanion : {"C", "Python", "JavaScript", "Tool"})
        QTest::newRow(pszCompanion) << QString::fromLatin1(pszCompanion);
}

// Listening, a line without the "IIII#" envelope gets no answer: there is no
// id to answer with, and a frame without one would be read by the host as
// the answer of the request its first four bytes happened to name.
void TestCompanions::lineWithoutId()
{
    QFETCH(QString, companion);

    ZuChildProcess child(ZuChildProcess::ForwardErrors);
    const quint16 nPort = startListening(child, companion, QStringList());
    QVERIFY(nPort != 0);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), nPort);
    QVERIFY(socket.waitForConnected(kWaitMs));
    socket.write("SYN\nACK\n0000\nhello\n0001#raw:x\n");
    const QByteArray baExpected = frame("SYN-ACK") + frame("0001#raw:x");
    QCOMPARE(readBytes(&socket, baExpected.size()), baExpected);
}

void TestCompanions::pythonHandlerRole_data()
{
    QTest::addColumn<QString>("handler");
    QTest::addColumn<bool>("listen");
    QTest::addColumn<QByteArray>("expected");
    const QString strOne = QStringLiteral("lambda text: 'raw:' + text");
    const QString strDefault = QStringLiteral("lambda text, upper=False: 'raw:' + text");
    const QString strTwo =
            QStringLiteral("lambda text, request: json.dumps([text, request.role, request.id])");
    const QString strAsync =
            QStringLiteral("async def handler(text, request):\n"
                           "    return json.dumps([text, request.role, request.id])");
    for (bool bListen : {true, false}) {
        const char *pszRole = bListen ? "listen" : "connect";
        const QByteArray baPrefix = bListen ? "0001#" : "";
        QTest::addRow("one argument, %s", pszRole) << strOne << bListen << baPrefix + "raw:x";
        QTest::addRow("second argument with a default, %s", pszRole)
                << strDefault << bListen << baPrefix + "raw:x";
        const QByteArray baRequest =
                bListen ? "0001#[\"x\", \"listen\", \"0001\"]" : "[\"x\", \"connect\", null]";
        QTest::addRow("text and request, %s", pszRole) << strTwo << bListen << baRequest;
        QTest::addRow("coroutine with the request, %s", pszRole)
                << strAsync << bListen << baRequest;
    }
}

// A Python handler that takes a second argument learns the line's role and
// id, as the C and JavaScript ones do; one of a single argument keeps
// getting the text alone.
void TestCompanions::pythonHandlerRole()
{
    QFETCH(QString, handler);
    QFETCH(bool, listen);
    QFETCH(QByteArray, expected);

    QTcpServer server;
    if (!listen)
        QVERIFY(server.listen(QHostAddress(QHostAddress::LocalHost), 0));
    const QString strModuleDir =
            QFileInfo(ZuChildProcess::pythonCompanion({}).constFirst()).absolutePath();
    const QString strHandler = handler.startsWith(QLatin1String("async"))
            ? handler
            : QStringLiteral("handler = ") + handler;
    const QString strRun = listen
            ? QStringLiteral("companion.serve(0, ready=announce)")
            : QStringLiteral("companion.connect(%1)").arg(server.serverPort());
    const QString strScript = QStringLiteral("import asyncio, json, sys\n"
                                             "sys.path.insert(0, %1)\n"
                                             "from zucompanion import Companion, announce\n"
                                             "%2\n"
                                             "companion = Companion(handler)\n"
                                             "asyncio.run(%3)\n")
                                      .arg(QString::fromUtf8(QJsonDocument(QJsonArray{strModuleDir})
                                                                     .toJson(QJsonDocument::Compact)
                                                                     .mid(1)
                                                                     .chopped(1)),
                                           strHandler, strRun);
    ZuChildProcess child(ZuChildProcess::ForwardErrors);
    QVERIFY(child.start(ZuChildProcess::pythonPath(), {QStringLiteral("-c"), strScript}));
    std::unique_ptr<QIODevice> pSocket;
    if (listen) {
        const quint16 nPort = child.waitForListening();
        QVERIFY(nPort != 0);
        pSocket = connectTo(QJsonValue(int(nPort)));
        QVERIFY(pSocket);
        pSocket->write("SYN\nACK\n0001#x\n");
    } else {
        QVERIFY(server.waitForNewConnection(kWaitMs));
        pSocket.reset(server.nextPendingConnection());
        QVERIFY(pSocket);
        pSocket->setParent(nullptr);
        pSocket->write("SYN\nACK\nx\n");
    }
    const QByteArray baExpected = frame("SYN-ACK") + frame(expected);
    QCOMPARE(readBytes(pSocket.get(), baExpected.size()), baExpected);
}

void TestCompanions::loopLimits()
{
    zuc_endpoint endpoint;
    zuc_endpoint_tcp(&endpoint, ZUC_LISTEN, 0);
    ZuLoopThread loop(endpoint, 16);
    const quint16 nPort = loop.port();
    QVERIFY(nPort != 0);

    // No answer where the handler gives none, none to a line without an id.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), nPort);
    QVERIFY(socket.waitForConnected(kWaitMs));
    socket.write("SYN\n0001#quiet\nno id\n0002#x\n");
    QByteArray baExpected = frame("SYN-ACK") + frame("0002#raw:x");
    QCOMPARE(readBytes(&socket, baExpected.size()), baExpected);

    // A line over the maximum (16) closes its connection, and only that one.
    QTcpSocket other;
    other.connectToHost(QHostAddress(QHostAddress::LocalHost), nPort);
    QVERIFY(other.waitForConnected(kWaitMs));
    other.write("0003#" + QByteArray(12, 'x') + "\n");
    QVERIFY(other.waitForBytesWritten(kWaitMs));
    QVERIFY(other.waitForDisconnected(kWaitMs));
    QCOMPARE(other.readAll(), QByteArray());
    socket.write("0004#" + QByteArray(11, 'y') + "\n");
    baExpected = frame("0004#raw:" + QByteArray(11, 'y'));
    QCOMPARE(readBytes(&socket, baExpected.size()), baExpected);

    // The handler ends the loop.
    socket.write("0005#stop\n");
    QVERIFY(socket.waitForBytesWritten(kWaitMs));
    QCOMPARE(loop.result(), 0);
    QVERIFY(socket.waitForDisconnected(kWaitMs));
    QCOMPARE(socket.readAll(), QByteArray());
}

void TestCompanions::loopLocalSocketFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray baPath = QFile::encodeName(dir.filePath(QStringLiteral("zu.sock")));
    zuc_endpoint endpoint;
    QCOMPARE(zuc_endpoint_local(&endpoint, ZUC_LISTEN, baPath.constData()), 0);

    // A socket file left by an ended process (bound, never removed) is taken over.
    {
        const int nDescriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(nDescriptor >= 0);
        sockaddr_un address;
        std::memset(&address, 0, sizeof address);
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, baPath.constData(), size_t(baPath.size()) + 1);
        QCOMPARE(::bind(nDescriptor, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ::close(nDescriptor);
        QVERIFY(QFileInfo::exists(QString::fromUtf8(baPath)));
    }
    {
        ZuLoopThread loop(endpoint, 0);
        loop.port();
        QLocalSocket socket;
        socket.connectToServer(QString::fromUtf8(baPath));
        QVERIFY(socket.waitForConnected(kWaitMs));
        // One another companion serves is refused, and its file left alone.
        zuc_options options;
        zuc_options_init(&options);
        options.handler = [](void *, const zuc_request *, zuc_buf *) { return 0; };
        QCOMPARE(zuc_run(&endpoint, &options), int(ZUC_ERR_IN_USE));
        socket.write("SYN\n");
        const QByteArray baExpected = frame("SYN-ACK");
        QCOMPARE(readBytes(&socket, baExpected.size()), baExpected);
    }
    // The loop removes its own file when it ends.
    QVERIFY(!QFileInfo::exists(QString::fromUtf8(baPath)));
}

void TestCompanions::flood_data()
{
    QTest::addColumn<QString>("companion");
    QTest::addColumn<int>("connections");
    QTest::addColumn<int>("descriptorLimit");
    QTest::addColumn<bool>("handshaken");
    for (const char *pszCompanion : {"C", "Python", "JavaScript"}) {
        const QString strCompanion = QString::fromLatin1(pszCompanion);
        QTest::addRow("%s, 70 silent", pszCompanion) << strCompanion << 70 << 0 << false;
        QTest::addRow("%s, 100 silent under 64 descriptors", pszCompanion)
                << strCompanion << 100 << 64 << false;
        QTest::addRow("%s, 100 handshaken under 64 descriptors", pszCompanion)
                << strCompanion << 100 << 64 << true;
    }
}

// A flood of connections from the companion's own user: silent ones never
// keep a good host out, and handshaken ones that take every descriptor keep
// it out only while they last, the companion reporting it a few lines a
// second and serving again once they go.
void TestCompanions::flood()
{
    QFETCH(QString, companion);
    QFETCH(int, connections);
    QFETCH(int, descriptorLimit);
    QFETCH(bool, handshaken);

    QElapsedTimer elapsed;
    elapsed.start();
    ZuChildProcess child;
    QProcess &process = child.process();
    const quint16 nPort = startListening(child, companion, QStringList(), descriptorLimit);
    QVERIFY(nPort != 0);
    std::vector<std::unique_ptr<QTcpSocket>> flood;
    for (int i = 0; i < connections; ++i) {
        flood.emplace_back(new QTcpSocket);
        flood.back()->connectToHost(QHostAddress(QHostAddress::LocalHost), nPort);
        QVERIFY(flood.back()->waitForConnected(kWaitMs));
        if (handshaken)
            flood.back()->write("SYN\n");
    }
    if (handshaken) {
        // At the limit for a while, so that a report without a bound floods.
        for (auto &pSocket : flood)
            pSocket->waitForBytesWritten(kWaitMs);
        QTest::qWait(2000);
        flood.resize(size_t(connections) / 3);
    }
    expectServed(nPort);
    QCOMPARE(process.state(), QProcess::Running);

    process.terminate();
    QVERIFY(process.waitForFinished(kWaitMs));
    const QByteArray baErrors = process.readAllStandardError();
    // Four kinds of report, each a few lines a second and one count.
    const qint64 nBound = 4 * 4 * (elapsed.elapsed() / 1000 + 2);
    QVERIFY2(baErrors.count('\n') <= nBound, baErrors.right(2000).constData());
}

// Ends the companion and checks whether it logged the refusal of user 65534.
// The line is written after the close the peer saw, so it is waited for first.
static void expectRefusalLogged(QProcess &process, bool bRefused)
{
    QByteArray baErrors;
    if (bRefused)
        ZU_TRY_VERIFY((baErrors += process.readAllStandardError()).contains("is user 65534"),
                      kWaitMs);
    process.terminate();
    QVERIFY(process.waitForFinished(kWaitMs));
    baErrors += process.readAllStandardError();
    QCOMPARE(baErrors.contains("is user 65534"), bRefused);
}

void TestCompanions::otherUser_data()
{
    addPolicyRows("%s, %s");
}

// A host of another user is closed without a byte unless the companion
// admits every local user; the companion's own user is served either way.
void TestCompanions::otherUser()
{
    QFETCH(QString, companion);
    QFETCH(bool, anyLocalUser);
    const QString strUnavailable = ZuOtherUserPeer::unavailable();
    if (!strUnavailable.isEmpty())
        QSKIP(qPrintable(strUnavailable));

    ZuChildProcess child;
    QProcess &process = child.process();
    const quint16 nPort = startListening(
            child, companion,
            anyLocalUser ? QStringList{QStringLiteral("--any-local-user")} : QStringList());
    QVERIFY(nPort != 0);
    ZuOtherUserPeer peer;
    QVERIFY(peer.connectTo(nPort, {QStringLiteral("--syn")}));
    if (anyLocalUser) {
        ZU_TRY_VERIFY(peer.isReceiving(frame("SYN-ACK")), kWaitMs);
    } else {
        const QString strReceived = peer.received();
        QVERIFY2(!strReceived.isNull(), "the companion kept the connection open");
        QCOMPARE(strReceived, QString());
    }
    expectServed(nPort);
    expectRefusalLogged(process, !anyLocalUser);
}

void TestCompanions::silence_data()
{
    QTest::addColumn<QString>("companion");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<bool>("dropped");
    const QStringList listHandshake{QStringLiteral("--handshake-timeout"), QStringLiteral("500")};
    const QStringList listIdle =
            listHandshake + QStringList{QStringLiteral("--idle-timeout"), QStringLiteral("500")};
    for (const char *pszCompanion : {"C", "Python", "JavaScript"}) {
        const QString strCompanion = QString::fromLatin1(pszCompanion);
        QTest::addRow("%s, nothing", pszCompanion)
                << strCompanion << listHandshake << QByteArray() << true;
        QTest::addRow("%s, part of a line", pszCompanion)
                << strCompanion << listHandshake << QByteArray("SY") << true;
        QTest::addRow("%s, idle after its first line", pszCompanion)
                << strCompanion << listIdle << QByteArray("SYN\n") << true;
        QTest::addRow("%s, no idle bound by default", pszCompanion)
                << strCompanion << listHandshake << QByteArray("SYN\n") << false;
    }
}

// A connection that completes no line within the bound is closed, with
// nothing more sent; one that has, stays unless an idle bound is set.
void TestCompanions::silence()
{
    QFETCH(QString, companion);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, sent);
    QFETCH(bool, dropped);

    ZuChildProcess child;
    QProcess &process = child.process();
    const quint16 nPort = startListening(child, companion, arguments);
    QVERIFY(nPort != 0);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), nPort);
    QVERIFY(socket.waitForConnected(kWaitMs));
    socket.write(sent);
    const QByteArray baAnswer = sent.endsWith('\n') ? frame("SYN-ACK") : QByteArray();
    QCOMPARE(readBytes(&socket, baAnswer.size()), baAnswer);
    if (dropped) {
        QVERIFY(socket.state() == QAbstractSocket::UnconnectedState
                || socket.waitForDisconnected(kWaitMs));
        QCOMPARE(socket.readAll(), QByteArray());
    } else {
        // Three times the handshake bound, with nothing sent.
        QVERIFY(!socket.waitForDisconnected(1500));
        socket.write("0001#raw:y\n");
        QCOMPARE(readBytes(&socket, frame("0001#raw:y").size()), frame("0001#raw:y"));
    }
    process.terminate();
    QVERIFY(process.waitForFinished(kWaitMs));
}

void TestCompanions::otherUserListener_data()
{
    addPolicyRows("%s, another user's listener, %s");
}

// Connecting, the companion serves no listener of another user: it ends at
// once with an error, unless it admits every local user.
void TestCompanions::otherUserListener()
{
    QFETCH(QString, companion);
    QFETCH(bool, anyLocalUser);
    const QString strUnavailable = ZuOtherUserPeer::unavailable();
    if (!strUnavailable.isEmpty())
        QSKIP(qPrintable(strUnavailable));

    auto pPeer = std::make_unique<ZuOtherUserPeer>();
    const quint16 nPort = pPeer->listen(QStringLiteral("127.0.0.1"), {QStringLiteral("--syn")});
    QVERIFY(nPort != 0);
    QStringList listCommand = companionCommand(companion)
            + QStringList{QStringLiteral("--port"), QString::number(nPort),
                          QStringLiteral("--connect")};
    if (anyLocalUser)
        listCommand << QStringLiteral("--any-local-user");
    ZuChildProcess child;
    QProcess &process = child.process();
    QVERIFY(child.start(listCommand.first(), listCommand.mid(1)));
    if (anyLocalUser) {
        ZU_TRY_VERIFY(pPeer->isReceiving(frame("SYN-ACK")), kWaitMs);
        // It serves until the listener's end goes.
        pPeer.reset();
        QVERIFY(process.waitForFinished(kWaitMs));
        QCOMPARE(process.exitCode(), 0);
    } else {
        QVERIFY(process.waitForFinished(kWaitMs));
        QVERIFY(process.exitCode() != 0);
        QVERIFY(process.readAllStandardError().contains("is user 65534"));
        QCOMPARE(pPeer->received(), QString());
    }
}

void TestCompanions::otherUserLocal_data()
{
    // Node cannot ask a local socket for its peer; its file's mode is the check.
    addPolicyRows("%s, local socket, %s", {"C", "Python"});
}

// On a local socket the kernel names the peer too: one of another user,
// let in by the file's mode, is closed without a byte unless every local
// user is admitted.
void TestCompanions::otherUserLocal()
{
    QFETCH(QString, companion);
    QFETCH(bool, anyLocalUser);
    const QString strUnavailable = ZuOtherUserPeer::unavailable();
    if (!strUnavailable.isEmpty())
        QSKIP(qPrintable(strUnavailable));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QFile::setPermissions(dir.path(), QFile::Permissions(0x7755)));
    const QString strPath = dir.filePath(QStringLiteral("zu.sock"));
    QStringList listCommand =
            companionCommand(companion) + QStringList{QStringLiteral("--socket"), strPath};
    if (anyLocalUser)
        listCommand << QStringLiteral("--any-local-user");
    ZuChildProcess child;
    QProcess &process = child.process();
    QVERIFY(child.start(listCommand.first(), listCommand.mid(1)));
    ZU_TRY_VERIFY(process.canReadLine(), kWaitMs);
    QVERIFY(QFile::setPermissions(strPath, QFile::Permissions(0x6666)));

    ZuOtherUserPeer peer;
    QVERIFY(peer.connectToPath(strPath, {QStringLiteral("--syn")}));
    if (anyLocalUser) {
        ZU_TRY_VERIFY(peer.isReceiving(frame("SYN-ACK")), kWaitMs);
    } else {
        const QString strReceived = peer.received();
        QVERIFY2(!strReceived.isNull(), "the companion kept the connection open");
        QCOMPARE(strReceived, QString());
    }
    expectRefusalLogged(process, !anyLocalUser);
}

QTEST_GUILESS_MAIN(TestCompanions)
#include "tst_companions.moc"
