// SPDX-License-Identifier: MIT
#include "ZuHandshakeCommand.h"

#include "ZuToolSupport.h"

#include "check/ZuCheckStream.h"

#include <ZuBlockingClient.h>
#include <ZuBlockingLocalClient.h>

#include <QtNetwork/QTcpSocket>

#include <memory>

#include <QtCore/QElapsedTimer>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

// Checks that a peer completes the SYN, SYN-ACK, ACK handshake and reports the result as one JSON
// object and an exit code. The work runs over two connections in turn. An untimed probe on a plain
// socket reads the raw answer, so that a wrong one can be quoted, and only if it finds nothing
// wrong does the library's blocking client connect and get timed. The report object is filled in
// along the way and printed once, by whichever path ends the run. A watchdog thread covers the
// timed part and ends the process if that outlasts the timeout.
const QString kCommand = QStringLiteral("handshake");

// The blocking client's inner waits have bounds of their own that may exceed
// --timeout, so a second thread ends the process when the whole run does.
class ZuWatchdog
{
public:
    // The thread works on its own copy of the report, so the main thread can go on adding to its
    // own without a lock. What it prints on expiry is therefore the report as it stood when the
    // watchdog was made, plus the error.
    ZuWatchdog(int nTimeoutMs, QJsonObject report)
        : m_thread([this, nTimeoutMs, report]() mutable {
            std::unique_lock<std::mutex> lock(m_mutex);
            // True means the destructor set the flag in time and there is nothing to do. False
            // means the time ran out with the flag still unset. The predicate also absorbs
            // spurious wakeups.
            if (m_condition.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                                     [this] { return m_bDone; }))
                return;
            const QString strWhere = report.contains(QStringLiteral("socket"))
                    ? report.value(QStringLiteral("socket")).toString()
                    : QStringLiteral("%1:%2")
                              .arg(report.value(QStringLiteral("host")).toString())
                              .arg(report.value(QStringLiteral("port")).toInt());
            const QString strError = QStringLiteral("no handshake with %1 within %2 ms")
                                             .arg(strWhere)
                                             .arg(nTimeoutMs);
            report.insert(QStringLiteral("error"), strError);
            ZuTool::printJson(report);
            ZuTool::fail(kCommand, strError);
            // The main thread is inside a blocking wait that cannot be interrupted.
            std::_Exit(ZuTool::kExitFailure);
        })
    {
    }

    // Calls the watchdog off. The flag is set under the mutex so that the change cannot fall
    // between the thread's test of it and its going to sleep, which would lose the notification.
    // The join is required, since destroying a joinable std::thread terminates the program.
    ~ZuWatchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bDone = true;
        }
        m_condition.notify_one();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_bDone = false;
    // Stays the last member: members are initialised in order of declaration, and the thread uses
    // the mutex, the condition and the flag as soon as it starts.
    std::thread m_thread;
};

