// SPDX-License-Identifier: MIT
#include "ZuClientFixture.h"
#include "ZuLogCapture.h"
#include "ZuReply.h"
#include "ZuShortBound.h"
#include "ZuSocketOptions.h"
#include "ZuTestWait.h"
#include "platform/ZuLogLimiter.h"

#include <QtCore/QLoggingCategory>
#include <QtNetwork/QTcpServer>
#include <QtTest/QtTest>

#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

// What a host sees when the companion misbehaves or goes away, and what the
// client does about the faults that would answer or send the wrong request.
namespace {

constexpr int kWaitMs = ZuClientFixture::kWaitMs;
constexpr int kQuietMs = 300;

using Failure = ZuSocketClient::Failure;

struct FailureSpy : QSignalSpy {
    explicit FailureSpy(ZuSocketClient *pClient)
        : QSignalSpy(pClient, SIGNAL(sgFailure(ZuSocketClient::Failure, const QString &)))
    {
    }

    Failure kind(int i) const { return at(i).at(0).value<Failure>(); }
    QString text(int i) const { return at(i).at(1).toString(); }
};

// A listener that never accepts and whose accept queue is full, so that the
// kernel drops every further connection attempt and a connect stays pending.
class ZuFullListener
{
public:
    ZuFullListener()
    {
        m_nListener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nSize = sizeof address;
        if (m_nListener < 0
            || ::bind(m_nListener, reinterpret_cast<sockaddr *>(&address), nSize) != 0
            || ::listen(m_nListener, 0) != 0
            || ::getsockname(m_nListener, reinterpret_cast<sockaddr *>(&address), &nSize) != 0)
            return;
        m_nPort = ntohs(address.sin_port);
        // A backlog of 0 holds one connection; the second is there for kernels that hold two.
        for (int &nFiller : m_aFillers) {
            nFiller = ::socket(AF_INET, SOCK_STREAM, 0);
            ::fcntl(nFiller, F_SETFL, O_NONBLOCK);
            ::connect(nFiller, reinterpret_cast<sockaddr *>(&address), nSize);
        }
    }
    ~ZuFullListener()
    {
        for (int nFiller : m_aFillers)
            ::close(nFiller);
        ::close(m_nListener);
    }
    quint16 port() const { return m_nPort; }

private:
    int m_nListener = -1;
    int m_aFillers[2] = {-1, -1};
    quint16 m_nPort = 0;
};

bool logged(QtMsgType type, const QString &strMessage)
{
    return ZuLogCapture::entries().contains(ZuLogCapture::Entry{type, strMessage});
}

} // namespace

Q_DECLARE_METATYPE(Failure)

// How a request is refused, in the refusal flood's rows.
enum class Refusal { LineBreak, NotConnected, TooManyBytes, QueueFull, NoFreeId };
Q_DECLARE_METATYPE(Refusal)

class TestClientFailures : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void strayAnswerIsIgnoredAndNothingResent_data();
    void strayAnswerIsIgnoredAndNothingResent();
    void cancelledRequestKeepsItsIdUntilItsLateAnswer();
    void lineBreakInRequestIsRefused_data();
    void lineBreakInRequestIsRefused();
    void connectedSocketHasLowDelay();

    void connectionFailureIsReported();
    void unreadableHeaderIsReported_data();
    void unreadableHeaderIsReported();
    void frameOverTheLimitIsReported();
    void answerTimeoutDropsRequestAndSendsNext();
    void timedOutRequestKeepsItsIdUntilItsLateAnswer();
    void queueIsBoundedInBytes();
    void reconnectFreesTimedOutIds();
    void missingDescriptorsAreReported();
    void pendingConnectionIsAbandonedAtOnce_data();
    void pendingConnectionIsAbandonedAtOnce();
    void missingHandshakeIsReported();

    void unexpectedAnswerFloodIsLoggedWithCount();
    void refusalFloodIsLoggedWithCount_data();
    void refusalFloodIsLoggedWithCount();
    void refusalLogHandlerMayRequest();

    void wireTraceShowsLinesAndFrames();
    void wireTraceIsSilentWhenDisabled();

private:
    int m_nBoundMs = ZuProtocol::kTimeoutMs; // the library's socket wait bound in force
};

void TestClientFailures::initTestCase()
{
    ZuLogCapture::install();
    m_nBoundMs = zuShortenBound();
}

void TestClientFailures::init()
{
    QLoggingCategory::setFilterRules(QString());
    ZuLogCapture::clear();
}

void TestClientFailures::strayAnswerIsIgnoredAndNothingResent_data()
{
    QTest::addColumn<QByteArray>("baStray");
    QTest::addColumn<short>("nParsed");

    QTest::newRow("unpadded id reads as 0") << QByteArray("1#raw:x") << short(0);
    QTest::newRow("ffff reads as 0") << QByteArray("ffff#raw:x") << short(0);
    QTest::newRow("id of a queued, unsent request") << QByteArray("0002#raw:x") << short(2);
    QTest::newRow("frame of its own") << QByteArray("hello") << short(0);
}

