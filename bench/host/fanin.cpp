// SPDX-License-Identifier: MIT
// Server fan-in: --conns companion connections each stream their share of
// --total 70-byte frames at one host, which checks that every message arrives
// once and in its connection's order. One JSON line on standard output.
//
//   bench_fanin --host zu|qt|qt-handler --conns N [--total M]
//
// zu is a ZuSocketServer; qt a single-threaded QTcpServer host cutting the same
// frames with an offset reader and decoding them to text, as a host would;
// qt-handler the same host calling a handler of its own per message with the
// QString, as a host with a message callback does.
// Time and CPU run from the first message to the last.

#include "BenchHost.h"

#include "ZuSocketServer.h"
#include "wire/ZuFrameReader.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <functional>
#include <memory>

namespace {

constexpr int kDeadlineMs = 300000;

// Every message is "<tag>#<sequence>#filler": the tag names the companion's
// connection, the sequence counts from 1 on it.
class Checker
{
public:
    Checker(qint64 nExpected, int nConns)
        : m_nExpected(nExpected)
        , m_listStreams(std::size_t(nConns) * 2)
    {
    }

    // Returns true when every expected message has arrived.
    bool take(int nClient, const QString &strMessage)
    {
        if (m_nReceived == 0) {
            m_dStart = BenchHost::monotonicSeconds();
            m_dCpuStart = BenchHost::processCpuSeconds();
        }
        ++m_nReceived;
        if (nClient < 0 || nClient >= int(m_listStreams.size())) {
            ++m_nOutOfOrder;
            return false;
        }
        // Read by hand: the check must cost far less than what it measures.
        const QChar *pText = strMessage.constData();
        int nTag = 0;
        qint64 nSeq = 0;
        bool bWellFormed = strMessage.size() == 64;
        for (int i = 0; bWellFormed && i < 4; ++i) {
            const int nChar = pText[i].unicode();
            const int nDigit = nChar <= '9' ? nChar - '0' : nChar - 'a' + 10;
            bWellFormed = nDigit >= 0 && nDigit < 16 && (nChar <= '9' || nChar >= 'a');
            nTag = nTag * 16 + nDigit;
        }
        for (int i = 5; bWellFormed && i < 15; ++i) {
            bWellFormed = pText[i].unicode() >= '0' && pText[i].unicode() <= '9';
            nSeq = nSeq * 10 + (pText[i].unicode() - '0');
        }
        Stream &stream = m_listStreams[std::size_t(nClient)];
        if (stream.nTag < 0) {
            stream.nTag = nTag;
            ++m_nStreams;
        }
        if (!bWellFormed || stream.nTag != nTag || nSeq != stream.nLast + 1)
            ++m_nOutOfOrder;
        stream.nLast = nSeq;
        if (m_nReceived < m_nExpected)
            return false;
        m_dElapsed = BenchHost::monotonicSeconds() - m_dStart;
        m_dCpu = BenchHost::processCpuSeconds() - m_dCpuStart;
        return true;
    }

    QJsonObject result(const QString &strHost, int nConns, bool bComplete) const
    {
        QJsonObject object;
        object.insert(QStringLiteral("kind"), QStringLiteral("fanin"));
        object.insert(QStringLiteral("row"), strHost);
        object.insert(QStringLiteral("conns"), nConns);
        object.insert(QStringLiteral("received"), m_nReceived);
        object.insert(QStringLiteral("expected"), m_nExpected);
        object.insert(QStringLiteral("streams"), m_nStreams);
        object.insert(QStringLiteral("out_of_order"), m_nOutOfOrder);
        const bool bOk = bComplete && m_nOutOfOrder == 0 && m_nStreams == nConns;
        object.insert(QStringLiteral("intact"), bOk);
        if (!bComplete) {
            object.insert(QStringLiteral("error"),
                          QStringLiteral("messages missing at the deadline"));
            return object;
        }
        object.insert(QStringLiteral("seconds"), m_dElapsed);
        object.insert(QStringLiteral("mps"), double(m_nReceived) / m_dElapsed);
        object.insert(QStringLiteral("cpu_ns"), m_dCpu / double(m_nReceived) * 1e9);
        return object;
    }

private:
    struct Stream {
        int nTag = -1;
        qint64 nLast = 0;
    };

    const qint64 m_nExpected;
    qint64 m_nReceived = 0;
    qint64 m_nOutOfOrder = 0;
    double m_dStart = 0;
    double m_dCpuStart = 0;
    double m_dElapsed = 0;
    double m_dCpu = 0;
    // Indexed by client; room for twice the connections, in case indices skip.
    std::vector<Stream> m_listStreams;
    int m_nStreams = 0;
};

// The single-threaded host: every connection read in the one thread.
class QtServerHost : public QObject
{
public:
    using Handler = std::function<void(int, const QString &)>;

