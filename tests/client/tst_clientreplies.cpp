// SPDX-License-Identifier: MIT
// Requests made through a handle (a reply, a callback, a future) over real
// loopback sockets: how each finishes, where, and that sgResponse goes on as
// before beside them.

#include "ZuClientFixture.h"
#include "ZuReplyProbe.h"
#include "ZuRunInThread.h"
#include "ZuTestWait.h"

#include <QtCore/QThread>
#include <QtTest/QtTest>

#include <memory>
#include <vector>

Q_DECLARE_METATYPE(ZuReplyProbe::Form)

namespace {

constexpr int kWaitMs = ZuClientFixture::kWaitMs;
using Form = ZuReplyProbe::Form;
const Form kForms[] = {ZuReplyProbe::Reply, ZuReplyProbe::Callback, ZuReplyProbe::Future};

// Answers "json…" requests with a JSON object holding the text, and any other
// with the text as a raw answer.
void echoJsonOrRaw(ZuClientFixture &fx)
{
    fx.companion.setResponder([](int, const QByteArray &baLine) {
        if (baLine.size() < 5 || baLine.at(4) != '#')
            return QByteArray();
        const QByteArray baText = baLine.mid(5);
        if (baText.startsWith("json"))
            return ZuTestCompanion::frame(baLine.left(5) + "{\"echo\":\"" + baText + "\"}");
        return ZuTestCompanion::frame(baLine.left(5) + "raw:" + baText);
    });
}

QByteArray requestLine(short nRequest, const char *pText)
{
    return QString::asprintf("%04x#%s", nRequest, pText).toUtf8();
}

} // namespace

class TestClientReplies : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void answered_data();
    void answered();
    void answerSkipsBlockedOwner_data();
    void answerSkipsBlockedOwner();
    void failed_data();
    void failed();
    void cancel_data();
    void cancel();
    void contextDestroyedBeforeAnswer();
    void clientDestroyedWithPending();
    void eightThreadsEachGetTheirOwn_data();
    void eightThreadsEachGetTheirOwn();
    void timeoutHeardBeforeNextLine_data();
    void timeoutHeardBeforeNextLine();
    void extraFrameIsUnexpected_data();
    void extraFrameIsUnexpected();
};

void TestClientReplies::answered_data()
{
    QTest::addColumn<Form>("form");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QVariant>("expected");
    QVariantMap mapJson;
    mapJson.insert(QStringLiteral("echo"), QStringLiteral("json-ping"));
    for (Form nForm : kForms) {
        QTest::addRow("%s json", ZuReplyProbe::formName(nForm))
                << nForm << QStringLiteral("json-ping") << QVariant(mapJson);
        QTest::addRow("%s raw", ZuReplyProbe::formName(nForm))
                << nForm << QStringLiteral("ping") << QVariant(QStringLiteral("ping"));
    }
}

// The value reaches the handle in the requesting thread, and sgResponse still
// carries the same answer under the same id.
void TestClientReplies::answered()
{
    QFETCH(Form, form);
    QFETCH(QString, text);
    QFETCH(QVariant, expected);
    ZuClientFixture fx;
    echoJsonOrRaw(fx);
    QVERIFY(fx.connectAndWait() >= 0);

    ZuReplyProbe probe(&fx.client, form, text);
    if (form == ZuReplyProbe::Reply)
        QVERIFY(probe.m_pReply->id() >= 0);
    ZU_TRY_COMPARE(probe.m_nFinishes, 1, kWaitMs);
    QVERIFY2(!probe.m_bFailed, qPrintable(probe.m_strFailure));
    QCOMPARE(probe.m_value, expected);
    QCOMPARE(probe.m_pThread, QThread::currentThread());

    ZU_TRY_COMPARE(fx.spyResponse.count(), 1, kWaitMs);
    QCOMPARE(fx.spyResponse.at(0).at(1), expected);
    if (form == ZuReplyProbe::Reply)
        QCOMPARE(fx.spyResponse.at(0).at(0).value<short>(), probe.m_pReply->id());
    QVERIFY(!fx.sentinelRequest(0).isEmpty());
    QCOMPARE(probe.m_nFinishes, 1);
}

