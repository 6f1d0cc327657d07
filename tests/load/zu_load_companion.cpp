// SPDX-License-Identifier: MIT
// A companion in a process of its own, so that the host under test counts only
// its own descriptors, threads and memory. It plays the companion's side of
// the protocol with blocking sockets and prints one JSON object per line.
//
//   stream --port P --connections N --messages M
//       opens N connections at once, answers each "SYN", streams M frames
//       "<connection>:<k>" on each once "ACK" came, then waits for one line
//       per connection and prints {"connection":c,"line":"..."} for each.
//   cycle --port P --count N
//       N times in a row: connect, handshake, one frame "cycle:<i>", leave.
//   burst --port P --count N
//       N times in a row: connect and close at once, without a byte either way;
//       prints {"burst":N,"failed":f}, f being the connects that failed.
//   hold --port P
//       reads commands on standard input: "open N" opens N more connections
//       and prints {"opened":N,"served":s,"closed":c,"pending":p} once each
//       one either got "SYN" or was closed by the host (p is what neither
//       did within 30 s); "close" closes them all;
//       "quit" ends.
//   send --port P --prefix TEXT --bytes N [--fill C]
//       connects, handshakes, prints {"connected":true}, waits for a line on
//       standard input, writes TEXT then N bytes of C (default "A"), prints
//       {"sent":N} and waits for standard input to close; it never reads.
//   serve
//       listens on a free port, prints {"port":P}, answers "SYN" and each
//       request line "IIII#text" with "IIII#raw:text", until standard input closes.
//       With --socket PATH it listens there instead and prints {"socket":"PATH"}.
//
// --socket PATH in place of --port P connects to the host's local socket.

#include "ZuTestFrame.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSocketNotifier>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kWaitMs = 60000;

// The host's local socket when --socket was given; every mode then connects there.
QString g_strSocket;

void print(const QJsonObject &object)
{
    std::fputs(QJsonDocument(object).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int fail(const QString &strWhy)
{
    std::fprintf(stderr, "zu_load_companion: %s\n", qPrintable(strWhy));
    return 1;
}

// One blocking connection with a line buffer, on TCP or on the local socket.
class Link
{
public:
    bool open(quint16 nPort)
    {
        if (!g_strSocket.isEmpty()) {
            m_pDevice = &m_local;
            m_local.connectToServer(g_strSocket);
            return m_local.waitForConnected(kWaitMs);
        }
        m_socket.connectToHost(QHostAddress(QHostAddress::LocalHost), nPort);
        return m_socket.waitForConnected(kWaitMs);
    }

    bool isConnected() const
    {
        return m_pDevice == &m_local ? m_local.state() == QLocalSocket::ConnectedState
                                     : m_socket.state() == QAbstractSocket::ConnectedState;
    }

    // The next line without "\n"; false when the connection ended or nMs passed.
    bool readLine(QByteArray *pLine, int nMs = kWaitMs)
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            const int nEnd = m_baBuffer.indexOf('\n');
            if (nEnd >= 0) {
                *pLine = m_baBuffer.left(nEnd);
                m_baBuffer.remove(0, nEnd + 1);
                return true;
            }
            const int nLeft = nMs - int(timer.elapsed());
            if (!isConnected() || nLeft <= 0)
                return false;
            if (m_pDevice->bytesAvailable() == 0)
                m_pDevice->waitForReadyRead(qMin(nLeft, 200));
            m_baBuffer.append(m_pDevice->readAll());
        }
    }

    bool expectLine(const QByteArray &baLine)
    {
        QByteArray baGot;
        return readLine(&baGot) && baGot == baLine;
    }

    bool write(const QByteArray &baData)
    {
        m_pDevice->write(baData);
        while (m_pDevice->bytesToWrite() > 0) {
            if (!m_pDevice->waitForBytesWritten(kWaitMs))
                return false;
        }
        return true;
    }

    bool handshake() { return expectLine("SYN") && write("FCS13#SYN-ACK") && expectLine("ACK"); }

    void close()
    {
        if (m_pDevice == &m_local) {
            m_local.disconnectFromServer();
            if (m_local.state() != QLocalSocket::UnconnectedState)
                m_local.waitForDisconnected(kWaitMs);
            return;
        }
        m_socket.disconnectFromHost();
        if (m_socket.state() != QAbstractSocket::UnconnectedState)
            m_socket.waitForDisconnected(kWaitMs);
    }

    QTcpSocket m_socket;
    QLocalSocket m_local;
    QIODevice *m_pDevice = &m_socket;
    QByteArray m_baBuffer;
};

