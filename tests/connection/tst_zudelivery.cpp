// SPDX-License-Identifier: MIT
#include "ZuTestCompanion.h"
#include "ZuTestTransport.h"
#include "ZuTestWait.h"
#include "ZuWorkerMessages.h"
#include "ZuWorkerPtr.h"
#include "connection/ZuSocketThread.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QMutex>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

// How a connection's traffic crosses between its thread and the owner:
// batched, in order, paused while the owner lags, and written directly by the
// requesting thread without ever reordering a byte.
namespace {

const int kWaitMs = 20000;

// Every signal of a worker, in the order the owner thread saw them.
class ZuSignalOrder : public QObject
{
public:
    explicit ZuSignalOrder(ZuSocketThread *pWorker)
        : m_messages(pWorker)
    {
        connect(&m_messages, &ZuWorkerMessages::sgMessage, this, [this](const QString &strData) {
            m_listSeen.append(QStringLiteral("msg:") + strData);
        });
        connect(pWorker, &ZuSocketThread::sgConnected, this,
                [this] { m_listSeen.append(QStringLiteral("connected")); });
        connect(pWorker, &ZuSocketThread::sgDisconnected, this,
                [this] { m_listSeen.append(QStringLiteral("disconnected")); });
    }
    ZuWorkerMessages m_messages;
    QStringList m_listSeen;
};

} // namespace

class TestZuDelivery : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void batchKeepsOrderWithHandshakeInPlace();
    void clearedSinkTakesNothingMore();
    void laggingOwnerPausesTheCompanion_data();
    void laggingOwnerPausesTheCompanion();
    void directWritesKeepEveryThreadsOrder();
};

namespace {

// A client-mode worker for the endpoint, on its transport.
ZuSocketThread *workerFor(const ZuTestEndpoint &endpoint)
{
    return endpoint.isLocal() ? new ZuSocketThread(endpoint.strPath)
                              : new ZuSocketThread(endpoint.nPort);
}

} // namespace

void TestZuDelivery::batchKeepsOrderWithHandshakeInPlace()
{
    ZuTestCompanion companion;
    const ZuTestEndpoint endpoint = companion.listenEndpoint();
    QVERIFY(endpoint.isValid());
    ZuWorkerPtr pWorker(workerFor(endpoint));
    ZuSignalOrder order(pWorker.get());
    pWorker->start();
    ZU_TRY_COMPARE(companion.lines(), QList<QByteArray>{"SYN"}, kWaitMs);

    // One write, so that everything arrives in as few reads as the kernel likes.
    QByteArray baBurst;
    QStringList listExpected;
    for (int i = 0; i < 2000; ++i) {
        if (i == 1000) {
            baBurst += ZuTestCompanion::handshakeFrame();
            listExpected.append(QStringLiteral("connected"));
        }
        const QByteArray baPayload = "m" + QByteArray::number(i);
        baBurst += ZuTestCompanion::frame(baPayload);
        listExpected.append(QStringLiteral("msg:") + QString::fromLatin1(baPayload));
    }
    companion.send(baBurst);
    ZU_TRY_COMPARE(order.m_listSeen.size(), listExpected.size(), kWaitMs);
    QCOMPARE(order.m_listSeen, listExpected);
    ZU_TRY_COMPARE(companion.lines(), (QList<QByteArray>{"SYN", "ACK"}), kWaitMs);

    companion.close();
    listExpected.append(QStringLiteral("disconnected"));
    ZU_TRY_COMPARE(order.m_listSeen, listExpected, kWaitMs);
}

void TestZuDelivery::clearedSinkTakesNothingMore()
{
    ZuTestCompanion companion;
    const ZuTestEndpoint endpoint = companion.listenEndpoint();
    QVERIFY(endpoint.isValid());
    ZuWorkerPtr pWorker(workerFor(endpoint));
    ZuSocketThread *const pRaw = pWorker.get();
    // An owner that stops listening from within a message, as a client
    // replacing its worker does: the rest of that batch and of any later one
    // must not reach it.
    int nTaken = 0;
    pWorker->setMessageSink([&nTaken, pRaw](const ZuMessage &, bool) {
        ++nTaken;
        pRaw->setMessageSink(nullptr);
    });
    QSignalSpy spyDisconnected(pRaw, SIGNAL(sgDisconnected()));
    pWorker->start();
    ZU_TRY_COMPARE(companion.lines(), QList<QByteArray>{"SYN"}, kWaitMs);

    QByteArray baBurst = ZuTestCompanion::handshakeFrame();
    for (int i = 0; i < 200; ++i)
        baBurst += ZuTestCompanion::frame("m" + QByteArray::number(i));
    companion.send(baBurst);
    ZU_TRY_COMPARE(companion.lines(), (QList<QByteArray>{"SYN", "ACK"}), kWaitMs);
    // The departure comes after every message, in order: the sentinel.
    companion.close();
    ZU_TRY_COMPARE(spyDisconnected.count(), 1, kWaitMs);
    QCOMPARE(nTaken, 1);
}

void TestZuDelivery::laggingOwnerPausesTheCompanion_data()
{
    QTest::addColumn<bool>("bText");
    QTest::newRow("message sink") << false;
    QTest::newRow("text sink, payloads in batches") << true;
}