void TestClientReplies::answerSkipsBlockedOwner_data()
{
    QTest::addColumn<Form>("form");
    QTest::addColumn<bool>("responseConnected");
    for (Form nForm : kForms) {
        QTest::addRow("%s, sgResponse connected", ZuReplyProbe::formName(nForm)) << nForm << true;
        QTest::addRow("%s, nothing on sgResponse", ZuReplyProbe::formName(nForm)) << nForm << false;
    }
}

// A request made in a second thread gets its answer there while the owner
// thread takes no events at all: the answer goes from the connection's thread
// straight to the one that asked. sgResponse follows once the owner runs again.
void TestClientReplies::answerSkipsBlockedOwner()
{
    QFETCH(Form, form);
    QFETCH(bool, responseConnected);
    ZuClientFixture fx;
    echoJsonOrRaw(fx);
    ZuSocketClient quietClient; // nothing connected to its sgResponse
    ZuSocketClient *const pClient = responseConnected ? &fx.client : &quietClient;
    QSignalSpy spyConnected(pClient, SIGNAL(sgConnected()));
    pClient->connectToHost(fx.nPort);
    QVERIFY(spyConnected.wait(kWaitMs));

    QThread thread;
    QObject context;
    context.moveToThread(&thread);
    thread.start();
    std::unique_ptr<ZuReplyProbe> pProbe;
    QAtomicInt nFinished;
    QMetaObject::invokeMethod(&context, [&] {
        pProbe.reset(new ZuReplyProbe(pClient, form, QStringLiteral("straight")));
        pProbe->m_fnFinished = [&] { nFinished.storeRelease(1); };
    });
    // No event loop here until the answer is in.
    QElapsedTimer timer;
    timer.start();
    while (nFinished.loadAcquire() == 0 && timer.elapsed() < kWaitMs)
        QThread::msleep(2);
    QCOMPARE(nFinished.loadAcquire(), 1);
    QVERIFY2(!pProbe->m_bFailed, qPrintable(pProbe->m_strFailure));
    QCOMPARE(pProbe->m_value, QVariant(QStringLiteral("straight")));
    QCOMPARE(pProbe->m_pThread, &thread);
    if (responseConnected)
        ZU_TRY_COMPARE(fx.spyResponse.count(), 1, kWaitMs);

    zuRunInThread(&context, [&] { pProbe.reset(); });
    thread.quit();
    thread.wait();
}

enum class Fault {
    QueuedPastDeadline,
    WirePastDeadline,
    ConnectionLost,
    NotConnected,
    QueueFull,
    LineBreak
};
Q_DECLARE_METATYPE(Fault)

void TestClientReplies::failed_data()
{
    QTest::addColumn<Form>("form");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("text");
    const struct {
        const char *pName;
        Fault nFault;
        ZuSocketClient::Failure nFailure;
        const char *pText;
    } kFaults[] = {
            {"deadline passed while queued", Fault::QueuedPastDeadline,
             ZuSocketClient::AnswerTimeout, "not sent before its deadline"},
            {"deadline passed on the wire", Fault::WirePastDeadline, ZuSocketClient::AnswerTimeout,
             "within 200 ms"},
            {"connection lost", Fault::ConnectionLost, ZuSocketClient::ConnectionLost,
             "connection ended"},
            {"not connected", Fault::NotConnected, ZuSocketClient::RequestRefused, "not connected"},
            {"queue full", Fault::QueueFull, ZuSocketClient::RequestRefused, "exceed 200 bytes"},
            {"line break", Fault::LineBreak, ZuSocketClient::RequestRefused, "line break"},
    };
    for (Form nForm : kForms) {
        for (const auto &fault : kFaults) {
            QTest::addRow("%s, %s", ZuReplyProbe::formName(nForm), fault.pName)
                    << nForm << fault.nFault << int(fault.nFailure)
                    << QString::fromLatin1(fault.pText);
        }
    }
}