void TestClientFailures::strayAnswerIsIgnoredAndNothingResent()
{
    QFETCH(QByteArray, baStray);
    QFETCH(short, nParsed);

    ZuClientFixture fx;
    FailureSpy spyFailure(&fx.client);
    const int nConnection = fx.connectAndWait();
    QVERIFY(nConnection >= 0);
    QCOMPARE(fx.client.request(QStringLiteral("a")), short(1));
    QCOMPARE(fx.client.request(QStringLiteral("b")), short(2));
    ZU_TRY_COMPARE(fx.requestLines(nConnection).size(), 1, kWaitMs);

    // A companion that keeps answering the same way once made a hot loop of resends.
    for (int i = 0; i < 3; ++i)
        fx.answer(baStray, nConnection);
    ZU_TRY_COMPARE(spyFailure.count(), 3, kWaitMs);
    QVERIFY(fx.sentinelFrame(nConnection));
    QCOMPARE(spyFailure.count(), 4); // the three and the sentinel's
    QCOMPARE(spyFailure.kind(0), ZuSocketClient::UnexpectedAnswer);
    QCOMPARE(spyFailure.text(0), QStringLiteral("Unexpected response: %1").arg(nParsed));
    QCOMPARE(fx.client.errorString(), spyFailure.text(3));
    QVERIFY(logged(QtInfoMsg, QStringLiteral("Unexpected response: %1").arg(nParsed)));
    QVERIFY(!ZuLogCapture::messages().contains(QStringLiteral("Task canceled")));
    QCOMPARE(fx.spyResponse.count(), 0);
    QCOMPARE(fx.requestLines(nConnection), QList<QByteArray>() << "0001#a");

    // The outstanding request is still the one the right answer completes.
    fx.answer("0001#raw:A", nConnection);
    ZU_TRY_COMPARE(fx.requestLines(nConnection),
                   QList<QByteArray>() << "0001#a"
                                       << "0002#b",
                   kWaitMs);
    fx.answer("0002#raw:B", nConnection);
    ZU_TRY_COMPARE(fx.spyResponse.count(), 2, kWaitMs);
    QCOMPARE(fx.responseIds(), QList<short>() << 1 << 2);
}

void TestClientFailures::cancelledRequestKeepsItsIdUntilItsLateAnswer()
{
    ZuClientFixture fx;
    const int nConnection = fx.connectAndWait();
    QVERIFY(nConnection >= 0);
    QCOMPARE(fx.client.request(QStringLiteral("cancelled")), short(1));
    ZU_TRY_COMPARE(fx.requestLines(nConnection).size(), 1, kWaitMs);
    fx.client.cancel(1);

    // Every other id is handed out; the search then wraps and must not reuse
    // 1, whose answer is still on its way.
    for (int i = 2; i <= 512; ++i)
        QCOMPARE(fx.client.request(QStringLiteral("r%1").arg(i % 512)), short(i % 512));
    QCOMPARE(fx.client.request(QStringLiteral("wrapped")), short(-1));

    fx.answer("0001#raw:late", nConnection);
    ZU_TRY_VERIFY(ZuLogCapture::messages().contains(QStringLiteral("Task canceled")), kWaitMs);
    ZU_TRY_COMPARE(fx.requestLines(nConnection),
                   QList<QByteArray>() << "0001#cancelled"
                                       << "0002#r2",
                   kWaitMs);
    fx.answer("0002#raw:r2", nConnection);
    ZU_TRY_COMPARE(fx.spyResponse.count(), 1, kWaitMs);
    QCOMPARE(fx.responseIds(), QList<short>() << 2);
    QCOMPARE(fx.spyResponse.at(0).at(1).toString(), QStringLiteral("r2"));

    // Only now is 1 free again, and nothing queued was lost on the way.
    QCOMPARE(fx.client.request(QStringLiteral("again")), short(1));
    ZU_TRY_COMPARE(fx.requestLines(nConnection).size(), 3, kWaitMs);
    QCOMPARE(fx.requestLines(nConnection).last(), QByteArray("0003#r3"));
}

void TestClientFailures::lineBreakInRequestIsRefused_data()
{
    QTest::addColumn<QString>("strText");
    QTest::newRow("inside") << QStringLiteral("a\nb");
    QTest::newRow("alone") << QStringLiteral("\n");
    QTest::newRow("at the end") << QStringLiteral("last\n");
}

void TestClientFailures::lineBreakInRequestIsRefused()
{
    QFETCH(QString, strText);

    ZuClientFixture fx;
    fx.echoRequests();
    const int nConnection = fx.connectAndWait();
    QVERIFY(nConnection >= 0);
    QCOMPARE(fx.client.request(strText), short(-1));
    QVERIFY(logged(QtInfoMsg, QStringLiteral("Request refused: its text holds a line break")));

    // Nothing of it was kept, not even an id: the next request goes out alone.
    QCOMPARE(fx.client.request(QStringLiteral("fine")), short(1));
    ZU_TRY_COMPARE(fx.spyResponse.count(), 1, kWaitMs);
    const QByteArray baSentinel = fx.sentinelRequest(nConnection);
    QVERIFY(!baSentinel.isEmpty());
    QCOMPARE(fx.requestLines(nConnection), QList<QByteArray>() << "0001#fine" << baSentinel);
}

