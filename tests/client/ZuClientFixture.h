// SPDX-License-Identifier: MIT
#ifndef ZUCLIENTFIXTURE_H
#define ZUCLIENTFIXTURE_H

#include "ZuSocketClient.h"
#include "ZuTestCompanion.h"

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
        nPort = companion.listen();
        companion.setAnswerSyn(true);
    }

    // Opens a new connection and waits for its handshake; returns its companion index.
    int connectAndWait()
    {
        const int nConnected = spyConnected.count();
        const int nConnection = companion.connectionCount();
        client.connectToHost(nPort);
        if (!QTest::qWaitFor([&] { return spyConnected.count() > nConnected; }, kWaitMs))
            return -1;
        return nConnection;
    }

    // Opens a new connection whose handshake the companion leaves unanswered.
    int connectWithoutHandshake()
    {
        companion.setAnswerSyn(false);
        const int nConnection = companion.connectionCount();
        client.connectToHost(nPort);
        const bool bUp = QTest::qWaitFor(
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
        companion.setResponder([](int, const QByteArray &baLine) {
            if (baLine.size() < 5 || baLine.at(4) != '#')
                return QByteArray();
            return ZuTestCompanion::frame(baLine.left(5) + "raw:" + baLine.mid(5));
        });
    }

    QList<short> responseIds() const
    {
        QList<short> listIds;
        for (const QList<QVariant> &listArgs : spyResponse)
            listIds.append(listArgs.at(0).value<short>());
        return listIds;
    }

    ZuTestCompanion companion;
    quint16 nPort = 0;
    ZuSocketClient client;
    QSignalSpy spyConnected;
    QSignalSpy spyDisconnected;
    QSignalSpy spyResponse;
};

#endif // ZUCLIENTFIXTURE_H