void TestClientReplies::failed()
{
    QFETCH(Form, form);
    QFETCH(Fault, fault);
    QFETCH(int, failure);
    QFETCH(QString, text);
    ZuClientFixture fx;
    QSignalSpy spyFailure(&fx.client, SIGNAL(sgFailure(ZuSocketClient::Failure, QString)));
    const int nConnection = fault == Fault::NotConnected ? -1 : fx.connectAndWait();
    QVERIFY(fault == Fault::NotConnected || nConnection >= 0);

    QString strText = QStringLiteral("doomed");
    int nDeadlineMs = 0;
    short nAhead = -1; // a plain request holding the wire
    switch (fault) {
    case Fault::QueuedPastDeadline:
        nAhead = fx.client.request(QStringLiteral("ahead"));
        QVERIFY(nAhead >= 0);
        nDeadlineMs = 200;
        break;
    case Fault::WirePastDeadline:
        nDeadlineMs = 200;
        break;
    case Fault::QueueFull:
        fx.client.setMaxQueuedBytes(200);
        strText = QString(200, QLatin1Char('x'));
        break;
    case Fault::LineBreak:
        strText = QStringLiteral("two\nlines");
        break;
    default:
        break;
    }

    // Connection lost: every pending handle has failed once sgDisconnected is
    // emitted, the forms that finish without the event loop visibly so.
    std::unique_ptr<ZuReplyProbe> pProbe;
    bool bFinishedByDisconnect = false;
    QObject::connect(&fx.client, &ZuSocketClient::sgDisconnected, &fx.client,
                     [&] { bFinishedByDisconnect = pProbe && pProbe->isFinishedNow(); });
    pProbe.reset(new ZuReplyProbe(&fx.client, form, strText, nDeadlineMs));
    const bool bRefusal = failure == ZuSocketClient::RequestRefused;
    if (bRefusal && form == ZuReplyProbe::Reply) {
        QVERIFY(pProbe->m_pReply->isFinished()); // at once
        QCOMPARE(pProbe->m_pReply->id(), short(-1));
    }
    if (fault == Fault::ConnectionLost) {
        ZU_TRY_COMPARE(fx.requestLines(nConnection).size(), 1, kWaitMs);
        fx.companion.close(nConnection);
        ZU_TRY_COMPARE(fx.spyDisconnected.count(), 1, kWaitMs);
        if (form != ZuReplyProbe::Callback)
            QVERIFY(bFinishedByDisconnect);
    }

    ZU_TRY_COMPARE(pProbe->m_nFinishes, 1, kWaitMs);
    QVERIFY(pProbe->m_bFailed);
    QCOMPARE(int(pProbe->m_nFailure), failure);
    QVERIFY2(pProbe->m_strFailure.contains(text), qPrintable(pProbe->m_strFailure));
    QVERIFY(!pProbe->m_value.isValid());

    if (fault == Fault::QueuedPastDeadline) {
        // Taken off the queue: once the request ahead is answered, the next
        // line is the sentinel's, never the doomed one's.
        fx.answer(requestLine(nAhead, "raw:ahead"), nConnection);
        ZU_TRY_COMPARE(fx.spyResponse.count(), 1, kWaitMs);
        const QByteArray baSentinel = fx.sentinelRequest(nConnection);
        QVERIFY(!baSentinel.isEmpty());
        QCOMPARE(fx.requestLines(nConnection),
                 QList<QByteArray>({requestLine(nAhead, "ahead"), baSentinel}));
    } else if (fault == Fault::WirePastDeadline) {
        // Dropped as by the answer timeout, reported as such, and the next request goes out.
        ZU_TRY_COMPARE(spyFailure.count(), 1, kWaitMs);
        QCOMPARE(spyFailure.at(0).at(0).value<ZuSocketClient::Failure>(),
                 ZuSocketClient::AnswerTimeout);
        QVERIFY(!fx.sentinelRequest(nConnection).isEmpty());
    } else if (nConnection >= 0 && fault != Fault::ConnectionLost) {
        QVERIFY(!fx.sentinelRequest(nConnection).isEmpty());
        QCOMPARE(fx.requestLines(nConnection).size(), 1); // nothing of the refused one
    }
    QCOMPARE(fx.spyResponse.count(), fault == Fault::QueuedPastDeadline ? 1 : 0);
    QCOMPARE(pProbe->m_nFinishes, 1);
}