void TestClientFailures::connectedSocketHasLowDelay()
{
    if (ZuTestTransport::isLocal())
        QSKIP("a local socket has no delayed acknowledgements to switch off");
    ZuClientFixture fx;
    QVERIFY(fx.connectAndWait() >= 0);
    // The direct write path may hold a second descriptor of the same socket.
    const QList<ZuSocketOptions::TcpSocket> listSockets = ZuSocketOptions::socketsTo(fx.nPort);
    QVERIFY(!listSockets.isEmpty());
    for (const ZuSocketOptions::TcpSocket &socket : listSockets)
        QVERIFY(socket.bNoDelay);
}

void TestClientFailures::connectionFailureIsReported()
{
    ZuClientFixture fx;
    FailureSpy spyFailure(&fx.client);
    QCOMPARE(fx.client.errorString(), QString());
    const ZuTestEndpoint unused = ZuTestTransport::unusedEndpoint();
    fx.connectClient(unused);
    QVERIFY(spyFailure.wait(kWaitMs));
    QCOMPARE(spyFailure.kind(0), ZuSocketClient::ConnectionFailed);
    QCOMPARE(fx.client.errorString(), spyFailure.text(0));
    QVERIFY2(spyFailure.text(0).startsWith(QStringLiteral("Connection to %1 failed: ")
                                                   .arg(ZuTestTransport::peerName(unused))),
             qPrintable(spyFailure.text(0)));
    QVERIFY(spyFailure.text(0).contains(QStringLiteral("refused"), Qt::CaseInsensitive));
    QVERIFY(logged(QtInfoMsg, spyFailure.text(0)));
    QCOMPARE(fx.spyConnected.count(), 0);
    QCOMPARE(fx.spyDisconnected.count(), 0);
}

void TestClientFailures::unreadableHeaderIsReported_data()
{
    QTest::addColumn<QByteArray>("baAnswer");
    QTest::addColumn<QString>("strText");

    QTest::newRow("answer sent as a line")
            << QByteArray("SYN-ACK\n")
            << QStringLiteral("Delivery stopped: unreadable frame header \"SYN-ACK\\n\"");
    QTest::newRow("negative length")
            << QByteArray("FCS-13#SYN-ACK")
            << QStringLiteral("Delivery stopped: unreadable frame header \"FCS-13#SYN-ACK\"");
    QTest::newRow("control bytes escaped, head cut")
            << QByteArray("\x01\x02"
                          "0123456789abcdefgh")
            << QStringLiteral("Delivery stopped: unreadable frame header "
                              "\"\\x01\\x020123456789abcd... (20 bytes)\"");
    QTest::newRow("C1 control and bidirectional override escaped")
            << QByteArray("\xc2\x9b"
                          "31m\xe2\x80\xae"
                          "abc")
            << QStringLiteral("Delivery stopped: unreadable frame header "
                              "\"\\xc2\\x9b31m\\xe2\\x80\\xaeabc\"");
    QTest::newRow("invalid bytes shown exactly")
            << QByteArray("\xff\xfe"
                          "FCS")
            << QStringLiteral("Delivery stopped: unreadable frame header \"\\xff\\xfeFCS\"");
    QTest::newRow("printable UTF-8 kept, cut before a sequence")
            << QByteArray("gr\xc3\xbc\xc3\x9f"
                          "e \xe2\x9c\x93 012\xe2\x9c\x93")
            << QString::fromUtf8("Delivery stopped: unreadable frame header \"gr\xc3\xbc\xc3\x9f"
                                 "e \xe2\x9c\x93 012... (18 bytes)\"");
}

void TestClientFailures::unreadableHeaderIsReported()
{
    QFETCH(QByteArray, baAnswer);
    QFETCH(QString, strText);

    ZuClientFixture fx;
    FailureSpy spyFailure(&fx.client);
    fx.companion.setAnswerSyn(false);
    fx.companion.setResponder([baAnswer](int, const QByteArray &baLine) {
        return baLine == "SYN" ? baAnswer : QByteArray();
    });
    fx.connectClient();
    QVERIFY(spyFailure.wait(kWaitMs));
    QCOMPARE(spyFailure.kind(0), ZuSocketClient::DeliveryStopped);
    QCOMPARE(spyFailure.text(0), strText);
    QVERIFY(logged(QtInfoMsg, strText));

    // Later bytes change nothing: still stopped, still connected, still silent.
    fx.answer("0001#raw:x", 0);
    // Delivery has stopped, so no later frame can come through to order against.
    QTest::qWait(kQuietMs);
    QCOMPARE(spyFailure.count(), 1);
    QCOMPARE(fx.spyConnected.count(), 0);
    QVERIFY(fx.client.isConnected());
}