int stream(quint16 nPort, int nConnections, int nMessages)
{
    std::vector<std::unique_ptr<Link>> listLinks;
    for (int c = 0; c < nConnections; ++c) {
        listLinks.emplace_back(new Link);
        if (!listLinks.back()->open(nPort))
            return fail(QStringLiteral("connection %1 failed").arg(c));
    }
    for (int c = 0; c < nConnections; ++c) {
        if (!listLinks[c]->handshake())
            return fail(QStringLiteral("handshake %1 failed").arg(c));
    }
    for (int c = 0; c < nConnections; ++c) {
        QByteArray baFrames;
        for (int k = 0; k < nMessages; ++k)
            baFrames += ZuTestFrame::frame(QByteArray::number(c) + ':' + QByteArray::number(k));
        if (!listLinks[c]->write(baFrames))
            return fail(QStringLiteral("stream %1 failed").arg(c));
    }
    print({{QStringLiteral("streamed"), nConnections * nMessages}});
    for (int c = 0; c < nConnections; ++c) {
        QByteArray baLine;
        if (!listLinks[c]->readLine(&baLine))
            return fail(QStringLiteral("no line on connection %1").arg(c));
        print({{QStringLiteral("connection"), c},
               {QStringLiteral("line"), QString::fromUtf8(baLine)}});
    }
    return 0;
}

int cycle(quint16 nPort, int nCount)
{
    for (int i = 0; i < nCount; ++i) {
        Link link;
        if (!link.open(nPort) || !link.handshake()
            || !link.write(ZuTestFrame::frame("cycle:" + QByteArray::number(i))))
            return fail(QStringLiteral("cycle %1 failed").arg(i));
        link.close();
    }
    print({{QStringLiteral("cycled"), nCount}});
    return 0;
}

// Plain blocking sockets, so that the companion's own cost per connection is
// far below the host's and the figure is the host's accept rate.
int burst(quint16 nPort, int nCount)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(nPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    const QByteArray baPath = QFile::encodeName(g_strSocket);
    std::memcpy(local.sun_path, baPath.constData(),
                size_t(qMin<int>(baPath.size(), int(sizeof local.sun_path) - 1)));
    const bool bLocal = !g_strSocket.isEmpty();
    const auto *pAddress = bLocal ? reinterpret_cast<const sockaddr *>(&local)
                                  : reinterpret_cast<const sockaddr *>(&address);
    const socklen_t nAddress = bLocal ? socklen_t(sizeof local) : socklen_t(sizeof address);
    int nFailed = 0;
    for (int i = 0; i < nCount; ++i) {
        const int nSocket = ::socket(bLocal ? AF_UNIX : AF_INET, SOCK_STREAM, 0);
        if (nSocket < 0 || ::connect(nSocket, pAddress, nAddress) != 0)
            ++nFailed;
        if (nSocket >= 0)
            ::close(nSocket);
    }
    print({{QStringLiteral("burst"), nCount}, {QStringLiteral("failed"), nFailed}});
    return 0;
}