    // Without a handler each message goes straight to the checker.
    explicit QtServerHost(Checker &checker, Handler fnHandler = Handler())
        : m_checker(checker)
        , m_fnHandler(std::move(fnHandler))
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] { acceptAll(); });
        m_server.listen(QHostAddress(QHostAddress::LocalHost), 0);
    }

    quint16 port() const { return m_server.serverPort(); }

private:
    struct Client {
        QTcpSocket *pSocket = nullptr;
        ZuFrameReader reader;
        int nIndex = 0;
    };

    void acceptAll()
    {
        while (QTcpSocket *pSocket = m_server.nextPendingConnection()) {
            auto pClient = std::make_shared<Client>();
            pClient->pSocket = pSocket;
            pClient->nIndex = m_nClients++;
            pSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            connect(pSocket, &QTcpSocket::readyRead, this,
                    [this, pClient] { readFrames(*pClient); });
            pSocket->write("SYN\n");
        }
    }

    void readFrames(Client &client)
    {
        ZuFrameReader &reader = client.reader;
        reader.append(client.pSocket->readAll());
        while (reader.next() == ZuFrameReader::Status::Frame) {
            const QString strPayload = QString::fromUtf8(reader.payload(), reader.payloadSize());
            reader.consume();
            if (strPayload == QLatin1String("SYN-ACK")) {
                client.pSocket->write("ACK\n");
                continue;
            }
            if (m_fnHandler)
                m_fnHandler(client.nIndex, strPayload);
            else if (m_checker.take(client.nIndex, strPayload))
                QCoreApplication::quit();
        }
        reader.compact();
    }

    Checker &m_checker;
    const Handler m_fnHandler;
    QTcpServer m_server;
    int m_nClients = 0;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("host"), QStringLiteral("zu, qt or qt-handler."),
                      QStringLiteral("host")});
    parser.addOption({QStringLiteral("conns"), QStringLiteral("Companion connections."),
                      QStringLiteral("n"), QStringLiteral("1")});
    parser.addOption({QStringLiteral("total"), QStringLiteral("Messages in all."),
                      QStringLiteral("n"), QStringLiteral("1000000")});
    parser.process(app);
    BenchHost::raiseDescriptorLimit();

    const QString strHost = parser.value(QStringLiteral("host"));
    const int nConns = qMax(1, parser.value(QStringLiteral("conns")).toInt());
    const qint64 nPerConn =
            qMax<qint64>(1, parser.value(QStringLiteral("total")).toLongLong() / nConns);
    Checker checker(nPerConn * nConns, nConns);

    std::unique_ptr<ZuSocketServer> pZuServer;
    std::unique_ptr<QtServerHost> pQtHost;
    quint16 nPort = 0;
    if (strHost == QLatin1String("zu")) {
        pZuServer.reset(new ZuSocketServer);
        QObject::connect(pZuServer.get(), &ZuSocketServer::sgResponse, pZuServer.get(),
                         [&checker](int nClient, const QString &strData) {
                             if (checker.take(nClient, strData))
                                 QCoreApplication::quit();
                         });
        if (pZuServer->listen(0))
            nPort = pZuServer->serverPort();
    } else if (strHost == QLatin1String("qt-handler")) {
        pQtHost.reset(new QtServerHost(checker, [&checker](int nClient, const QString &strData) {
            if (checker.take(nClient, strData))
                QCoreApplication::quit();
        }));
        nPort = pQtHost->port();
    } else {
        pQtHost.reset(new QtServerHost(checker));
        nPort = pQtHost->port();
    }

    QProcess companion;
    bool bComplete = false;
    if (nPort != 0
        && BenchHost::startCompanion(companion,
                                     {QStringLiteral("stream"), QStringLiteral("--port"),
                                      QString::number(nPort), QStringLiteral("--conns"),
                                      QString::number(nConns), QStringLiteral("--frames"),
                                      QString::number(nPerConn)},
                                     false)) {
        bool bTimedOut = false;
        QTimer::singleShot(kDeadlineMs, [&bTimedOut] {
            bTimedOut = true;
            QCoreApplication::quit();
        });
        QCoreApplication::exec();
        bComplete = !bTimedOut;
    }
    // Closing the connections ends the companion.
    pZuServer.reset();
    pQtHost.reset();
    BenchHost::stopCompanion(companion);
    BenchHost::printResult(checker.result(strHost, nConns, bComplete));
    return 0;
}
