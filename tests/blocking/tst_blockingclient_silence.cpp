// SPDX-License-Identifier: MIT
#include "ZuBlockingClient.h"
#include "ZuShortBound.h"
#include "ZuTestCompanion.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>
#include <QtNetwork/QHostAddress>
#include <QtTest/QtTest>

#include <iterator>
#include <memory>

namespace {

constexpr int kWaitMs = 10000;

struct SilenceCase {
    const char *pName;
    QByteArray baAnswer; // written once in answer to "SYN"; empty: never answers
    std::unique_ptr<ZuTestCompanion> pCompanion;
    bool bConnected = true;
    qint64 nElapsedMs = 0;
    QAbstractSocket::SocketState state = QAbstractSocket::UnconnectedState;
};

} // namespace

class TestBlockingClientSilence : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void silenceWithoutTheAnswerFails();
};

// Every case blocks in a thread of its own, so the silences pass side by side.
void TestBlockingClientSilence::silenceWithoutTheAnswerFails()
{
    // Each wait of the handshake gives up after this much silence.
    const int kSilenceMs = zuShortenBound();
    SilenceCase listCases[] = {
            {"trailing bytes after the answer", "FCS13#SYN-ACKxy", nullptr},
            {"trailing multi-byte character after the answer", "FCS13#SYN-ACK\xC3\xA9", nullptr},
            {"companion that never answers", QByteArray(), nullptr},
    };

    quint16 listPorts[std::size(listCases)];
    for (size_t i = 0; i < std::size(listCases); ++i) {
        SilenceCase &c = listCases[i];
        c.pCompanion = std::make_unique<ZuTestCompanion>();
        listPorts[i] = c.pCompanion->listen();
        QVERIFY(listPorts[i] != 0);
        const QByteArray baAnswer = c.baAnswer;
        c.pCompanion->setResponder([baAnswer](int, const QByteArray &baLine) {
            return baLine == "SYN" ? baAnswer : QByteArray();
        });
    }

    QList<QThread *> listThreads;
    for (size_t i = 0; i < std::size(listCases); ++i) {
        SilenceCase &c = listCases[i];
        const quint16 nPort = listPorts[i];
        listThreads.append(QThread::create([&c, nPort] {
            ZuBlockingClient client;
            client.connectToHost(QHostAddress(QHostAddress::LocalHost), nPort);
            QElapsedTimer timer;
            timer.start();
            c.bConnected = client.waitForConnected(kWaitMs);
            c.nElapsedMs = timer.elapsed();
            c.state = client.state();
        }));
        listThreads.last()->start();
    }
    // Waited for without a check in between: the threads use the cases.
    bool bFinished = true;
    for (QThread *pThread : qAsConst(listThreads))
        bFinished = pThread->wait(4 * kSilenceMs) && bFinished;
    QVERIFY(bFinished);
    qDeleteAll(listThreads);

    for (const SilenceCase &c : listCases) {
        QVERIFY2(!c.bConnected, c.pName);
        QVERIFY2(c.nElapsedMs >= kSilenceMs - 1000, c.pName);
        // A failed handshake leaves the connection open.
        QVERIFY2(c.state == QAbstractSocket::ConnectedState, c.pName);
        QVERIFY2(c.pCompanion->received() == "SYN\n", c.pName);
    }
}

QTEST_GUILESS_MAIN(TestBlockingClientSilence)
#include "tst_blockingclient_silence.moc"