int hold(quint16 nPort)
{
    std::vector<std::unique_ptr<Link>> listLinks;
    std::string strCommand;
    while (std::getline(std::cin, strCommand)) {
        if (strCommand.rfind("open ", 0) == 0) {
            const int nOpen = std::stoi(strCommand.substr(5));
            const size_t nFirst = listLinks.size();
            int nOpened = 0;
            for (int i = 0; i < nOpen; ++i) {
                listLinks.emplace_back(new Link);
                nOpened += listLinks.back()->open(nPort) ? 1 : 0;
            }
            // One deadline for all of them, so that a host that stops
            // accepting costs one wait, not one per connection.
            std::vector<int> listState(listLinks.size() - nFirst, 0); // 1 served, 2 closed
            QElapsedTimer timer;
            timer.start();
            int nUnsettled = int(listState.size());
            while (nUnsettled > 0 && timer.elapsed() < kWaitMs / 2) {
                for (size_t i = 0; i < listState.size(); ++i) {
                    if (listState[i] != 0)
                        continue;
                    Link &link = *listLinks[nFirst + i];
                    link.m_pDevice->waitForReadyRead(1);
                    link.m_baBuffer.append(link.m_pDevice->readAll());
                    if (link.m_baBuffer.startsWith("SYN\n"))
                        listState[i] = 1;
                    else if (!link.isConnected())
                        listState[i] = 2;
                    nUnsettled -= listState[i] != 0 ? 1 : 0;
                }
            }
            const int nServed = int(std::count(listState.cbegin(), listState.cend(), 1));
            const int nClosed = int(std::count(listState.cbegin(), listState.cend(), 2));
            print({{QStringLiteral("opened"), nOpened},
                   {QStringLiteral("served"), nServed},
                   {QStringLiteral("closed"), nClosed},
                   {QStringLiteral("pending"), nUnsettled}});
        } else if (strCommand == "close") {
            for (auto &pLink : listLinks)
                pLink->close();
            listLinks.clear();
            print({{QStringLiteral("closed all"), true}});
        } else if (strCommand == "quit") {
            break;
        }
    }
    return 0;
}

void waitForStdinEnd()
{
    std::string strLine;
    while (std::getline(std::cin, strLine)) {
    }
}

int send(quint16 nPort, const QByteArray &baPrefix, qint64 nBytes, char cFill)
{
    Link link;
    if (!link.open(nPort) || !link.handshake())
        return fail(QStringLiteral("connection or handshake failed"));
    print({{QStringLiteral("connected"), true}});
    std::string strGo;
    std::getline(std::cin, strGo);
    if (!link.write(baPrefix))
        return fail(QStringLiteral("write failed"));
    const QByteArray baChunk(64 * 1024, cFill);
    for (qint64 nSent = 0; nSent < nBytes; nSent += baChunk.size()) {
        if (!link.write(baChunk.left(int(qMin<qint64>(baChunk.size(), nBytes - nSent)))))
            return fail(QStringLiteral("write failed after %1 bytes").arg(nSent));
    }
    print({{QStringLiteral("sent"), double(nBytes)}});
    waitForStdinEnd();
    link.close();
    return 0;
}

// Answers "SYN" and each request line on one accepted connection.
void answerRequests(QIODevice *pSocket)
{
    auto pBuffer = std::make_shared<QByteArray>();
    QObject::connect(pSocket, &QIODevice::readyRead, pSocket, [pSocket, pBuffer] {
        pBuffer->append(pSocket->readAll());
        int nEnd;
        while ((nEnd = pBuffer->indexOf('\n')) >= 0) {
            const QByteArray baLine = pBuffer->left(nEnd);
            pBuffer->remove(0, nEnd + 1);
            if (baLine == "SYN")
                pSocket->write("FCS13#SYN-ACK");
            else if (baLine.size() >= 5 && baLine.at(4) == '#')
                pSocket->write(ZuTestFrame::frame(baLine.left(5) + "raw:" + baLine.mid(5)));
        }
    });
}

