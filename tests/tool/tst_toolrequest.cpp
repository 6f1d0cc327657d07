// SPDX-License-Identifier: MIT
// zusocket request against a companion that floods it: its standard error
// stays a few lines long, it says how many it held back, and its standard
// output is what it would be without the flood.
#include "ZuChildProcess.h"
#include "ZuTestFrame.h"
#include "ZuTestTimeouts.h"
#include "ZuTestWait.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#include <memory>

// Runs the tool's request command as a child process against a fake companion that lives in the
// test's own event loop. The companion's lambdas answer the handshake and then put a burst of
// frames with a foreign id ahead of each real answer. Once the child has exited, its captured
// output is checked, and the messages on standard error are added up against the number of frames
// sent.
class TestToolRequest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void strayAnswersBounded();
};

// Every request is answered after 20,000 answers to an id never sent.
void TestToolRequest::strayAnswersBounded()
{
    constexpr int kStray = 20000;
    constexpr int kRequests = 2;
    // A handful per second of the run, and the count of the rest.
    constexpr int kMaxStderrLines = 100;

    QTcpServer companion;
    QVERIFY(companion.listen(QHostAddress(QHostAddress::LocalHost), 0));
    std::unique_ptr<QTcpSocket> pSocket;
    QByteArray baReceived;
    connect(&companion, &QTcpServer::newConnection, [&] {
        pSocket.reset(companion.nextPendingConnection());
        // Without a parent the socket belongs to pSocket alone; the server would otherwise delete
        // it too.
        pSocket->setParent(nullptr);
        connect(pSocket.get(), &QIODevice::readyRead, [&] {
            baReceived += pSocket->readAll();
            // One read can bring half a line or several, so only whole lines are taken and the
            // rest waits in baReceived for the next read.
            for (int nEnd = baReceived.indexOf('\n'); nEnd >= 0; nEnd = baReceived.indexOf('\n')) {
                const QByteArray baLine = baReceived.left(nEnd);
                baReceived.remove(0, nEnd + 1);
                if (baLine == "SYN") {
                    pSocket->write(ZuTestFrame::handshake());
                    continue;
                }
                // "ACK" expects no reply, and a line under five bytes cannot hold a four-byte id
                // and its "#", which the cuts below rely on.
                if (baLine == "ACK" || baLine.size() < 5)
                    continue;
                const QByteArray baId = baLine.left(4);
                // The stray id must differ from the one being answered, or the flood would itself
                // be an answer.
                const QByteArray baStray = baId == "7fff" ? "7ffe" : "7fff";
                QByteArray baOut = ZuTestFrame::frame(baStray + "#{\"stray\":1}").repeated(kStray);
                // The line "0001#two" gives the frame text 0001#{"echo":"two"}. Nothing is
                // escaped, which is enough for the plain words sent here.
                baOut += ZuTestFrame::frame(baId + "#{\"echo\":\"" + baLine.mid(5) + "\"}");
                pSocket->write(baOut);
            }
        });
    });

    ZuChildProcess request;
    QVERIFY(request.start(ZuChildProcess::toolPath(),
                          {QStringLiteral("request"), QStringLiteral("--port"),
                           QString::number(companion.serverPort()), QStringLiteral("one"),
                           QStringLiteral("two")}));
    // The wait has to keep the event loop running: the companion answers from this same thread,
    // and a blocking wait would leave the child without its answers.
    ZU_TRY_VERIFY(request.process().state() == QProcess::NotRunning,
                  ZuTestTimeouts::kProcessMs * 2);
    QVERIFY(request.waitForExit());
    const QByteArray baErrors = request.errors();
    QCOMPARE(request.process().exitCode(), 0);

    // Trimming drops the final newline, so that split() gives one piece per answer and no empty
    // one.
    const QList<QByteArray> listOutput = request.output().trimmed().split('\n');
    QCOMPARE(listOutput.size(), kRequests);
    QCOMPARE(QJsonDocument::fromJson(listOutput.at(1))
                     .object()
                     .value(QStringLiteral("value"))
                     .toObject()
                     .value(QStringLiteral("echo"))
                     .toString(),
             QStringLiteral("two"));

    const QList<QByteArray> listErrors = baErrors.trimmed().split('\n');
    qInfo("%d stray answers gave %d lines on standard error", kStray * kRequests,
          int(listErrors.size()));
    QVERIFY2(listErrors.size() <= kMaxStderrLines,
             qPrintable(QStringLiteral("%1 lines on standard error").arg(listErrors.size())));
    // Every stray answer is either printed or counted.
    qint64 nAccounted = 0;
    const QRegularExpression count(QStringLiteral("(\\d+) more "));
    for (const QByteArray &baLine : listErrors) {
        if (!baLine.contains("Unexpected"))
            continue;
        const QRegularExpressionMatch match = count.match(QString::fromUtf8(baLine));
        // A line may count twice over: one that holds both "Unexpected response" and "12 more "
        // stands for 13 strays, the one it prints and the 12 held back.
        nAccounted += match.hasMatch() ? match.captured(1).toLongLong() : 0;
        nAccounted += baLine.contains("Unexpected response") ? 1 : 0;
    }
    QCOMPARE(nAccounted, qint64(kStray) * kRequests);
}

QTEST_GUILESS_MAIN(TestToolRequest)
#include "tst_toolrequest.moc"