void TestClientReplies::cancel_data()
{
    QTest::addColumn<bool>("otherThread");
    QTest::addColumn<bool>("duringHandOver");
    QTest::newRow("owner thread, before the answer") << false << false;
    QTest::newRow("owner thread, during the hand-over") << false << true;
    QTest::newRow("second thread, before the answer") << true << false;
    QTest::newRow("second thread, during the hand-over") << true << true;
}

// A reply cancelled in its own thread never gets a value, even when its
// answer has already been handed towards it.
void TestClientReplies::cancel()
{
    QFETCH(bool, otherThread);
    QFETCH(bool, duringHandOver);
    ZuClientFixture fx;
    const int nConnection = fx.connectAndWait();
    QVERIFY(nConnection >= 0);

    QThread thread;
    QObject context;
    if (otherThread) {
        context.moveToThread(&thread);
        thread.start();
    }
    // Each step with the reply runs in its thread, the test's waiting for it.
    ZuReply *pReply = nullptr;
    short nRequest = -1;
    QAtomicInt nFinished;
    zuRunInThread(&context, [&] {
        pReply = fx.client.send(QStringLiteral("cancelled"));
        nRequest = pReply->id();
        QObject::connect(pReply, &ZuReply::sgFinished, pReply, [&] { nFinished.ref(); });
    });
    // Queued behind it: its line shows that the answer was taken off the wire.
    const short nBehind = fx.client.request(QStringLiteral("behind"));
    QVERIFY(nBehind >= 0);
    const QByteArray baLine = requestLine(nRequest, "cancelled");
    ZU_TRY_VERIFY(fx.lines(nConnection).contains(baLine), kWaitMs);

    bool bValueAfterCancel = true;
    zuRunInThread(&context, [&] {
        if (duringHandOver) {
            // This thread does not take events until the answer has been handed
            // towards the reply, as the next line's going out shows.
            fx.answer(requestLine(nRequest, "raw:too late"), nConnection);
            const QByteArray baBehind = requestLine(nBehind, "behind");
            QElapsedTimer timer;
            timer.start();
            while (!fx.lines(nConnection).contains(baBehind) && timer.elapsed() < kWaitMs)
                QThread::msleep(2);
        }
        pReply->cancel();
        bValueAfterCancel = pReply->value().isValid();
    });
    QVERIFY(!bValueAfterCancel);
    if (!duringHandOver) {
        fx.answer(requestLine(nRequest, "raw:too late"), nConnection);
        ZU_TRY_VERIFY(fx.lines(nConnection).contains(requestLine(nBehind, "behind")), kWaitMs);
    }
    fx.answer(requestLine(nBehind, "raw:behind"), nConnection);
    ZU_TRY_VERIFY(fx.responseIds().contains(nBehind), kWaitMs);
    ZU_TRY_COMPARE(nFinished.loadAcquire(), 1, kWaitMs);

    bool bFailed = false;
    ZuSocketClient::Failure nFailure = ZuSocketClient::ConnectionFailed;
    QVariant value;
    zuRunInThread(&context, [&] {
        bFailed = pReply->isFailed();
        nFailure = pReply->failure();
        value = pReply->value();
        delete pReply;
    });
    QVERIFY(bFailed);
    QCOMPARE(nFailure, ZuSocketClient::RequestCancelled);
    QVERIFY(!value.isValid());
    QCOMPARE(nFinished.loadAcquire(), 1);
    // Cancelled before the hand-over, its answer is nobody's, sgResponse's
    // neither; once handed over, sgResponse has it as for a request whose
    // emission had begun.
    QCOMPARE(fx.responseIds().contains(nRequest), duringHandOver);
    thread.quit();
    thread.wait();
}