int serve(QCoreApplication &app)
{
    QTcpServer server;
    QLocalServer localServer;
    if (!g_strSocket.isEmpty()) {
        if (!localServer.listen(g_strSocket))
            return fail(localServer.errorString());
        QObject::connect(&localServer, &QLocalServer::newConnection, &localServer, [&localServer] {
            while (QLocalSocket *pSocket = localServer.nextPendingConnection()) {
                answerRequests(pSocket);
                QObject::connect(pSocket, &QLocalSocket::disconnected, pSocket,
                                 &QObject::deleteLater);
            }
        });
    } else {
        if (!server.listen(QHostAddress(QHostAddress::LocalHost), 0))
            return fail(server.errorString());
        QObject::connect(&server, &QTcpServer::newConnection, &server, [&server] {
            while (QTcpSocket *pSocket = server.nextPendingConnection()) {
                answerRequests(pSocket);
                QObject::connect(pSocket, &QTcpSocket::disconnected, pSocket,
                                 &QObject::deleteLater);
            }
        });
    }
    QSocketNotifier stdinNotifier(0, QSocketNotifier::Read);
    QObject::connect(&stdinNotifier, &QSocketNotifier::activated, &app, [&app] {
        char c;
        if (::read(0, &c, 1) <= 0)
            app.quit();
    });
    if (!g_strSocket.isEmpty())
        print({{QStringLiteral("socket"), g_strSocket}});
    else
        print({{QStringLiteral("port"), int(server.serverPort())}});
    return app.exec();
}

// Opening hundreds of connections must not hit the default soft limit.
void raiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    raiseDescriptorLimit();

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Companion processes for the load tests."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("mode"),
                                 QStringLiteral("stream, cycle, burst, hold, send or serve"));
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("Host port."),
                                        QStringLiteral("port"));
    const QCommandLineOption socketOption(
            QStringLiteral("socket"), QStringLiteral("Host local socket."), QStringLiteral("path"));
    const QCommandLineOption connectionsOption(QStringLiteral("connections"),
                                               QStringLiteral("Connections."), QStringLiteral("n"),
                                               QStringLiteral("1"));
    const QCommandLineOption messagesOption(QStringLiteral("messages"),
                                            QStringLiteral("Frames per connection."),
                                            QStringLiteral("n"), QStringLiteral("1"));
    const QCommandLineOption countOption(QStringLiteral("count"), QStringLiteral("Cycles."),
                                         QStringLiteral("n"), QStringLiteral("1"));
    const QCommandLineOption prefixOption(QStringLiteral("prefix"),
                                          QStringLiteral("Bytes before the filler."),
                                          QStringLiteral("text"));
    const QCommandLineOption bytesOption(QStringLiteral("bytes"), QStringLiteral("Filler size."),
                                         QStringLiteral("n"), QStringLiteral("0"));
    const QCommandLineOption fillOption(QStringLiteral("fill"), QStringLiteral("Filler byte."),
                                        QStringLiteral("c"), QStringLiteral("A"));
    parser.addOptions({portOption, socketOption, connectionsOption, messagesOption, countOption,
                       prefixOption, bytesOption, fillOption});
    parser.process(app);

    const QStringList listArgs = parser.positionalArguments();
    const QString strMode = listArgs.value(0);
    const quint16 nPort = quint16(parser.value(portOption).toUInt());
    g_strSocket = parser.value(socketOption);
    if (strMode == QLatin1String("serve"))
        return serve(app);
    if (nPort == 0 && g_strSocket.isEmpty())
        return fail(QStringLiteral("--port or --socket is required"));
    if (strMode == QLatin1String("stream"))
        return stream(nPort, parser.value(connectionsOption).toInt(),
                      parser.value(messagesOption).toInt());
    if (strMode == QLatin1String("cycle"))
        return cycle(nPort, parser.value(countOption).toInt());
    if (strMode == QLatin1String("burst"))
        return burst(nPort, parser.value(countOption).toInt());
    if (strMode == QLatin1String("hold"))
        return hold(nPort);
    if (strMode == QLatin1String("send"))
        return send(nPort, parser.value(prefixOption).toUtf8(),
                    parser.value(bytesOption).toLongLong(),
                    parser.value(fillOption).toLatin1().append('A').at(0));
    return fail(QStringLiteral("unknown mode '%1'").arg(strMode));
}
