// SPDX-License-Identifier: MIT
// Peak memory of a host whose thread stalls while a companion floods it: the
// companion streams 70-byte frames for --seconds, and one second after the
// first frame the host's thread sleeps for --block seconds. Run one case per
// process, so the peak (VmHWM) is that case's alone. One JSON line out.
//
//   bench_memory --host zu-server|qt-server|zu-client|qt-client [--seconds 5] [--block 2]
//
// The qt hosts are single-threaded QTcpServer / QTcpSocket hosts that cut and
// decode the same frames. The resident size is also sampled every 100 ms by a
// thread of its own, which keeps sampling while the host's thread sleeps.

#include "BenchHost.h"

#include "ZuSocketClient.h"
#include "ZuSocketServer.h"
#include "wire/ZuFrameReader.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

constexpr int kDeadlineMs = 120000;
constexpr int kBlockAfterMs = 1000;

// What the run learns: frames seen, frames the companion sent, and when to stop.
class Flood : public QObject
{
public:
    Flood(int nBlockMs)
        : m_nBlockMs(nBlockMs)
    {
    }

    void started()
    {
        if (m_bStarted)
            return;
        m_bStarted = true;
        m_dStart = BenchHost::monotonicSeconds();
        // Blocking the thread is the point: nothing of this host runs meanwhile.
        QTimer::singleShot(kBlockAfterMs, this, [this] { QThread::msleep(ulong(m_nBlockMs)); });
    }

    void frame()
    {
        started();
        ++m_nReceived;
        checkDone();
    }

    void companionSent(qint64 nSent)
    {
        m_nSent = nSent;
        checkDone();
    }

    void ended()
    {
        m_bEnded = true;
        checkDone();
    }

    void setCountsFrames(bool bCounts) { m_bCountsFrames = bCounts; }

    QJsonObject result(const QString &strHost, bool bComplete) const
    {
        QJsonObject object;
        object.insert(QStringLiteral("kind"), QStringLiteral("memory"));
        object.insert(QStringLiteral("row"), strHost);
        object.insert(QStringLiteral("peak_kib"), BenchHost::statusField("VmHWM"));
        object.insert(QStringLiteral("end_rss_kib"), BenchHost::statusField("VmRSS"));
        object.insert(QStringLiteral("sent"), m_nSent);
        if (m_bCountsFrames)
            object.insert(QStringLiteral("received"), m_nReceived);
        object.insert(QStringLiteral("seconds"), BenchHost::monotonicSeconds() - m_dStart);
        if (!bComplete)
            object.insert(QStringLiteral("error"),
                          QStringLiteral("flood did not drain by the deadline"));
        return object;
    }

private:
    void checkDone()
    {
        if (m_nSent < 0)
            return;
        if ((m_bCountsFrames && m_nReceived >= m_nSent) || (!m_bCountsFrames && m_bEnded))
            QCoreApplication::quit();
    }

    const int m_nBlockMs;
    bool m_bStarted = false;
    bool m_bEnded = false;
    bool m_bCountsFrames = true;
    double m_dStart = 0;
    qint64 m_nReceived = 0;
    qint64 m_nSent = -1;
};

// VmRSS over time, from construction until stop(): [seconds, KiB] pairs.
class RssSampler
{
public:
    RssSampler()
        : m_dStart(BenchHost::monotonicSeconds())
        , m_thread([this] { run(); })
    {
    }
    ~RssSampler() { stop(); }

    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bStop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    // Call after stop().
    QJsonArray series() const { return m_series; }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_bStop) {
            m_series.append(QJsonArray{BenchHost::monotonicSeconds() - m_dStart,
                                       double(BenchHost::statusField("VmRSS"))});
            m_wake.wait_for(lock, std::chrono::milliseconds(kSampleMs), [this] { return m_bStop; });
        }
    }

    static constexpr int kSampleMs = 100;
    const double m_dStart;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_bStop = false;
    QJsonArray m_series; // sampler thread until stop()
    std::thread m_thread;
};