// The callback dies with its context: it never runs, and the request is withdrawn.
void TestClientReplies::contextDestroyedBeforeAnswer()
{
    ZuClientFixture fx;
    const int nConnection = fx.connectAndWait();
    QVERIFY(nConnection >= 0);
    int nCalls = 0;
    auto *pContext = new QObject;
    fx.client.send(
            QStringLiteral("orphan"), pContext, [&](const QVariant &) { ++nCalls; },
            [&](ZuSocketClient::Failure, const QString &) { ++nCalls; });
    ZU_TRY_COMPARE(fx.requestLines(nConnection).size(), 1, kWaitMs);
    delete pContext;
    fx.answer(requestLine(1, "raw:orphan"), nConnection);
    QVERIFY(!fx.sentinelRequest(nConnection).isEmpty());
    QCoreApplication::processEvents();
    QCOMPARE(nCalls, 0);
    QCOMPARE(fx.spyResponse.count(), 0); // withdrawn, so its answer is nobody's
}

// Every pending handle finishes with a failure when its client goes; nothing
// dangles (the ASan build checks that nothing leaks either).
void TestClientReplies::clientDestroyedWithPending()
{
    ZuTestCompanion companion;
    const quint16 nPort = companion.listen();
    companion.setAnswerSyn(true);
    auto *pClient = new ZuSocketClient;
    QSignalSpy spyConnected(pClient, SIGNAL(sgConnected()));
    pClient->connectToHost(nPort);
    QVERIFY(spyConnected.wait(kWaitMs));

    std::vector<std::unique_ptr<ZuReplyProbe>> listProbes;
    for (int nRound = 0; nRound < 2; ++nRound) {
        for (Form nForm : kForms)
            listProbes.emplace_back(new ZuReplyProbe(pClient, nForm, QStringLiteral("pending")));
    }
    ZU_TRY_COMPARE(companion.lines(0).size(), 3, kWaitMs); // SYN, ACK, the first
    delete pClient;
    for (const auto &pProbe : listProbes) {
        ZU_TRY_COMPARE(pProbe->m_nFinishes, 1, kWaitMs);
        QVERIFY(pProbe->m_bFailed);
        QCOMPARE(pProbe->m_nFailure, ZuSocketClient::ConnectionLost);
        QVERIFY(pProbe->m_strFailure.contains(QLatin1String("client was destroyed")));
    }
    // A reply outlives its client: reading and cancelling it is still safe.
    listProbes.front()->m_pReply->cancel();
    QVERIFY(listProbes.front()->m_pReply->isFailed());
}

void TestClientReplies::eightThreadsEachGetTheirOwn_data()
{
    QTest::addColumn<Form>("form");
    for (Form nForm : kForms)
        QTest::newRow(ZuReplyProbe::formName(nForm)) << nForm;
}

