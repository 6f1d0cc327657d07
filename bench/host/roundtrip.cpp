// SPDX-License-Identifier: MIT
// Lock-step round trips against bench_companion: one 32-byte request out, one
// answer of --answer bytes back, the next request only after it. One row per
// run, one JSON line on standard output.
//
//   bench_roundtrip --row raw|raw-unix|qtcp|qlocal|zmq|zmq-ipc|dbus|zu-slot|zu-slot-unix|
//                         zu-thread|zu-reply-thread|zu-future-thread [--answer N] [--seconds S]
//
// The -unix rows, qlocal, zmq-ipc and dbus run over a local socket instead of
// loopback TCP. dbus talks to bench_dbuspeer peer-to-peer, one method call per
// round trip; the others talk to bench_companion.
//
// CPU is this process's (all threads, user+sys) and, separately, the same plus
// the companion's; context switches are this process's.

#include "../companion/BenchWire.h"
#include "BenchHost.h"

#include "ZuReply.h"
#include "ZuSocketClient.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QSemaphore>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QLocalSocket>
#include <QtNetwork/QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>

#ifdef ZU_BENCH_HAVE_ZMQ
#  include <zmq.h>
#endif
#ifdef ZU_BENCH_HAVE_DBUS
#  include <QtDBus/QDBusConnection>
#  include <QtDBus/QDBusMessage>
#  include <QtDBus/QDBusPendingCallWatcher>
#  include <QtDBus/QDBusPendingReply>
#endif

namespace {

// The text alone; the id, the '#' and the newline that requestLine() adds are not counted in it.
constexpr int kRequestTextSize = 32;
// Ids repeat after this many requests: request 511 carries "01ff" and request 512 "0000" again.
// With one request under way at a time, a repeated id cannot be mixed up.
constexpr int kIdCount = 512;

QByteArray requestText()
{
    return QByteArray(kRequestTextSize, 'q');
}

// Builds id, '#', text and newline: 4 + 1 + 32 + 1 = 38 bytes. Request 600 gets the id 600 - 512 =
// 88, written "0058". The id has four hex digits for every request, which the callers rely on when
// they compare the first four bytes of an answer with it.
QByteArray requestLine(int nId)
{
    char id[8];
    std::snprintf(id, sizeof id, "%04x#", nId % kIdCount);
    return QByteArray(id) + requestText() + '\n';
}

// Collects the samples of one row: the first nWarmup round trips are not
// counted, then round trips are timed until the duration has passed.
class Recorder
{
public:
    Recorder(int nWarmup, double dSeconds, qint64 nCompanionPid)
        : m_nWarmup(nWarmup)
        , m_dSeconds(dSeconds)
        , m_nCompanionPid(nCompanionPid)
    {
        // Room for 1,048,576 samples of 8 bytes, 8 MiB, taken before the row starts. record() ends
        // the row at that number, so the vector never grows, and copies nothing, between two timed
        // round trips.
        m_listSamples.reserve(1 << 20);
    }

    // Returns false once the row is complete.
    bool record(qint64 nNanoseconds)
    {
        // With a warm-up of 500, the 500th call takes the counter to 0 and reads the baselines in
        // begin(), and the 501st round trip is the first sample.
        if (m_nWarmup > 0) {
            if (--m_nWarmup == 0)
                begin();
            return true;
        }
        m_listSamples.push_back(nNanoseconds);
        // The clock is read only when the number of samples is a multiple of 64, which keeps its
        // cost out of most round trips. A row that ends by time therefore has a count such as 64
        // or 12800, and runs slightly over the wanted duration.
        if ((m_listSamples.size() & 63) == 0
            && BenchHost::monotonicSeconds() - m_dStart >= m_dSeconds)
            return finish();
        // Ends the row at the reserved size even if the duration has not passed.
        return m_listSamples.size() < (1u << 20) || finish();
    }

    // Keeps the first reason, since a failure often brings others after it, such as a disconnect.
    // It also ends the row. Called after finish(), it would still turn a good row into an error,
    // because result() looks at the text first.
    void fail(const QString &strWhy)
    {
        if (m_strError.isEmpty())
            m_strError = strWhy;
        m_bDone = true;
    }

    bool isDone() const { return m_bDone; }

