// SPDX-License-Identifier: MIT
#ifndef ZUCLIENTFIXTURE_H
#define ZUCLIENTFIXTURE_H

#include "ZuSocketClient.h"
#include "ZuTestCompanion.h"
#include "ZuTestWait.h"

#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

// One client and the companion it talks to. The companion answers the
// handshake by itself; answers to requests are sent on command, or by an
// echo responder when a test needs them automatic.
class ZuClientFixture
{
public:
    static constexpr int kWaitMs = 10000;

    ZuClientFixture()
        : spyConnected(&client, SIGNAL(sgConnected()))
        , spyDisconnected(&client, SIGNAL(sgDisconnected()))
        , spyResponse(&client, SIGNAL(sgResponse(short, const QVariant &)))
    {
        endpoint = companion.listenEndpoint();
        nPort = endpoint.nPort;
        companion.setAnswerSyn(true);
    }

    // Starts a connection to the companion, on the transport the test runs on.
    void connectClient() { connectClient(endpoint); }
    void connectClient(const ZuTestEndpoint &target)
    {
        if (target.isLocal())
            client.connectToServer(target.strPath);
        else
            client.connectToHost(target.nPort);
    }

    // Opens a new connection and waits for its handshake; returns its companion index.
    int connectAndWait()
    {
        const int nConnected = spyConnected.count();
        const int nConnection = companion.connectionCount();
        connectClient();
        if (!ZuTestWait::until([&] { return spyConnected.count() > nConnected; }, kWaitMs))
            return -1;
        return nConnection;
    }

    // Opens a new connection whose handshake the companion leaves unanswered.
    int connectWithoutHandshake()
    {
        companion.setAnswerSyn(false);
        const int nConnection = companion.connectionCount();
        connectClient();
        const bool bUp = ZuTestWait::until(
                [&] { return client.isConnected() && lines(nConnection).contains("SYN"); },
                kWaitMs);
        companion.setAnswerSyn(true);
        return bUp ? nConnection : -1;
    }

    // The request lines a connection received, without the handshake lines.
    QList<QByteArray> requestLines(int nConnection) const
    {
        QList<QByteArray> listLines = lines(nConnection);
        listLines.removeAll("SYN");
        listLines.removeAll("ACK");
        return listLines;
    }

    QList<QByteArray> lines(int nConnection) const { return companion.lines(nConnection); }

    void answer(const QByteArray &baPayload, int nConnection)
    {
        companion.send(ZuTestCompanion::frame(baPayload), nConnection);
    }

    // Answers every request line with its own id and text as a raw answer.
    void echoRequests()
    {
        m_bEchoing = true;
        companion.setResponder([](int, const QByteArray &baLine) {
            if (baLine.size() < 5 || baLine.at(4) != '#')
                return QByteArray();
            return ZuTestCompanion::frame(baLine.left(5) + "raw:" + baLine.mid(5));
        });
    }

    // A request made only to show that nothing else came: its line follows any
    // line the client sent before it, and its answer any answer delivered before
    // it. Call it while nothing is outstanding; it waits for both, takes its own
    // answer out of spyResponse and returns the line it sent, or an empty one
    // when either did not come.
    QByteArray sentinelRequest(int nConnection)
    {
        const int nResponses = spyResponse.count();
        const short nRequest = client.request(QStringLiteral("sentinel"));
        if (nRequest < 0)
            return QByteArray();
        const QByteArray baLine = QString::asprintf("%04x#sentinel", nRequest).toUtf8();
        if (!ZuTestWait::until([&] { return lines(nConnection).contains(baLine); }, kWaitMs))
            return QByteArray();
        if (!m_bEchoing)
            answer(baLine.left(5) + "raw:sentinel", nConnection);
        if (!ZuTestWait::until([&] { return spyResponse.count() > nResponses; }, kWaitMs)
            || spyResponse.last().at(0).value<short>() != nRequest)
            return QByteArray();
        spyResponse.removeLast();
        return baLine;
    }

    // A frame sent only to show that nothing else came of the frames before it:
    // its id is outside the table, so while a request is outstanding the client
    // reports it as UnexpectedAnswer, after every frame sent before it.
    // Returns whether that report came.
    bool sentinelFrame(int nConnection)
    {
        QSignalSpy spyFailure(&client, SIGNAL(sgFailure(ZuSocketClient::Failure, QString)));
        answer(QByteArray(kSentinelFrame), nConnection);
        return ZuTestWait::until(
                [&] {
                    for (const QList<QVariant> &listArgs : qAsConst(spyFailure)) {
                        if (listArgs.at(1).toString() == QLatin1String("Unexpected response: 512"))
                            return true;
                    }
                    return false;
                },
                kWaitMs);
    }
    static constexpr const char *kSentinelFrame = "0200#raw:sentinel";

    QList<short> responseIds() const
    {
        QList<short> listIds;
        for (const QList<QVariant> &listArgs : spyResponse)
            listIds.append(listArgs.at(0).value<short>());
        return listIds;
    }

    ZuTestCompanion companion;
    ZuTestEndpoint endpoint;
    quint16 nPort = 0; // 0 on a local socket
    ZuSocketClient client;
    QSignalSpy spyConnected;
    QSignalSpy spyDisconnected;
    QSignalSpy spyResponse;

private:
    bool m_bEchoing = false;
};

#endif // ZUCLIENTFIXTURE_H