// Eight threads each make their own requests: every handle gets the answer
// to its own text, in its own thread, once.
void TestClientReplies::eightThreadsEachGetTheirOwn()
{
    QFETCH(Form, form);
    constexpr int kThreads = 8;
    constexpr int kEach = 40;
    ZuClientFixture fx;
    fx.echoRequests();
    QVERIFY(fx.connectAndWait() >= 0);

    QAtomicInt nWrong;
    QAtomicInt nDone;
    QAtomicInt nOffThread; // sgResponse emitted outside the owner thread
    QThread *const pOwner = QThread::currentThread();
    QObject::connect(
            &fx.client, &ZuSocketClient::sgResponse, &fx.client,
            [&, pOwner] {
                if (QThread::currentThread() != pOwner)
                    nOffThread.ref();
            },
            Qt::DirectConnection);
    std::vector<std::unique_ptr<QThread>> listThreads;
    for (int nThread = 0; nThread < kThreads; ++nThread) {
        QThread *pThread = QThread::create([&, nThread] {
            // Several in flight at once, so that their answers interleave.
            std::vector<std::unique_ptr<ZuReplyProbe>> listProbes;
            for (int i = 0; i < kEach; ++i) {
                const QString strText = QStringLiteral("t%1-%2").arg(nThread).arg(i);
                listProbes.emplace_back(new ZuReplyProbe(&fx.client, form, strText));
            }
            QElapsedTimer timer;
            timer.start();
            const auto allDone = [&] {
                for (const auto &pProbe : listProbes) {
                    if (pProbe->m_nFinishes == 0)
                        return false;
                }
                return true;
            };
            while (!allDone() && timer.elapsed() < 60000)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
            for (int i = 0; i < kEach; ++i) {
                const ZuReplyProbe &probe = *listProbes[size_t(i)];
                const QString strExpected = QStringLiteral("t%1-%2").arg(nThread).arg(i);
                if (probe.m_nFinishes != 1 || probe.m_bFailed
                    || probe.m_value != QVariant(strExpected)
                    || probe.m_pThread != QThread::currentThread())
                    nWrong.ref();
            }
            nDone.ref();
        });
        listThreads.emplace_back(pThread);
        pThread->start();
    }
    ZU_TRY_COMPARE(nDone.loadAcquire(), kThreads, 90000);
    for (const auto &pThread : listThreads)
        QVERIFY(pThread->wait(kWaitMs));
    QCOMPARE(nWrong.loadAcquire(), 0);
    // sgResponse had every one of them too, in the owner thread.
    ZU_TRY_COMPARE(fx.spyResponse.count(), kThreads * kEach, kWaitMs);
    QCOMPARE(nOffThread.loadAcquire(), 0);
}

void TestClientReplies::timeoutHeardBeforeNextLine_data()
{
    QTest::addColumn<bool>("deadline");
    QTest::addColumn<bool>("handleHead");
    QTest::newRow("answer timeout, head by id") << false << false;
    QTest::newRow("answer timeout, head by handle") << false << true;
    QTest::newRow("deadline, head by id") << true << false;
    QTest::newRow("deadline, head by handle") << true << true;
}

// When the request on the wire is dropped, its handle has failed and the host
// has had sgFailure before the next request is written, so a slot that
// cancels the queue's head there finds it never sent.
void TestClientReplies::timeoutHeardBeforeNextLine()
{
    QFETCH(bool, deadline);
    QFETCH(bool, handleHead);
    ZuClientFixture fx;
    const int nConnection = fx.connectAndWait();
    QVERIFY(nConnection >= 0);
    if (!deadline)
        fx.client.setAnswerTimeout(200);

    std::unique_ptr<ZuReply> pFirst(deadline ? fx.client.send(QStringLiteral("first"), 200)
                                             : fx.client.send(QStringLiteral("first")));
    std::unique_ptr<ZuReply> pHead;
    short nHead = -1;
    if (handleHead)
        pHead.reset(fx.client.send(QStringLiteral("head")));
    else
        nHead = fx.client.request(QStringLiteral("head"));
    QVERIFY(handleHead || nHead >= 0);
    ZU_TRY_COMPARE(fx.requestLines(nConnection).size(), 1, kWaitMs);

    int nTimeouts = 0;
    bool bFirstFailed = false;
    bool bHeadCancelled = false;
    QObject::connect(&fx.client, &ZuSocketClient::sgFailure, &fx.client,
                     [&](ZuSocketClient::Failure nFailure, const QString &) {
                         if (nFailure != ZuSocketClient::AnswerTimeout || nTimeouts++ > 0)
                             return;
                         bFirstFailed = pFirst->isFinished() && pFirst->isFailed();
                         if (handleHead) {
                             pHead->cancel();
                             bHeadCancelled = true;
                         } else {
                             bHeadCancelled = fx.client.cancel(nHead);
                         }
                     });
    ZU_TRY_COMPARE(nTimeouts, 1, kWaitMs);
    QVERIFY(bFirstFailed);
    QCOMPARE(pFirst->failure(), ZuSocketClient::AnswerTimeout);
    QVERIFY(bHeadCancelled);

    // The head never went out: the sentinel's line follows the first one.
    const QByteArray baSentinel = fx.sentinelRequest(nConnection);
    QVERIFY(!baSentinel.isEmpty());
    const QList<QByteArray> listLines = fx.requestLines(nConnection);
    QCOMPARE(listLines.size(), 2);
    QVERIFY(listLines.at(0).endsWith("#first"));
    QCOMPARE(listLines.at(1), baSentinel);
    if (handleHead)
        QCOMPARE(pHead->failure(), ZuSocketClient::RequestCancelled);
}