void TestClientFailures::frameOverTheLimitIsReported()
{
    ZuClientFixture fx;
    FailureSpy spyFailure(&fx.client);
    fx.client.setMaxFrameSize(100);
    QCOMPARE(fx.client.maxFrameSize(), 100);
    const int nConnection = fx.connectAndWait();
    QVERIFY(nConnection >= 0);
    QCOMPARE(fx.client.request(QStringLiteral("big")), short(1));
    fx.answer("0001#raw:" + QByteArray(84, 'x'), nConnection); // 100 bytes: just fits
    ZU_TRY_COMPARE(fx.spyResponse.count(), 1, kWaitMs);

    QCOMPARE(fx.client.request(QStringLiteral("bigger")), short(2));
    fx.answer("0002#raw:" + QByteArray(85, 'x'), nConnection);
    QVERIFY(spyFailure.wait(kWaitMs));
    QCOMPARE(spyFailure.kind(0), ZuSocketClient::FrameTooLarge);
    QCOMPARE(spyFailure.text(0),
             QStringLiteral("Delivery stopped: frame of 101 bytes exceeds the limit of 100"));
    QVERIFY(logged(QtInfoMsg, spyFailure.text(0)));
    // Delivery has stopped, so no later frame can come through to order against.
    QTest::qWait(kQuietMs);
    QCOMPARE(fx.spyResponse.count(), 1);
}

void TestClientFailures::answerTimeoutDropsRequestAndSendsNext()
{
    ZuClientFixture fx;
    FailureSpy spyFailure(&fx.client);
    // Never answers its first request, answers every later one.
    fx.companion.setResponder([](int, const QByteArray &baLine) {
        if (baLine.size() < 5 || baLine.at(4) != '#' || baLine.endsWith("#first"))
            return QByteArray();
        return ZuTestCompanion::frame(baLine.left(5) + "raw:" + baLine.mid(5));
    });
    fx.client.setAnswerTimeout(300);
    QCOMPARE(fx.client.answerTimeout(), 300);
    const int nConnection = fx.connectAndWait();
    QVERIFY(nConnection >= 0);

    QCOMPARE(fx.client.request(QStringLiteral("first")), short(1));
    QCOMPARE(fx.client.request(QStringLiteral("second")), short(2));
    QVERIFY(spyFailure.wait(kWaitMs));
    QCOMPARE(spyFailure.kind(0), ZuSocketClient::AnswerTimeout);
    QCOMPARE(spyFailure.text(0), QStringLiteral("No answer to request 1 within 300 ms"));
    QVERIFY(logged(QtInfoMsg, spyFailure.text(0)));
    ZU_TRY_COMPARE(fx.spyResponse.count(), 1, kWaitMs);
    QCOMPARE(fx.responseIds(), QList<short>() << 2);
    QCOMPARE(fx.requestLines(nConnection),
             QList<QByteArray>() << "0001#first"
                                 << "0002#second");

    // A late answer for it completes nothing and is reported as unexpected.
    fx.answer("0001#raw:late", nConnection);
    QVERIFY(spyFailure.wait(kWaitMs));
    QCOMPARE(spyFailure.kind(1), ZuSocketClient::UnexpectedAnswer);
    QCOMPARE(spyFailure.text(1), QStringLiteral("Unexpected response: 1"));
    QCOMPARE(fx.spyResponse.count(), 1);
    QCOMPARE(fx.client.request(QStringLiteral("third")), short(3));
    ZU_TRY_COMPARE(fx.spyResponse.count(), 2, kWaitMs);
    QCOMPARE(spyFailure.count(), 2);
}

void TestClientFailures::timedOutRequestKeepsItsIdUntilItsLateAnswer()
{
    ZuClientFixture fx;
    FailureSpy spyFailure(&fx.client);
    fx.client.setAnswerTimeout(300);
    const int nConnection = fx.connectAndWait();
    QVERIFY(nConnection >= 0);
    QCOMPARE(fx.client.request(QStringLiteral("timed out")), short(1));
    QVERIFY(spyFailure.wait(kWaitMs));
    QCOMPARE(spyFailure.kind(0), ZuSocketClient::AnswerTimeout);
    fx.client.setAnswerTimeout(0);

    // Every other id is handed out; the search then wraps and must not reuse
    // 1, whose answer may still come.
    for (int i = 2; i <= 512; ++i)
        QCOMPARE(fx.client.request(QStringLiteral("r%1").arg(i % 512)), short(i % 512));
    QCOMPARE(fx.client.request(QStringLiteral("wrapped")), short(-1));

    // The late answer comes while request 2 is on the wire: it answers neither.
    ZU_TRY_COMPARE(fx.requestLines(nConnection),
                   QList<QByteArray>() << "0001#timed out"
                                       << "0002#r2",
                   kWaitMs);
    fx.answer("0001#raw:late", nConnection);
    ZU_TRY_COMPARE(spyFailure.count(), 2, kWaitMs);
    QCOMPARE(spyFailure.kind(1), ZuSocketClient::UnexpectedAnswer);
    QCOMPARE(spyFailure.text(1), QStringLiteral("Unexpected response: 1"));
    fx.answer("0002#raw:r2", nConnection);
    ZU_TRY_COMPARE(fx.spyResponse.count(), 1, kWaitMs);
    QCOMPARE(fx.responseIds(), QList<short>() << 2);
    QCOMPARE(fx.spyResponse.at(0).at(1).toString(), QStringLiteral("r2"));

    // Only now is 1 free again.
    QCOMPARE(fx.client.request(QStringLiteral("again")), short(1));
}