    // Turns the totals into figures per round trip: 0.5 s of CPU over 20000 samples gives a cpu_us
    // of 25. Samples are nanoseconds, hence the division by 1000 for the quantiles. To be called
    // once the row is complete, as the totals are not differences before that.
    QJsonObject result(const QString &strRow, int nAnswer) const
    {
        QJsonObject object;
        object.insert(QStringLiteral("kind"), QStringLiteral("roundtrip"));
        object.insert(QStringLiteral("row"), strRow);
        object.insert(QStringLiteral("answer"), nAnswer);
        // A row that failed or has no samples reports only its error; this also keeps the
        // divisions below from a count of 0.
        if (!m_strError.isEmpty() || m_listSamples.empty()) {
            object.insert(QStringLiteral("error"),
                          m_strError.isEmpty() ? QStringLiteral("no samples") : m_strError);
            return object;
        }
        const double dCount = double(m_listSamples.size());
        object.insert(QStringLiteral("count"), qint64(m_listSamples.size()));
        object.insert(QStringLiteral("seconds"), m_dElapsed);
        object.insert(QStringLiteral("rtps"), dCount / m_dElapsed);
        object.insert(QStringLiteral("median_us"), BenchHost::quantile(m_listSamples, 0.5) / 1000);
        object.insert(QStringLiteral("p99_us"), BenchHost::quantile(m_listSamples, 0.99) / 1000);
        object.insert(QStringLiteral("quantiles_us"), BenchHost::quantiles(m_listSamples, 1e-3));
        object.insert(QStringLiteral("cpu_us"), m_dCpu / dCount * 1e6);
        object.insert(QStringLiteral("cpu_pair_us"), (m_dCpu + m_dCompanionCpu) / dCount * 1e6);
        object.insert(QStringLiteral("ctxsw"), double(m_nSwitches) / dCount);
        return object;
    }

private:
    // Stores the readings at the start in the same fields that finish() later overwrites with the
    // differences, so between the two calls they hold absolute values.
    void begin()
    {
        m_dStart = BenchHost::monotonicSeconds();
        m_dCpu = BenchHost::processCpuSeconds();
        m_dCompanionCpu = BenchHost::otherCpuSeconds(m_nCompanionPid);
        m_nSwitches = BenchHost::processContextSwitches();
    }

    // Returns false so that record() can hand it straight on as "complete".
    bool finish()
    {
        m_dElapsed = BenchHost::monotonicSeconds() - m_dStart;
        m_dCpu = BenchHost::processCpuSeconds() - m_dCpu;
        m_dCompanionCpu = BenchHost::otherCpuSeconds(m_nCompanionPid) - m_dCompanionCpu;
        m_nSwitches = BenchHost::processContextSwitches() - m_nSwitches;
        m_bDone = true;
        return false;
    }