// What the peer answers "SYN" with, read on a plain connection of its own
// before the timed one: an empty string when it is the handshake answer, else
// what came instead. The library's own wait would only say "no handshake" once
// its bound ran out.
QString probe(QIODevice &socket, int nTimeoutMs)
{
    if (!ZuStreamSocket::waitForConnected(&socket, nTimeoutMs))
        return QString(); // the timed connection reports this itself
    socket.write("SYN\n");
    QElapsedTimer timer;
    timer.start();
    QByteArray baStream;
    for (;;) {
        const auto listHeaders = ZuCheckStream::headers(baStream);
        if (!listHeaders.isEmpty()) {
            const int nEnd = ZuCheckStream::frameEnd(baStream, listHeaders, 0, false);
            // An incomplete frame is given more time until 64 bytes are in. The expected answer
            // takes only 13: 3 for "FCS", 2 digits, 1 for "#" and 7 for the payload, as the length
            // counts its own header.
            if (nEnd >= 0 || baStream.size() >= 64) {
                const ZuCheckStream::Header &header = listHeaders.first();
                const QByteArray baPayload =
                        baStream.mid(header.nPayloadStart, nEnd - header.nPayloadStart);
                // Sent before the answer is judged, so the peer gets its ACK whatever the verdict.
                // The wait gives the bytes up to 100 ms to leave, because the caller destroys this
                // socket soon after.
                socket.write("ACK\n");
                socket.waitForBytesWritten(100);
                // All three must hold: the frame starts at the very first byte, the payload
                // matches exactly, and the length in the header passes the check.
                if (header.nStart == 0 && baPayload == "SYN-ACK"
                    && !ZuCheckStream::checkLength(baStream.left(nEnd), header).isFail())
                    return QString();
                // Wrong case gets a message of its own, because in a plain preview it is easily
                // taken for the right answer. "syn-ack" is reported as lower case, "Syn-Ack" as
                // mixed.
                if (baPayload.toUpper() == "SYN-ACK" && baPayload != "SYN-ACK")
                    return QStringLiteral("the handshake answer is in %1 (%2): the library "
                                          "completes the handshake only on exactly SYN-ACK")
                            .arg(baPayload == "syn-ack" ? QStringLiteral("lower case")
                                                        : QStringLiteral("mixed case"),
                                 ZuCheckStream::preview(baPayload, 32));
                return QStringLiteral("SYN was answered with %1, not the frame FCS13#SYN-ACK")
                        .arg(ZuCheckStream::preview(baStream.left(qMax(nEnd, 0)), 32));
            }
        } else if (baStream.size() >= 64) {
            return QStringLiteral("SYN was answered with %1, which is not a frame")
                    .arg(ZuCheckStream::preview(baStream, 32));
        }
        // The timeout bounds the whole exchange, not each read, so a peer that trickles bytes
        // cannot stretch it.
        const int nLeft = nTimeoutMs - int(timer.elapsed());
        if (nLeft <= 0 || !ZuStreamSocket::isConnected(&socket))
            break;
        if (socket.waitForReadyRead(nLeft))
            baStream += socket.readAll();
    }
    // Picks up bytes that were still buffered when the loop ended, for instance a short answer
    // sent just before the peer hung up.
    baStream += socket.readAll();
    if (baStream.isEmpty())
        return QString(); // silence: the timed connection reports it
    return QStringLiteral("SYN was answered with %1, not the frame FCS13#SYN-ACK")
            .arg(ZuCheckStream::preview(baStream, 32));
}

double milliseconds(qint64 nNanoseconds)
{
    // Rounds to whole microseconds and gives them as milliseconds: 1234567 ns becomes 1235 us and
    // then 1.235.
    return qRound64(nNanoseconds / 1000.0) / 1000.0;
}

// The local socket's handshake, timed as one: connecting to a local socket takes no time to speak of.
int handshakeLocal(const ZuEndpoint &endpoint, int nTimeoutMs, QJsonObject report)
{
    ZuBlockingLocalClient client;
    QElapsedTimer timer;
    timer.start();
    client.connectToServer(endpoint.strSocket);
    const bool bShaken = client.waitForConnected(nTimeoutMs);
    report.insert(QStringLiteral("handshakeMs"), milliseconds(timer.nsecsElapsed()));
    report.insert(QStringLiteral("handshake"), bShaken);
    if (bShaken) {
        ZuTool::printJson(report);
        client.disconnectFromServer();
        return ZuTool::kExitOk;
    }
    // The state after the failed wait tells the two failures apart. A socket still connected means
    // the peer was reached but the handshake did not complete, otherwise the connection itself is
    // blamed, and the exit codes differ accordingly.
    const bool bConnected = client.state() == QLocalSocket::ConnectedState;
    const QString strError = bConnected
            ? QStringLiteral("no handshake answer from %1").arg(endpoint.text())
            : QStringLiteral("Connection to %1 failed: %2")
                      .arg(endpoint.text(), client.errorString());
    report.insert(QStringLiteral("error"), strError);
    ZuTool::printJson(report);
    ZuTool::fail(kCommand, strError);
    return bConnected ? ZuTool::kExitFailure : ZuTool::kExitUnreachable;
}

} // namespace