void TestClientFailures::queueIsBoundedInBytes()
{
    ZuClientFixture fx;
    // The queue counts each text as it goes out, "%04x#" included, at two bytes a character.
    fx.client.setMaxQueuedBytes(1000);
    QCOMPARE(fx.client.maxQueuedBytes(), qint64(1000));
    const int nConnection = fx.connectAndWait();
    QVERIFY(nConnection >= 0);

    const QString strLarge(395, QLatin1Char('a')); // 800 bytes
    QCOMPARE(fx.client.request(strLarge), short(1));
    QCOMPARE(fx.client.request(QString(96, QLatin1Char('b'))), short(-1)); // 202 more
    QCOMPARE(fx.client.request(QString(95, QLatin1Char('c'))), short(2));  // exactly 1000
    QCOMPARE(fx.client.request(QString()), short(-1));
    QVERIFY(ZuLogCapture::messages().contains(
            QStringLiteral("Request refused: the queue would exceed 1000 bytes")));

    // An answer gives its bytes back.
    ZU_TRY_COMPARE(fx.requestLines(nConnection).size(), 1, kWaitMs);
    fx.answer("0001#raw:done", nConnection);
    ZU_TRY_COMPARE(fx.spyResponse.count(), 1, kWaitMs);
    QCOMPARE(fx.client.request(strLarge), short(3));
    // So does a cancel, and a text larger than the whole bound is never taken.
    QVERIFY(fx.client.cancel(3));
    QCOMPARE(fx.client.request(strLarge), short(4));
    fx.client.setMaxQueuedBytes(100);
    QCOMPARE(fx.client.request(QString(50, QLatin1Char('d'))), short(-1));
}

void TestClientFailures::reconnectFreesTimedOutIds()
{
    ZuClientFixture fx;
    FailureSpy spyFailure(&fx.client);
    fx.client.setAnswerTimeout(100);
    QVERIFY(fx.connectAndWait() >= 0);
    // Nothing is ever answered, so each request times out in turn and keeps its id.
    for (int i = 1; i <= 511; ++i)
        QVERIFY(fx.client.request(QStringLiteral("t%1").arg(i)) >= 0);
    fx.client.setAnswerTimeout(1);
    while (spyFailure.count() < 511 && spyFailure.wait(kWaitMs)) {
    }
    QCOMPARE(spyFailure.count(), 511);
    QCOMPARE(fx.client.request(QStringLiteral("r0")), short(0));
    QCOMPARE(fx.client.request(QStringLiteral("none left")), short(-1));

    // The answers of the old connection can no longer come: a new one frees every id.
    fx.client.setAnswerTimeout(0);
    QVERIFY(fx.connectAndWait() >= 0);
    QCOMPARE(fx.client.request(QStringLiteral("free again")), short(1));
}

void TestClientFailures::pendingConnectionIsAbandonedAtOnce_data()
{
    QTest::addColumn<bool>("bDestroy");
    QTest::newRow("connectToHost") << false;
    QTest::newRow("destructor") << true;
}

void TestClientFailures::pendingConnectionIsAbandonedAtOnce()
{
    QFETCH(bool, bDestroy);
    if (ZuTestTransport::isLocal())
        QSKIP("the attempt held open is a TCP one, to a listener whose accept queue is full");
    // Far below the 30000 ms the connection wait may last, far above a loaded machine's scheduling.
    constexpr qint64 kPromptMs = 5000;
    ZuFullListener listener;
    QVERIFY(listener.port() != 0);
    ZuTestCompanion companion;
    companion.setAnswerSyn(true);
    const quint16 nCompanionPort = companion.listen();

    auto pClient = std::make_unique<ZuSocketClient>();
    QSignalSpy spyConnected(pClient.get(), SIGNAL(sgConnected()));
    pClient->connectToHost(listener.port());
    // Long enough for the worker to be waiting on the connection; its
    // attempt cannot complete, since the kernel drops it. Nothing signals that
    // the worker has begun to wait, so a fixed period it is.
    QTest::qWait(kQuietMs);
    QVERIFY(!pClient->isConnected());

    QElapsedTimer timer;
    timer.start();
    if (bDestroy) {
        pClient.reset();
    } else {
        pClient->connectToHost(nCompanionPort);
    }
    const qint64 nElapsedMs = timer.elapsed();
    qInfo("abandoning a pending connection took %lld ms", nElapsedMs);
    QVERIFY2(nElapsedMs < kPromptMs,
             qPrintable(QStringLiteral("blocked for %1 ms").arg(nElapsedMs)));
    if (!bDestroy)
        QVERIFY(spyConnected.wait(kWaitMs));
}