    int m_nWarmup;
    const double m_dSeconds;
    const qint64 m_nCompanionPid;
    double m_dStart = 0;
    double m_dElapsed = 0;
    double m_dCpu = 0;
    double m_dCompanionCpu = 0;
    qint64 m_nSwitches = 0;
    bool m_bDone = false;
    QString m_strError;
    std::vector<qint64> m_listSamples;
};

// ---- raw POSIX TCP, blocking, TCP_NODELAY

bool sendAll(int nFd, const char *pData, std::size_t nSize)
{
    while (nSize > 0) {
        // send() may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL
        // makes a connection closed by the companion an error return here; without it SIGPIPE
        // would end the process and no result line would be printed.
        const ssize_t nSent = send(nFd, pData, nSize, MSG_NOSIGNAL);
        if (nSent <= 0)
            return false;
        pData += nSent;
        nSize -= std::size_t(nSent);
    }
    return true;
}

// Reads until one whole frame is at the head of strBuffer; returns its length.
long readFrame(int nFd, std::string &strBuffer)
{
    char chunk[64 * 1024];
    for (;;) {
        // Negative means the bytes are no frame, and 0 that the header is not complete yet. A
        // positive length may still exceed what has arrived, hence the second test on the buffer's
        // size.
        const long nLength = BenchWire::frameLength(strBuffer.data(), strBuffer.size());
        if (nLength < 0)
            return -1;
        if (nLength > 0 && strBuffer.size() >= std::size_t(nLength))
            return nLength;
        // A return of 0 is the companion closing the connection; it ends the wait just as an error
        // does. Bytes that arrive beyond the frame stay in strBuffer, and the caller erases the
        // frame it has used.
        const ssize_t nRead = recv(nFd, chunk, sizeof chunk, 0);
        if (nRead <= 0)
            return -1;
        strBuffer.append(chunk, std::size_t(nRead));
    }
}

// A blocking connection to the companion: loopback TCP with TCP_NODELAY, or
// the local socket strPath when it is not empty; -1 on failure.
int connectRaw(int nPort, const QByteArray &baPath)
{
    if (!baPath.isEmpty()) {
        const int nFd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address is zeroed and at most one byte less than the array is copied, so the path
        // stays terminated.
        std::memcpy(addr.sun_path, baPath.constData(),
                    std::min(std::size_t(baPath.size()), sizeof addr.sun_path - 1));
        if (::connect(nFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close(nFd);
            return -1;
        }
        return nFd;
    }
    const int nFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(nPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(nFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(nFd);
        return -1;
    }
    // Turns off Nagle's algorithm, so that a small request leaves at once instead of waiting for
    // an acknowledgement. The local socket above has no such option to set.
    const int nOne = 1;
    setsockopt(nFd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
    return nFd;
}

// Does the handshake, then sends and reads in one thread with blocking calls, so there is no event
// loop in the figures. The answer stays raw bytes: it is checked but never decoded to a QString,
// which the Qt rows do within their time.
void runRaw(int nPort, const QByteArray &baPath, int nAnswer, Recorder &recorder)
{
    const int nFd = connectRaw(nPort, baPath);
    if (nFd < 0)
        return recorder.fail(QStringLiteral("connect failed"));

    std::string strBuffer;
    sendAll(nFd, "SYN\n", 4);
    long nLength = readFrame(nFd, strBuffer);
    // 13 is the length of the whole frame "FCS13#SYN-ACK". Only the length is checked here, not
    // the text.
    if (nLength != 13)
        return recorder.fail(QStringLiteral("no handshake answer"));
    strBuffer.erase(0, std::size_t(nLength));
    sendAll(nFd, "ACK\n", 4);

    const long nExpected =
            long(BenchWire::frame(BenchWire::answerPayload("0000", std::size_t(nAnswer))).size());
    for (int nId = 0; !recorder.isDone(); ++nId) {
        const QByteArray baLine = requestLine(nId);
        // The line is built before the clock starts and the answer is checked after it stops, so
        // neither is timed.
        const qint64 nStart = BenchHost::monotonicNanoseconds();
        if (!sendAll(nFd, baLine.constData(), std::size_t(baLine.size())))
            return recorder.fail(QStringLiteral("send failed"));
        nLength = readFrame(nFd, strBuffer);
        const qint64 nEnd = BenchHost::monotonicNanoseconds();
        // The first '#' ends the frame's header and the answer's id follows it. If none is found,
        // npos + 1 wraps to 0; the length test comes first and rejects such a buffer before the
        // ids are compared.
        const std::size_t nIdAt = strBuffer.find('#') + 1;
        if (nLength != nExpected || strBuffer.compare(nIdAt, 4, baLine.constData(), 4) != 0)
            return recorder.fail(QStringLiteral("wrong answer"));
        strBuffer.erase(0, std::size_t(nLength));
        // The result can be ignored because the loop asks isDone() before the next request.
        recorder.record(nEnd - nStart);
    }
    close(nFd);
}

// ---- ZeroMQ REQ, over tcp:// or, given a path, ipc://

void runZmq(int nPort, const QByteArray &baPath, int nAnswer, Recorder &recorder)
{
#ifdef ZU_BENCH_HAVE_ZMQ
    void *pContext = zmq_ctx_new();
    // A REQ socket insists on send and receive in turn, which is the lock step wanted here. It
    // needs no SYN exchange of this program's own.
    void *pSocket = zmq_socket(pContext, ZMQ_REQ);
    const QByteArray baEndpoint =
            baPath.isEmpty() ? "tcp://127.0.0.1:" + QByteArray::number(nPort) : "ipc://" + baPath;
    if (zmq_connect(pSocket, baEndpoint.constData()) != 0)
        return recorder.fail(QStringLiteral("zmq_connect failed"));
    const int nExpected =
            int(BenchWire::frame(BenchWire::answerPayload("0000", std::size_t(nAnswer))).size());
    // zmq_recv reports the full size of a message even when it cuts it to the buffer, so an answer
    // that is too long fails the size test. The vector starts zeroed, so the search for '#' may
    // run over all of it.
    std::vector<char> buffer(std::size_t(nExpected) + 64);
    for (int nId = 0; !recorder.isDone(); ++nId) {
        QByteArray baLine = requestLine(nId);
        // Drops the newline: a ZeroMQ message has its own bounds and needs no end mark.
        baLine.chop(1);
        const qint64 nStart = BenchHost::monotonicNanoseconds();
        zmq_send(pSocket, baLine.constData(), std::size_t(baLine.size()), 0);
        const int nRead = zmq_recv(pSocket, buffer.data(), buffer.size(), 0);
        const qint64 nEnd = BenchHost::monotonicNanoseconds();
        const char *pHash =
                static_cast<const char *>(std::memchr(buffer.data(), '#', buffer.size()));
        if (nRead != nExpected || !pHash || std::memcmp(pHash + 1, baLine.constData(), 4) != 0)
            return recorder.fail(QStringLiteral("wrong answer"));
        recorder.record(nEnd - nStart);
    }
    int nZero = 0;
    // With no linger time, zmq_ctx_term does not wait for messages that were never delivered.
    zmq_setsockopt(pSocket, ZMQ_LINGER, &nZero, sizeof nZero);
    zmq_close(pSocket);
    zmq_ctx_term(pContext);
#else
    // main() reports this case before it starts a companion; the branch keeps the function defined
    // in such a build.
    Q_UNUSED(nPort)
    Q_UNUSED(baPath)
    Q_UNUSED(nAnswer)
    recorder.fail(QStringLiteral("built without ZeroMQ"));
#endif
}

// ---- a bare single-threaded host with an offset reader, as a Qt user would
// write it by hand: a QTcpSocket on loopback or a QLocalSocket

template <typename Socket> class QtHost : public QObject
{
public:
    // Only starts the connection. Everything after it comes from signals, so the caller must run
    // the event loop, and the recorder must outlive this object, which keeps a reference to it.
    QtHost(int nPort, const QString &strPath, int nAnswer, Recorder &recorder)
        : m_recorder(recorder)
        , m_nExpected(int(
                  BenchWire::frame(BenchWire::answerPayload("0000", std::size_t(nAnswer))).size()))
    {
        connect(&m_socket, &Socket::connected, this, [this] {
            // Chosen at compile time because QLocalSocket has no setSocketOption; an ordinary if
            // would not build for it. The option is set once connected, when there is an open
            // socket to apply it to.
            if constexpr (std::is_same_v<Socket, QTcpSocket>)
                m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
            m_socket.write("SYN\n");
        });
        connect(&m_socket, &Socket::readyRead, this, [this] { readFrames(); });
        connect(&m_socket, &Socket::disconnected, this,
                [this] { stop(QStringLiteral("disconnected")); });
        // Also a compile-time choice, as the two socket classes connect through different
        // functions.
        if constexpr (std::is_same_v<Socket, QTcpSocket>)
            m_socket.connectToHost(QHostAddress(QHostAddress::LocalHost), quint16(nPort));
        else
            m_socket.connectToServer(strPath);
    }

private:
    void sendNext()
    {
        // The line is kept in a member because readFrames() compares its id with the answer's. It
        // is built before the clock starts.
        m_baLine = requestLine(m_nId++);
        m_nStart = BenchHost::monotonicNanoseconds();
        m_socket.write(m_baLine);
    }

    // Handles every whole frame that has arrived, moving nHead over the buffer, and removes the
    // used bytes once at the end. A frame that is still incomplete stays at the front for the next
    // readyRead.
    void readFrames()
    {
        m_baBuffer.append(m_socket.readAll());
        int nHead = 0;
        for (;;) {
            const long nLength = BenchWire::frameLength(m_baBuffer.constData() + nHead,
                                                        std::size_t(m_baBuffer.size() - nHead));
            if (nLength < 0)
                return stop(QStringLiteral("unreadable frame"));
            if (nLength == 0 || m_baBuffer.size() - nHead < nLength)
                break;
            const char *pFrame = m_baBuffer.constData() + nHead;
            // A frame of known length contains the '#' that ends its header, so the payload starts
            // one byte after it and runs to the end of the frame.
            const char *pPayload =
                    static_cast<const char *>(std::memchr(pFrame, '#', std::size_t(nLength))) + 1;
            const QString strPayload =
                    QString::fromUtf8(pPayload, int(pFrame + nLength - pPayload));
            nHead += int(nLength);
            // The handshake answer is not a sample: it is acknowledged, and the first request goes
            // out behind it.
            if (strPayload == QLatin1String("SYN-ACK")) {
                m_socket.write("ACK\n");
                sendNext();
                continue;
            }
            // Read after the payload was decoded, so the decoding counts in this row's time.
            const qint64 nEnd = BenchHost::monotonicNanoseconds();
            if (nLength != m_nExpected || strPayload.left(4) != QLatin1String(m_baLine.left(4)))
                return stop(QStringLiteral("wrong answer"));
            // false means that the row is complete; the empty text makes stop() end the loop
            // without a failure.
            if (!m_recorder.record(nEnd - m_nStart))
                return stop(QString());
            sendNext();
        }
        m_baBuffer.remove(0, nHead);
    }

    void stop(const QString &strWhy)
    {
        // A disconnect that arrives after the row was completed must not turn it into an error.
        if (!strWhy.isEmpty() && !m_recorder.isDone())
            m_recorder.fail(strWhy);
        QCoreApplication::quit();
    }

    Recorder &m_recorder;
    const int m_nExpected;
    Socket m_socket;
    QByteArray m_baBuffer;
    QByteArray m_baLine;
    int m_nId = 0;
    qint64 m_nStart = 0;
};

// ---- QtDBus peer-to-peer: one asynchronous method call per round trip, the
// next one from the watcher's slot in the owner thread

void runDBus(const QString &strPath, int nAnswer, Recorder &recorder)
{
#ifdef ZU_BENCH_HAVE_DBUS
    const QString strName = QStringLiteral("bench");
    QDBusConnection connection =
            QDBusConnection::connectToPeer(QStringLiteral("unix:path=") + strPath, strName);
    if (!connection.isConnected())
        return recorder.fail(QStringLiteral("connectToPeer failed: ")
                             + connection.lastError().message());
    // The size of the payload alone, without a frame header, since D-Bus carries the string in a
    // message of its own.
    const int nExpected = int(BenchWire::answerPayload("0000", std::size_t(nAnswer)).size());
    int nId = 0;
    // A std::function because the watcher's slot below calls it again by name. The slot holds it,
    // the counter and the connection by reference, so they must live until exec() has returned.
    std::function<void()> sendNext = [&] {
        const QByteArray baLine = requestLine(nId++).chopped(1);
        // The service name is empty because there is no bus between the two processes to look a
        // name up.
        QDBusMessage call = QDBusMessage::createMethodCall(QString(), QStringLiteral("/bench"),
                                                           QStringLiteral("bench.Peer"),
                                                           QStringLiteral("Request"));
        call << QString::fromLatin1(baLine);
        // The message is already built here, so the time covers the call, the answer and its
        // delivery through the event loop.
        const qint64 nStart = BenchHost::monotonicNanoseconds();
        auto *pWatcher = new QDBusPendingCallWatcher(connection.asyncCall(call));
        // The slot runs after sendNext has returned, so the line and the start time are captured
        // by value. The watcher is its own context object, so the connection goes with it.
        QObject::connect(pWatcher, &QDBusPendingCallWatcher::finished, pWatcher,
                         [&, baLine, nStart](QDBusPendingCallWatcher *pDone) {
                             const qint64 nEnd = BenchHost::monotonicNanoseconds();
                             // Deferred, because the watcher is still emitting its signal; it
                             // stays valid for the reply read from it below.
                             pDone->deleteLater();
                             const QDBusPendingReply<QString> reply = *pDone;
                             if (reply.isError() || reply.value().size() != nExpected
                                 || reply.value().left(4) != QLatin1String(baLine.left(4))) {
                                 recorder.fail(QStringLiteral("wrong answer"));
                                 return QCoreApplication::quit();
                             }
                             if (!recorder.record(nEnd - nStart))
                                 return QCoreApplication::quit();
                             sendNext();
                         });
    };
    sendNext();
    QCoreApplication::exec();
    QDBusConnection::disconnectFromPeer(strName);
#else
    Q_UNUSED(strPath)
    Q_UNUSED(nAnswer)
    recorder.fail(QStringLiteral("built without QtDBus"));
#endif
}

// ---- ZuSocketClient, next request from the sgResponse slot

bool isExpectedAnswer(const QVariant &json, int nAnswer)
{
    // Compares type and length only, not the text or an id. An invalid variant, which stands for a
    // failed round trip, fails the type test. The length is that of the decoded text, so nAnswer
    // is used without any header or id.
    return json.userType() == QMetaType::QString && json.toString().size() == nAnswer;
}

// Everything runs in the thread that owns the client: sgConnected sends the first request, and
// each sgResponse records a sample and sends the next. The locals are captured by reference, which
// holds because exec() blocks here until the row is over.
void runZuSlot(int nPort, const QString &strPath, int nAnswer, Recorder &recorder)
{
    ZuSocketClient client;
    const QString strText = QString::fromLatin1(requestText());
    qint64 nStart = 0;
    short nPending = -1;
    auto sendNext = [&] {
        // Read before request(), so the work the client does within that call is timed.
        nStart = BenchHost::monotonicNanoseconds();
        nPending = client.request(strText);
        // A negative number is a refused request. No answer would come for it, so the row ends
        // here instead of waiting in the event loop.
        if (nPending < 0) {
            recorder.fail(QStringLiteral("request refused"));
            QCoreApplication::quit();
        }
    };
    QObject::connect(&client, &ZuSocketClient::sgConnected, &client, sendNext);
    QObject::connect(&client, &ZuSocketClient::sgDisconnected, &client, [&] {
        recorder.fail(QStringLiteral("disconnected"));
        QCoreApplication::quit();
    });
    QObject::connect(&client, &ZuSocketClient::sgResponse, &client,
                     [&](short nRequest, const QVariant &json) {
                         const qint64 nEnd = BenchHost::monotonicNanoseconds();
                         // The answer must belong to the one request under way, by its number,
                         // before its type and length are looked at.
                         if (nRequest != nPending || !isExpectedAnswer(json, nAnswer)) {
                             recorder.fail(QStringLiteral("wrong answer"));
                             return QCoreApplication::quit();
                         }
                         if (!recorder.record(nEnd - nStart))
                             return QCoreApplication::quit();
                         sendNext();
                     });
    if (strPath.isEmpty())
        client.connectToHost(quint16(nPort));
    else
        client.connectToServer(strPath);
    QCoreApplication::exec();
}

// ---- ZuSocketClient driven from a second host thread

// Drives lock-step round trips from a second thread once the client is
// connected; fnRoundTrip makes one request and returns its answer, or an
// invalid variant when it failed.
void runFromSecondThread(ZuSocketClient &client, int nPort, int nAnswer, Recorder &recorder,
                         const std::function<QVariant(const QString &)> &fnRoundTrip)
{
    // The driver waits on this until the connection stands or has ended; it must not send a
    // request before sgConnected.
    QSemaphore semConnected;
    std::atomic<bool> bStop{false};
    QObject::connect(&client, &ZuSocketClient::sgConnected, &client,
                     [&] { semConnected.release(); });
    // Also releases the semaphore, or a driver still waiting for the connection would never wake
    // and join() would hang. Such a run ends without a sample and is reported as "no samples". The
    // recorder has no lock, so this slot sets only the atomic flag and leaves fail() to the
    // driver.
    QObject::connect(&client, &ZuSocketClient::sgDisconnected, &client, [&] {
        bStop = true;
        semConnected.release();
    });

    const QString strText = QString::fromLatin1(requestText());
    std::thread driver([&] {
        semConnected.acquire();
        while (!bStop && !recorder.isDone()) {
            const qint64 nStart = BenchHost::monotonicNanoseconds();
            const QVariant value = fnRoundTrip(strText);
            const qint64 nEnd = BenchHost::monotonicNanoseconds();
            // The flag is tested first, so that a round trip cut short by a lost connection is
            // reported as disconnected and not as a wrong answer.
            if (bStop || !isExpectedAnswer(value, nAnswer)) {
                recorder.fail(bStop ? QStringLiteral("disconnected")
                                    : QStringLiteral("wrong answer or refused"));
                break;
            }
            recorder.record(nEnd - nStart);
        }
        // Queued because the loop to end belongs to the main thread. The call waits in that
        // thread's event queue, so it takes effect even if the driver is done before exec()
        // starts.
        QMetaObject::invokeMethod(QCoreApplication::instance(), "quit", Qt::QueuedConnection);
    });
    client.connectToHost(quint16(nPort));
    QCoreApplication::exec();
    // The driver uses locals of this function and of its caller by reference, so it must have
    // ended before they go. Destroying a std::thread that was not joined would also terminate the
    // process.
    driver.join();
}

// request, and sgResponse in the owner thread hands the answer over.
void runZuThread(int nPort, int nAnswer, Recorder &recorder)
{
    ZuSocketClient client;
    QSemaphore semAnswer;
    short nAnswered = -1;
    QVariant answer; // both written before the release, read after the acquire
    // Wakes a driver that waits for an answer which will no longer come.
    QObject::connect(&client, &ZuSocketClient::sgDisconnected, &client,
                     [&] { semAnswer.release(); });
    QObject::connect(&client, &ZuSocketClient::sgResponse, &client,
                     [&](short nRequest, const QVariant &json) {
                         nAnswered = nRequest;
                         answer = json;
                         semAnswer.release();
                     });
    runFromSecondThread(client, nPort, nAnswer, recorder, [&](const QString &strText) {
        const short nRequest = client.request(strText);
        // A refused request gets no answer, so waiting on the semaphore would block; the invalid
        // variant makes the caller end the row.
        if (nRequest < 0)
            return QVariant();
        semAnswer.acquire();
        return nAnswered == nRequest ? answer : QVariant();
    });
}

// ---- ZuSocketClient replies and futures made in a second host thread;
// nothing is connected to sgResponse, as in a host that uses handles only.

// A ZuReply in the driver thread, whose event loop waits for its sgFinished.
QVariant replyRoundTrip(ZuSocketClient &client, const QString &strText)
{
    // Made anew for each round trip, so its cost is part of the time measured.
    QEventLoop loop;
    ZuReply *pReply = client.send(strText);
    QObject::connect(pReply, &ZuReply::sgFinished, &loop, &QEventLoop::quit);
    // The signal is connected first and the state tested after it. For a reply that is already
    // finished, exec() would wait for a signal that has gone by.
    if (!pReply->isFinished())
        loop.exec();
    // The value is copied out before the reply is deleted. The deletion comes after exec() has
    // returned, so it does not happen within the reply's own signal.
    const QVariant value = pReply->isFailed() ? QVariant() : pReply->value();
    delete pReply;
    return value;
}

// A future the driver thread blocks on.
QVariant futureRoundTrip(ZuSocketClient &client, const QString &strText)
{
    QFuture<QVariant> future = client.sendFuture(strText);
    // Blocks the driver without an event loop; the main thread meanwhile runs the client's loop in
    // runFromSecondThread().
    future.waitForFinished();
    try {
        // result() throws again what the future holds as an exception, so a failed request arrives
        // here as a QException and becomes an invalid variant.
        return future.result();
    } catch (const QException &) {
        return QVariant();
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("row"),
                      QStringLiteral("raw, raw-unix, qtcp, qlocal, zmq, zmq-ipc, dbus, zu-slot, "
                                     "zu-slot-unix, zu-thread, zu-reply-thread or "
                                     "zu-future-thread."),
                      QStringLiteral("row")});
    parser.addOption({QStringLiteral("answer"), QStringLiteral("Answer text size in bytes."),
                      QStringLiteral("bytes"), QStringLiteral("32")});
    parser.addOption({QStringLiteral("seconds"), QStringLiteral("Measured duration."),
                      QStringLiteral("s"), QStringLiteral("1")});
    parser.addOption({QStringLiteral("warmup"), QStringLiteral("Round trips before measuring."),
                      QStringLiteral("n"), QStringLiteral("500")});
    parser.process(app);

    const QString strRow = parser.value(QStringLiteral("row"));
    const int nAnswer = parser.value(QStringLiteral("answer")).toInt();
    const bool bZmq = strRow == QLatin1String("zmq") || strRow == QLatin1String("zmq-ipc");
    const bool bDBus = strRow == QLatin1String("dbus");

    QString strMissing;
#ifndef ZU_BENCH_HAVE_ZMQ
    if (bZmq)
        strMissing = QStringLiteral("built without ZeroMQ");
#endif
#ifndef ZU_BENCH_HAVE_DBUS
    if (bDBus)
        strMissing = QStringLiteral("built without QtDBus");
#endif
    if (!strMissing.isEmpty()) {
        // Serves only to carry the reason into the usual JSON line, without a companion being
        // started. The exit code stays 0, so the reader of the line has to look for its error
        // field.
        Recorder unavailable(0, 0, 0);
        unavailable.fail(strMissing);
        BenchHost::printResult(unavailable.result(strRow, nAnswer));
        return 0;
    }
    // The local socket lives in a folder of this run's own, which goes with it.
    const bool bUnix = strRow.endsWith(QLatin1String("-unix")) || strRow == QLatin1String("qlocal")
            || strRow == QLatin1String("zmq-ipc") || bDBus;
    // Must live to the end of main(), as its destructor removes the folder with the socket in it.
    // It is made for every row, but only the local-socket rows use its path.
    QTemporaryDir socketDir;
    const QString strPath = bUnix ? socketDir.path() + QStringLiteral("/bench") : QString();
    QStringList listArgs = {QStringLiteral("--answer"), QString::number(nAnswer)};
    // bench_companion takes its mode as the first argument, so it goes in front of --answer; the
    // D-Bus peer is given none.
    if (!bDBus)
        listArgs.prepend(bZmq ? QStringLiteral("rep") : QStringLiteral("serve"));
    if (bUnix)
        listArgs << QStringLiteral("--unix") << strPath;
    QProcess companion;
    // Every row needs a positive number from this, including the local-socket rows, which then
    // connect by strPath and do not use it as a port.
    const int nPort = BenchHost::startCompanion(companion, listArgs, true,
                                                bDBus ? QStringLiteral("bench_dbuspeer")
                                                      : QStringLiteral("bench_companion"));
    // Made after the companion because it needs the process id to read that process's CPU time.
    Recorder recorder(parser.value(QStringLiteral("warmup")).toInt(),
                      parser.value(QStringLiteral("seconds")).toDouble(), companion.processId());
    if (nPort <= 0) {
        recorder.fail(QStringLiteral("companion did not start"));
    } else if (strRow == QLatin1String("raw") || strRow == QLatin1String("raw-unix")) {
        // The path is empty for "raw", which makes connectRaw() choose TCP; with "raw-unix" the
        // same code runs over the local socket. The ZeroMQ rows choose their endpoint the same
        // way.
        runRaw(nPort, QFile::encodeName(strPath), nAnswer, recorder);
    } else if (bZmq) {
        runZmq(nPort, QFile::encodeName(strPath), nAnswer, recorder);
    } else if (bDBus) {
        runDBus(strPath, nAnswer, recorder);
    } else if (strRow == QLatin1String("qtcp")) {
        // The constructor has already begun to connect, but nothing is sent or read until exec()
        // runs. The host is destroyed at the end of this branch, before the companion is stopped.
        QtHost<QTcpSocket> host(nPort, QString(), nAnswer, recorder);
        QCoreApplication::exec();
    } else if (strRow == QLatin1String("qlocal")) {
        QtHost<QLocalSocket> host(nPort, strPath, nAnswer, recorder);
        QCoreApplication::exec();
    } else if (strRow == QLatin1String("zu-slot") || strRow == QLatin1String("zu-slot-unix")) {
        runZuSlot(nPort, strPath, nAnswer, recorder);
    } else if (strRow == QLatin1String("zu-thread")) {
        runZuThread(nPort, nAnswer, recorder);
    } else if (strRow == QLatin1String("zu-reply-thread")) {
        // Created in the main thread, whose event loop serves it while the driver thread makes the
        // requests. It outlives the driver, which is joined before the call returns.
        ZuSocketClient client;
        runFromSecondThread(client, nPort, nAnswer, recorder, [&client](const QString &strText) {
            return replyRoundTrip(client, strText);
        });
    } else if (strRow == QLatin1String("zu-future-thread")) {
        ZuSocketClient client;
        runFromSecondThread(client, nPort, nAnswer, recorder, [&client](const QString &strText) {
            return futureRoundTrip(client, strText);
        });
    } else {
        recorder.fail(QStringLiteral("unknown row"));
    }
    // Comes after the row, since finish() reads the companion's CPU time while that process still
    // runs. The clients are gone by now, so the lost connection cannot mark a good row as failed.
    BenchHost::stopCompanion(companion);
    BenchHost::printResult(recorder.result(strRow, nAnswer));
    return 0;
}