// Cuts frames out of a socket's bytes with an offset, decoding each to text.
class FrameCutter
{
public:
    // Calls onFrame for every payload; returns the handshake answers seen.
    template <typename OnFrame> int feed(const QByteArray &baData, OnFrame onFrame)
    {
        m_reader.append(baData);
        int nHandshakes = 0;
        while (m_reader.next() == ZuFrameReader::Status::Frame) {
            const QString strPayload =
                    QString::fromUtf8(m_reader.payload(), m_reader.payloadSize());
            m_reader.consume();
            if (strPayload == QLatin1String("SYN-ACK"))
                ++nHandshakes;
            else
                onFrame(strPayload);
        }
        m_reader.compact();
        return nHandshakes;
    }

private:
    ZuFrameReader m_reader;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("host"),
                      QStringLiteral("zu-server, qt-server, zu-client or qt-client."),
                      QStringLiteral("host")});
    parser.addOption({QStringLiteral("seconds"), QStringLiteral("Flood duration."),
                      QStringLiteral("s"), QStringLiteral("5")});
    parser.addOption({QStringLiteral("block"), QStringLiteral("How long the host's thread stalls."),
                      QStringLiteral("s"), QStringLiteral("2")});
    parser.process(app);

    const QString strHost = parser.value(QStringLiteral("host"));
    const bool bServer = strHost.endsWith(QLatin1String("server"));
    const bool bZu = strHost.startsWith(QLatin1String("zu"));
    Flood flood(int(parser.value(QStringLiteral("block")).toDouble() * 1000));
    RssSampler sampler;

    std::unique_ptr<ZuSocketServer> pZuServer;
    std::unique_ptr<QTcpServer> pQtServer;
    std::unique_ptr<ZuSocketClient> pZuClient;
    std::unique_ptr<QTcpSocket> pQtSocket;
    FrameCutter cutter;
    auto readSocket = [&](QTcpSocket *pSocket) {
        const int nHandshakes =
                cutter.feed(pSocket->readAll(), [&](const QString &) { flood.frame(); });
        for (int i = 0; i < nHandshakes; ++i)
            pSocket->write("ACK\n");
    };

    quint16 nPort = 0;
    QStringList listArgs = {QStringLiteral("flood"), QStringLiteral("--seconds"),
                            parser.value(QStringLiteral("seconds"))};
    if (bServer && bZu) {
        pZuServer.reset(new ZuSocketServer);
        QObject::connect(pZuServer.get(), &ZuSocketServer::sgResponse, &flood,
                         [&] { flood.frame(); });
        pZuServer->listen(0);
        nPort = pZuServer->serverPort();
    } else if (bServer) {
        pQtServer.reset(new QTcpServer);
        QObject::connect(pQtServer.get(), &QTcpServer::newConnection, &flood, [&] {
            QTcpSocket *pSocket = pQtServer->nextPendingConnection();
            QObject::connect(pSocket, &QTcpSocket::readyRead, &flood,
                             [&, pSocket] { readSocket(pSocket); });
            pSocket->write("SYN\n");
        });
        pQtServer->listen(QHostAddress(QHostAddress::LocalHost), 0);
        nPort = pQtServer->serverPort();
    } else {
        listArgs << QStringLiteral("--listen");
    }
    if (bServer)
        listArgs << QStringLiteral("--port") << QString::number(nPort);

    QProcess companion;
    const int nStarted = BenchHost::startCompanion(companion, listArgs, !bServer);
    QObject::connect(&companion, &QProcess::readyReadStandardOutput, &flood, [&] {
        while (companion.canReadLine()) {
            const QByteArray baLine = companion.readLine().trimmed();
            if (baLine.startsWith("sent "))
                flood.companionSent(baLine.mid(5).toLongLong());
        }
    });

    if (!bServer && bZu) {
        // Unsolicited frames raise no signal, so the end is the connection's end,
        // which the worker relays after every frame before it.
        flood.setCountsFrames(false);
        pZuClient.reset(new ZuSocketClient);
        QObject::connect(pZuClient.get(), &ZuSocketClient::sgConnected, &flood,
                         [&] { flood.started(); });
        QObject::connect(pZuClient.get(), &ZuSocketClient::sgDisconnected, &flood,
                         [&] { flood.ended(); });
        pZuClient->connectToHost(quint16(nStarted));
    } else if (!bServer) {
        pQtSocket.reset(new QTcpSocket);
        QTcpSocket *pSocket = pQtSocket.get();
        QObject::connect(pSocket, &QTcpSocket::connected, &flood,
                         [pSocket] { pSocket->write("SYN\n"); });
        QObject::connect(pSocket, &QTcpSocket::readyRead, &flood,
                         [&, pSocket] { readSocket(pSocket); });
        pSocket->connectToHost(QHostAddress(QHostAddress::LocalHost), quint16(nStarted));
    }

    bool bTimedOut = nStarted == 0;
    if (!bTimedOut) {
        QTimer::singleShot(kDeadlineMs, [&bTimedOut] {
            bTimedOut = true;
            QCoreApplication::quit();
        });
        QCoreApplication::exec();
    }
    sampler.stop();
    QJsonObject result = flood.result(strHost, !bTimedOut);
    result.insert(QStringLiteral("rss_series"), sampler.series());
    pZuServer.reset();
    pQtServer.reset();
    pZuClient.reset();
    pQtSocket.reset();
    BenchHost::stopCompanion(companion);
    BenchHost::printResult(result);
    return 0;
}