void TestClientFailures::missingDescriptorsAreReported()
{
    ZuClientFixture fx;
    FailureSpy spyFailure(&fx.client);

    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int nOpen =
            QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size();
    rlimit tight = saved;
    tight.rlim_cur = rlim_t(nOpen + 8); // fewer than a connection and the host's reserve need
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &tight), 0);
    fx.connectClient();
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &saved), 0);

    QVERIFY(spyFailure.wait(kWaitMs));
    QCOMPARE(spyFailure.kind(0), ZuSocketClient::NoDescriptors);
    QCOMPARE(spyFailure.text(0), QStringLiteral("No file descriptors left for a connection"));
    QVERIFY(logged(QtInfoMsg, spyFailure.text(0)));
    QVERIFY(!fx.client.isConnected());

    // With room again the next attempt connects.
    QVERIFY(fx.connectAndWait() >= 0);
}

void TestClientFailures::missingHandshakeIsReported()
{
    ZuClientFixture fx;
    FailureSpy spyFailure(&fx.client);
    const int nConnection = fx.connectWithoutHandshake();
    QVERIFY(nConnection >= 0);
    // The bound plus room for a loaded machine.
    QVERIFY(spyFailure.wait(m_nBoundMs + kWaitMs));
    QCOMPARE(spyFailure.kind(0), ZuSocketClient::HandshakeTimeout);
    QCOMPARE(spyFailure.text(0),
             QStringLiteral("No handshake answer within %1 ms").arg(m_nBoundMs));
    QVERIFY(logged(QtInfoMsg, spyFailure.text(0)));
    // The connection stays open, and a late answer still completes the handshake.
    QVERIFY(fx.client.isConnected());
    fx.companion.send(ZuTestCompanion::handshakeFrame(), nConnection);
    QVERIFY(fx.spyConnected.wait(kWaitMs));
}

// Every stray answer is signalled, but the log gets a few lines a second and a
// count of the rest once the connection ends: lines and counts add up.
void TestClientFailures::unexpectedAnswerFloodIsLoggedWithCount()
{
    constexpr int kAnswers = 20000;
    ZuClientFixture fx;
    FailureSpy spyFailure(&fx.client);
    const int nConnection = fx.connectAndWait();
    QVERIFY(nConnection >= 0);
    QCOMPARE(fx.client.request(QStringLiteral("unanswered")), short(1));
    ZU_TRY_COMPARE(fx.requestLines(nConnection).size(), 1, kWaitMs);
    ZuLogCapture::clear();

    QElapsedTimer timer;
    timer.start();
    const QByteArray baStray = ZuTestCompanion::frame(QByteArray("0005#raw:stray"));
    QByteArray baFlood;
    for (int i = 0; i < kAnswers; ++i)
        baFlood += baStray;
    fx.companion.send(baFlood, nConnection);
    ZU_TRY_COMPARE(spyFailure.count(), kAnswers, 60000);
    const qint64 nElapsedMs = timer.elapsed();
    for (int i = 0; i < spyFailure.count(); ++i)
        QCOMPARE(spyFailure.kind(i), ZuSocketClient::UnexpectedAnswer);

    const auto countLines = [] {
        return int(ZuLogCapture::entries().count(
                ZuLogCapture::Entry{QtInfoMsg, QStringLiteral("Unexpected response: 5")}));
    };
    const int nLines = countLines();
    qInfo("%d stray answers in %lld ms gave %d log lines", kAnswers, nElapsedMs, nLines);
    // Five lines per started second at most, as the client was told of them.
    QVERIFY2(nLines >= 1 && nLines <= 5 * int(nElapsedMs / 1000 + 2),
             qPrintable(QString::number(nLines)));

    fx.companion.close(nConnection);
    QVERIFY(fx.spyDisconnected.wait(kWaitMs));
    const QRegularExpression reNote(QStringLiteral("^UnexpectedAnswer \\.\\.\\. ([0-9,]+) more$"));
    qint64 nNoted = 0;
    QStringList listNotes;
    for (const QString &strMessage : ZuLogCapture::messages()) {
        const QRegularExpressionMatch match = reNote.match(strMessage);
        if (match.hasMatch()) {
            listNotes.append(strMessage);
            nNoted += match.captured(1).remove(QLatin1Char(',')).toLongLong();
        }
    }
    QVERIFY(!listNotes.isEmpty());
    QCOMPARE(countLines() + nNoted, qint64(kAnswers));
    // Counts of a thousand or more are grouped.
    QVERIFY2(listNotes.last().contains(QLatin1Char(',')) || nNoted < 1000,
             qPrintable(listNotes.join(QLatin1Char('|'))));
}

