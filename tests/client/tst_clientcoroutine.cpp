// SPDX-License-Identifier: MIT
// A C++20 coroutine awaits the futures of sendFuture through QCoro: the value
// of an answer, and the failure of a request as a ZuRequestError thrown at the
// co_await.

#include "ZuClientFixture.h"
#include "ZuRequestError.h"
#include "ZuTestWait.h"

#include <QCoroFuture>
#include <QCoroTask>

#include <QtTest/QtTest>

namespace {

// Two requests in a row, the second refused for its line break.
QCoro::Task<QStringList> converse(ZuSocketClient &client)
{
    QStringList listSeen;
    const QVariant value = co_await client.sendFuture(QStringLiteral("first"));
    listSeen << value.toString();
    try {
        co_await client.sendFuture(QStringLiteral("bro\nken"), 5000);
        listSeen << QStringLiteral("no exception");
    } catch (const ZuRequestError &error) {
        listSeen << QString::number(int(error.failure())) << error.text();
    }
    co_return listSeen;
}

} // namespace

class TestClientCoroutine : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void awaitsValueAndFailure();
};

void TestClientCoroutine::awaitsValueAndFailure()
{
    ZuClientFixture fx;
    fx.echoRequests();
    QVERIFY(fx.connectAndWait() >= 0);
    const QStringList listSeen = QCoro::waitFor(converse(fx.client));
    QCOMPARE(listSeen,
             QStringList({QStringLiteral("first"),
                          QString::number(int(ZuSocketClient::RequestRefused)),
                          QStringLiteral("Request refused: its text holds a line break")}));
    ZU_TRY_COMPARE(fx.spyResponse.count(), 1, ZuClientFixture::kWaitMs);
}

QTEST_GUILESS_MAIN(TestClientCoroutine)
#include "tst_clientcoroutine.moc"