void TestZuDelivery::laggingOwnerPausesTheCompanion()
{
    QFETCH(bool, bText);
    // A companion on plain blocking sockets, so that what it counts as sent
    // is what the kernel took, not what it buffered.
    const bool bLocal = ZuTestTransport::isLocal();
    const int nListener = ::socket(bLocal ? AF_UNIX : AF_INET, SOCK_STREAM, 0);
    QVERIFY(nListener >= 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    const QString strPath = ZuTestTransport::freshPath();
    const QByteArray baPath = QFile::encodeName(strPath);
    std::memcpy(local.sun_path, baPath.constData(), size_t(baPath.size()));
    socklen_t nSize = bLocal ? socklen_t(sizeof local) : socklen_t(sizeof address);
    auto *pAddress =
            bLocal ? reinterpret_cast<sockaddr *>(&local) : reinterpret_cast<sockaddr *>(&address);
    QCOMPARE(::bind(nListener, pAddress, nSize), 0);
    QCOMPARE(::listen(nListener, 1), 0);
    QCOMPARE(::getsockname(nListener, pAddress, &nSize), 0);

    // 64 MiB in 1 KiB frames: far more than the kernel, Qt's read buffer and
    // the inbox bound together can hold while the owner does not take them.
    constexpr int kFrames = 64 * 1024;
    const QByteArray baFill(1000, 'x');
    QByteArray baFlood;
    baFlood.reserve(kFrames * 1100);
    for (int i = 0; i < kFrames; ++i)
        baFlood += ZuTestCompanion::frame(QByteArray::number(i) + ':' + baFill);
    const qint64 nTotal = baFlood.size();
    std::atomic<qint64> nSent{0};
    std::thread companion([&] {
        const int nConnection = ::accept(nListener, nullptr, nullptr);
        // Whatever arrives is read, since closing with unread bytes would
        // reset the connection and drop what is still on its way.
        char szSyn[4];
        for (size_t nGot = 0; nConnection >= 0 && nGot < sizeof szSyn;) {
            const ssize_t n = ::recv(nConnection, szSyn + nGot, sizeof szSyn - nGot, 0);
            if (n <= 0)
                break;
            nGot += size_t(n);
        }
        for (qint64 nAt = 0; nConnection >= 0 && nAt < nTotal;) {
            const ssize_t n = ::send(nConnection, baFlood.constData() + nAt,
                                     size_t(qMin<qint64>(64 * 1024, nTotal - nAt)), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            nAt += n;
            nSent.store(nAt);
        }
        if (nConnection >= 0) {
            ::shutdown(nConnection, SHUT_WR);
            ::close(nConnection);
        }
    });

    ZuWorkerPtr pWorker(bLocal ? new ZuSocketThread(strPath)
                               : new ZuSocketThread(ntohs(address.sin_port)));
    int nReceived = 0;
    bool bInOrder = true;
    ZuWorkerMessages messages(pWorker.get(), bText);
    connect(&messages, &ZuWorkerMessages::sgMessage, this, [&](const QString &strData) {
        bInOrder = bInOrder && strData.startsWith(QString::number(nReceived) + QLatin1Char(':'));
        ++nReceived;
    });
    pWorker->start();

    // The owner thread is busy elsewhere for a while, as a host may be.
    QThread::msleep(1500);
    const qint64 nSentWhileBusy = nSent.load();

    // Once the owner takes messages again, everything arrives, in order.
    ZU_TRY_COMPARE(nReceived, kFrames, 60000);
    companion.join();
    ::close(nListener);
    QVERIFY(bInOrder);
    QCOMPARE(nSent.load(), nTotal);
    QVERIFY2(nSentWhileBusy < nTotal / 2,
             qPrintable(QStringLiteral("%1 of %2 bytes left the companion while the owner was busy")
                                .arg(nSentWhileBusy)
                                .arg(nTotal)));
}

void TestZuDelivery::directWritesKeepEveryThreadsOrder()
{
    ZuTestCompanion companion;
    companion.setAnswerSyn(true);
    const ZuTestEndpoint endpoint = companion.listenEndpoint();
    QVERIFY(endpoint.isValid());
    ZuWorkerPtr pWorker(workerFor(endpoint));
    QSignalSpy spyConnected(pWorker.get(), SIGNAL(sgConnected()));
    pWorker->start();
    QVERIFY(spyConnected.wait(kWaitMs));

    // Lines big enough to fill the kernel's buffer now and then, so that
    // direct writes fall back to the worker's buffer and come back.
    constexpr int kThreads = 4;
    constexpr int kLines = 150;
    const QString strFill(16 * 1024, QLatin1Char('y'));
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < kThreads; ++t) {
        vecThreads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i)
                pWorker->postRequest(QStringLiteral("%1 %2 ").arg(t).arg(i) + strFill);
        });
    }
    for (std::thread &thread : vecThreads)
        thread.join();

    ZU_TRY_COMPARE(companion.lines().size(), 2 + kThreads * kLines, 60000);
    const QList<QByteArray> listLines = companion.lines();
    QCOMPARE(listLines.mid(0, 2), (QList<QByteArray>{"SYN", "ACK"}));
    QVector<int> vecNext(kThreads, 0);
    for (const QByteArray &baLine : listLines.mid(2)) {
        const QList<QByteArray> listParts = baLine.split(' ');
        QCOMPARE(listParts.size(), 3);
        const int nThread = listParts.at(0).toInt();
        QVERIFY(nThread >= 0 && nThread < kThreads);
        QCOMPARE(listParts.at(1).toInt(), vecNext[nThread]);
        ++vecNext[nThread];
        QCOMPARE(listParts.at(2).size(), strFill.size());
    }
}

QTEST_GUILESS_MAIN(TestZuDelivery)
#include "tst_zudelivery.moc"