int zuHandshakeMain(const QStringList &arguments)
{
    QCommandLineParser parser;
    ZuTool::setUp(
            parser,
            QStringLiteral(
                    "Connects a ZuBlockingClient to H:P, carries out the handshake (SYN, SYN-ACK,\n"
                    "ACK) and prints {\"handshake\":true|false,...} with the time the TCP\n"
                    "connection and the handshake took, in milliseconds. A connection of its\n"
                    "own first asks SYN once, so that a wrong answer is reported at once."));
    const QCommandLineOption host(QStringLiteral("host"),
                                  QStringLiteral("Companion's address (default 127.0.0.1)."),
                                  QStringLiteral("H"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption port = ZuTool::portOption(QStringLiteral("Companion's port."));
    const QCommandLineOption socket = ZuTool::socketOption(
            QStringLiteral("Companion's local socket, instead of --host and --port."));
    const QCommandLineOption timeout = ZuTool::timeoutOption();
    parser.addOptions({host, port, socket, timeout});
    const int nParsed =
            ZuTool::parse(parser, kCommand,
                          QStringLiteral("--host H --port P|--socket NAME [options]"), arguments);
    // Zero or more is an exit code that parsing has already settled; a negative value means carry
    // on.
    if (nParsed >= 0)
        return nParsed;

    ZuEndpoint endpoint;
    int nTimeoutMs = 0;
    QString strError;
    if (!ZuTool::readEndpoint(parser, port, socket, false, endpoint, strError)
        || !ZuTool::readPositive(parser, timeout, nTimeoutMs, strError)) {
        ZuTool::fail(kCommand, strError);
        return ZuTool::kExitUsage;
    }
    const QString strHost = parser.value(host);
    const quint16 nPort = endpoint.nPort;
    // Starts out as false, so each failure path, the watchdog's included, prints a complete report
    // without setting it.
    QJsonObject report{{QStringLiteral("handshake"), false}};
    std::unique_ptr<QIODevice> pProbe;
    if (endpoint.isLocal()) {
        report.insert(QStringLiteral("socket"), endpoint.localPath());
        pProbe.reset(ZuStreamSocket::connectTo(endpoint));
    } else {
        report.insert(QStringLiteral("host"), strHost);
        report.insert(QStringLiteral("port"), nPort);
        auto *pTcp = new QTcpSocket;
        pTcp->connectToHost(strHost, nPort);
        pProbe.reset(pTcp);
    }

    const QString strWrong = probe(*pProbe, nTimeoutMs);
    // Closes the probe's connection before the timed one is opened, so the two never overlap.
    pProbe.reset();
    if (!strWrong.isEmpty()) {
        report.insert(QStringLiteral("error"), strWrong);
        ZuTool::printJson(report);
        return ZuTool::fail(kCommand, strWrong);
    }

    // Started only now, so the probe's time does not count against it. It is declared before the
    // client and so destroyed after it, which keeps the client's own teardown under the time limit
    // as well.
    ZuWatchdog watchdog(nTimeoutMs, report);
    if (endpoint.isLocal())
        return handshakeLocal(endpoint, nTimeoutMs, report);
    ZuBlockingClient client;
    QElapsedTimer timer;
    timer.start();
    client.connectToHost(strHost, nPort);
    // The plain socket wait first, so that the two phases are timed apart;
    // the client's own wait then finds the connection up and does the handshake.
    int nExit = ZuTool::kExitFailure;
    if (!client.QTcpSocket::waitForConnected(nTimeoutMs)) {
        strError = QStringLiteral("Connection to %1:%2 failed: %3")
                           .arg(strHost)
                           .arg(nPort)
                           .arg(client.errorString());
        nExit = ZuTool::kExitUnreachable;
    } else {
        const qint64 nTcp = timer.nsecsElapsed();
        report.insert(QStringLiteral("tcpMs"), milliseconds(nTcp));
        const bool bShaken = client.waitForConnected(nTimeoutMs);
        // The timer runs on from the connect, so the TCP share is taken off: connected at 2 ms and
        // shaken at 5 ms gives 3.
        report.insert(QStringLiteral("handshakeMs"), milliseconds(timer.nsecsElapsed() - nTcp));
        if (bShaken)
            report.insert(QStringLiteral("handshake"), true);
        else
            strError = QStringLiteral("no handshake answer from %1:%2").arg(strHost).arg(nPort);
    }
    if (!strError.isEmpty())
        report.insert(QStringLiteral("error"), strError);
    ZuTool::printJson(report);
    // An empty error text stands for success here; both failure branches above fill it in.
    if (!strError.isEmpty()) {
        ZuTool::fail(kCommand, strError);
        return nExit;
    }
    client.disconnectFromHost();
    return ZuTool::kExitOk;
}