void TestClientReplies::extraFrameIsUnexpected_data()
{
    QTest::addColumn<int>("form"); // a ZuReplyProbe::Form, or -1 for request
    QTest::addColumn<QByteArray>("extra");
    const struct {
        const char *pName;
        QByteArray baExtra; // "%1" stands for the answered request's id
    } kExtras[] = {
            {"same id", "%1#raw:again"}, {"other id", "0100#raw:other"}, {"no id", "raw:none"}};
    for (const auto &extra : kExtras) {
        QTest::addRow("request, %s", extra.pName) << -1 << extra.baExtra;
        for (Form nForm : kForms) {
            QTest::addRow("%s, %s", ZuReplyProbe::formName(nForm), extra.pName)
                    << int(nForm) << extra.baExtra;
        }
    }
}

// A companion that answers and at once sends a frame nobody asked for: the
// answer completes its request, and the extra frame is reported, every time.
void TestClientReplies::extraFrameIsUnexpected()
{
    QFETCH(int, form);
    QFETCH(QByteArray, extra);
    constexpr int kRounds = 20;
    ZuClientFixture fx;
    fx.companion.setResponder([extra](int, const QByteArray &baLine) {
        if (baLine.size() < 5 || baLine.at(4) != '#')
            return QByteArray();
        QByteArray baExtra = extra;
        baExtra.replace("%1", baLine.left(4));
        return ZuTestCompanion::frame(baLine.left(5) + "raw:" + baLine.mid(5))
                + ZuTestCompanion::frame(baExtra);
    });
    QSignalSpy spyFailure(&fx.client, &ZuSocketClient::sgFailure);
    QVERIFY(fx.connectAndWait() >= 0);

    for (int i = 0; i < kRounds; ++i) {
        const QString strText = QStringLiteral("r%1").arg(i);
        if (form < 0) {
            QVERIFY(fx.client.request(strText) >= 0);
            ZU_TRY_COMPARE(fx.spyResponse.count(), i + 1, kWaitMs);
            QCOMPARE(fx.spyResponse.last().at(1), QVariant(strText));
        } else {
            ZuReplyProbe probe(&fx.client, Form(form), strText);
            ZU_TRY_COMPARE(probe.m_nFinishes, 1, kWaitMs);
            QVERIFY2(!probe.m_bFailed, qPrintable(probe.m_strFailure));
            QCOMPARE(probe.m_value, QVariant(strText));
        }
        ZU_TRY_COMPARE(spyFailure.count(), i + 1, kWaitMs);
        QCOMPARE(spyFailure.last().at(0).value<ZuSocketClient::Failure>(),
                 ZuSocketClient::UnexpectedAnswer);
    }
}

QTEST_GUILESS_MAIN(TestClientReplies)
#include "tst_clientreplies.moc"