void TestClientFailures::refusalFloodIsLoggedWithCount_data()
{
    QTest::addColumn<Refusal>("refusal");
    QTest::addColumn<bool>("handle");
    QTest::addColumn<int>("threads");
    const struct {
        const char *pName;
        Refusal nRefusal;
    } kRefusals[] = {{"line break", Refusal::LineBreak},
                     {"not connected", Refusal::NotConnected},
                     {"bytes bound", Refusal::TooManyBytes},
                     {"queue full", Refusal::QueueFull},
                     {"no id free", Refusal::NoFreeId}};
    for (const auto &refusal : kRefusals) {
        QTest::addRow("%s, request", refusal.pName) << refusal.nRefusal << false << 1;
        // A handle's request takes its id only on the wire, so neither the id
        // count nor a lack of free ids refuses it.
        if (refusal.nRefusal != Refusal::QueueFull && refusal.nRefusal != Refusal::NoFreeId)
            QTest::addRow("%s, handle", refusal.pName) << refusal.nRefusal << true << 1;
    }
    QTest::newRow("queue full, request, four threads") << Refusal::QueueFull << false << 4;
    QTest::newRow("bytes bound, handle, four threads") << Refusal::TooManyBytes << true << 4;
}

// A host that keeps requesting into a full queue cannot flood the log: a few
// lines a second, then the count of those left out, while each call is still
// refused as before.
void TestClientFailures::refusalFloodIsLoggedWithCount()
{
    QFETCH(Refusal, refusal);
    QFETCH(bool, handle);
    QFETCH(int, threads);
    constexpr int kRefusals = 2000;

    ZuClientFixture fx;
    QString strText = QStringLiteral("refused");
    QString strWhy;
    switch (refusal) {
    case Refusal::LineBreak:
        strText = QStringLiteral("two\nlines");
        strWhy = QStringLiteral("Request refused: its text holds a line break");
        break;
    case Refusal::NotConnected:
        strWhy = QStringLiteral("Request refused: not connected");
        break;
    case Refusal::TooManyBytes:
        fx.client.setMaxQueuedBytes(100);
        strText = QString(100, QLatin1Char('x'));
        strWhy = QStringLiteral("Request refused: the queue would exceed 100 bytes");
        break;
    case Refusal::QueueFull: {
        QVERIFY(fx.connectAndWait() >= 0);
        for (int i = 0; i < 512; ++i)
            QVERIFY(fx.client.request(QStringLiteral("queued")) >= 0);
        strWhy = QStringLiteral("Request refused: the queue is full");
        break;
    }
    case Refusal::NoFreeId: {
        // A timed-out request keeps its id, so 511 queued ones take the rest.
        FailureSpy spyFailure(&fx.client);
        fx.client.setAnswerTimeout(100);
        QVERIFY(fx.connectAndWait() >= 0);
        QCOMPARE(fx.client.request(QStringLiteral("timed out")), short(1));
        QVERIFY(spyFailure.wait(kWaitMs));
        fx.client.setAnswerTimeout(0);
        for (int i = 0; i < 511; ++i)
            QVERIFY(fx.client.request(QStringLiteral("queued")) >= 0);
        strWhy = QStringLiteral("Request refused: no request id is free");
        break;
    }
    }
    ZuLogCapture::clear();

    // Every call is refused just as a single one is.
    QAtomicInt nWrong;
    const auto refuseSome = [&](int nCount) {
        for (int i = 0; i < nCount; ++i) {
            if (!handle) {
                if (fx.client.request(strText) != -1)
                    nWrong.ref();
                continue;
            }
            std::unique_ptr<ZuReply> pReply(fx.client.send(strText));
            if (!pReply->isFinished() || !pReply->isFailed() || pReply->id() != -1
                || pReply->failure() != ZuSocketClient::RequestRefused
                || pReply->failureText() != strWhy)
                nWrong.ref();
        }
    };
    QElapsedTimer timer;
    timer.start();
    if (threads == 1) {
        refuseSome(kRefusals);
    } else {
        std::vector<std::thread> listThreads;
        for (int t = 0; t < threads; ++t)
            listThreads.emplace_back(refuseSome, kRefusals / threads);
        for (std::thread &thread : listThreads)
            thread.join();
    }
    const qint64 nElapsedMs = timer.elapsed();
    QCOMPARE(nWrong.loadAcquire(), 0);

    const auto countLines = [&] {
        return int(ZuLogCapture::entries().count(ZuLogCapture::Entry{QtInfoMsg, strWhy}));
    };
    const int nLines = countLines();
    qInfo("%d refusals in %lld ms gave %d log lines", kRefusals, nElapsedMs, nLines);
    // A few lines per started second at most.
    QVERIFY2(nLines >= 1
                     && nLines <= ZuLogLimiter::kLinesPerWindow
                                     * int(nElapsedMs / ZuLogLimiter::kWindowMs + 2),
             qPrintable(QString::number(nLines)));

    // A new connection writes the counts still owed, which account for every refusal.
    fx.connectClient();
    const QRegularExpression reNote(QLatin1Char('^') + QRegularExpression::escape(strWhy)
                                    + QStringLiteral(" \\.\\.\\. ([0-9,]+) more$"));
    qint64 nNoted = 0;
    for (const QString &strMessage : ZuLogCapture::messages()) {
        const QRegularExpressionMatch match = reNote.match(strMessage);
        if (match.hasMatch())
            nNoted += match.captured(1).remove(QLatin1Char(',')).toLongLong();
        else
            QVERIFY2(strMessage == strWhy || !strMessage.startsWith(QLatin1String("Request")),
                     qPrintable(strMessage));
    }
    QCOMPARE(countLines() + nNoted, qint64(kRefusals));
}

