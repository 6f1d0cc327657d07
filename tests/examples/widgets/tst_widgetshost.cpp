// SPDX-License-Identifier: MIT
// The Widgets example's window against a real companion on the offscreen
// platform: what is typed goes out, the window stays responsive while the
// answer is on its way, and the answer appears in the list. The window is
// then saved as the picture the README shows.
#include "AnswerWindow.h"

#include <QtCore/QProcessEnvironment>
#include <QtTest/QtTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>

class TestWidgetsHost : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void typedRequestsAreAnswered();
};

void TestWidgetsHost::typedRequestsAreAnswered()
{
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const quint16 nPort = environment.value(QStringLiteral("ZUSOCKET_EXAMPLE_PORT")).toUShort();
    const QString strPicture = environment.value(QStringLiteral("ZUSOCKET_EXAMPLE_PICTURE"));
    QVERIFY2(nPort != 0, "ZUSOCKET_EXAMPLE_PORT names the companion's port");

    AnswerWindow window(nPort);
    window.resize(480, 320);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *pRequest = window.findChild<QLineEdit *>(QStringLiteral("request"));
    auto *pAnswers = window.findChild<QListWidget *>(QStringLiteral("answers"));
    auto *pStatus = window.findChild<QLabel *>(QStringLiteral("status"));
    QVERIFY(pRequest != nullptr && pAnswers != nullptr && pStatus != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(pRequest->isEnabled(), 20000);

    const QStringList texts = {QStringLiteral("hello"), QStringLiteral("raw:plain text, as it is")};
    const QString strArrow = QStringLiteral(" ") + QChar(0x2192) + QStringLiteral(" ");
    for (int i = 0; i < texts.size(); ++i) {
        QTest::keyClicks(pRequest, texts.at(i));
        QTest::keyClick(pRequest, Qt::Key_Return);
        // The answer can only arrive through the event loop, which has not run
        // since Enter: the line shows the request waiting, the field is free.
        QCOMPARE(pAnswers->count(), i + 1);
        QCOMPARE(pAnswers->item(i)->text(), texts.at(i) + strArrow + QChar(0x2026));
        QVERIFY(pRequest->text().isEmpty());
    }
    QTRY_COMPARE_WITH_TIMEOUT(
            pAnswers->item(0)->text(),
            QStringLiteral("hello") + strArrow + QStringLiteral("{\"echo\":\"hello\"}"), 20000);
    // A raw answer is the text after "raw:".
    QTRY_COMPARE_WITH_TIMEOUT(pAnswers->item(1)->text(),
                              texts.at(1) + strArrow + texts.at(1).mid(4), 20000);

    if (!strPicture.isEmpty())
        QVERIFY2(window.grab().save(strPicture), qPrintable(strPicture));
}

QTEST_MAIN(TestWidgetsHost)
#include "tst_widgetshost.moc"