namespace {

ZuSocketClient *g_pRequester = nullptr;
int g_nNestedRequests = 0;
short g_nNestedRequest = 0;
QtMessageHandler g_previousHandler = nullptr;

// A host's log handler that makes a request from the line of a refusal.
void requestingHandler(QtMsgType type, const QMessageLogContext &context, const QString &strText)
{
    if (g_nNestedRequests == 0 && strText.startsWith(QLatin1String("Request refused"))) {
        ++g_nNestedRequests;
        g_nNestedRequest = g_pRequester->request(QStringLiteral("again"));
    }
    g_previousHandler(type, context, strText);
}

} // namespace

// The refusal's line is written after its limiter's lock is released, so a
// log handler may request again (and be refused again) from that line.
void TestClientFailures::refusalLogHandlerMayRequest()
{
    ZuClientFixture fx;
    g_pRequester = &fx.client;
    g_nNestedRequests = 0;
    g_previousHandler = qInstallMessageHandler(&requestingHandler);
    const short nRequest = fx.client.request(QStringLiteral("never"));
    qInstallMessageHandler(g_previousHandler);
    QCOMPARE(nRequest, short(-1));
    QCOMPARE(g_nNestedRequests, 1);
    QCOMPARE(g_nNestedRequest, short(-1));
}

void TestClientFailures::wireTraceShowsLinesAndFrames()
{
    QLoggingCategory::setFilterRules(QStringLiteral("ZUSOCKET.WIRE.debug=true"));
    ZuClientFixture fx;
    fx.echoRequests();
    const int nConnection = fx.connectAndWait();
    QVERIFY(nConnection >= 0);
    const QString strLong(300, QLatin1Char('z'));
    QCOMPARE(fx.client.request(QStringLiteral("tab\there")), short(1));
    ZU_TRY_COMPARE(fx.spyResponse.count(), 1, kWaitMs);
    QCOMPARE(fx.client.request(strLong), short(2));
    ZU_TRY_COMPARE(fx.spyResponse.count(), 2, kWaitMs);
    QCOMPARE(fx.client.request(QString::fromUtf8("\xc2\x9b\xe2\x80\xae gr\xc3\xbc\xc3\x9f"
                                                 "e")),
             short(3));
    ZU_TRY_COMPARE(fx.spyResponse.count(), 3, kWaitMs);

    const QStringList listWire = ZuLogCapture::wireMessages();
    QString strPort = QString::number(fx.nPort);
    if (fx.endpoint.isLocal()) {
        // A local connection is named by its descriptor, unknown beforehand.
        QVERIFY(!listWire.isEmpty());
        strPort = listWire.first().section(QLatin1Char(' '), 0, 0);
        QVERIFY2(QRegularExpression(QStringLiteral("^local:\\d+$")).match(strPort).hasMatch(),
                 qPrintable(strPort));
    }
    const QStringList listExpected = {
            strPort + QStringLiteral(" -> SYN\\n"),
            strPort + QStringLiteral(" <- FCS13#SYN-ACK"),
            strPort + QStringLiteral(" -> ACK\\n"),
            strPort + QStringLiteral(" -> 0001#tab\\there\\n"),
            strPort
                    + QStringLiteral(" <- FCS23#0001#raw:tab\there")
                              .replace(QLatin1Char('\t'), QStringLiteral("\\t")),
            strPort + QStringLiteral(" -> 0002#") + strLong.left(195)
                    + QStringLiteral("... (306 bytes)"),
            // A C1 control and a bidirectional override as bytes, printable UTF-8 as it is.
            strPort
                    + QString::fromUtf8(" -> 0003#\\xc2\\x9b\\xe2\\x80\\xae gr\xc3\xbc\xc3\x9f"
                                        "e\\n"),
            strPort
                    + QString::fromUtf8(
                            " <- FCS28#0003#raw:\\xc2\\x9b\\xe2\\x80\\xae gr\xc3\xbc\xc3\x9f"
                            "e"),
    };
    for (const QString &strEntry : listExpected)
        QVERIFY2(listWire.contains(strEntry),
                 qPrintable(strEntry + QStringLiteral(" not in ")
                            + listWire.join(QLatin1Char('|'))));
}

void TestClientFailures::wireTraceIsSilentWhenDisabled()
{
    ZuClientFixture fx;
    fx.echoRequests();
    QVERIFY(fx.connectAndWait() >= 0);
    QCOMPARE(fx.client.request(QStringLiteral("quiet")), short(1));
    ZU_TRY_COMPARE(fx.spyResponse.count(), 1, kWaitMs);
    QCOMPARE(ZuLogCapture::wireMessages(), QStringList());
}

QTEST_GUILESS_MAIN(TestClientFailures)
#include "tst_clientfailures.moc"
