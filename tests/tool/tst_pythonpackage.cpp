// SPDX-License-Identifier: MIT
// The Python companion installed the way the README says, into a virtual
// environment of the test's own and without a network, then the README's
// Python snippet and the installed example run from outside the tree.
#include "ZuChildProcess.h"

#include <ZuSocketClient.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

namespace {

constexpr int kInstallMs = 120000;
constexpr int kAnswerMs = 30000;

// Runs a program to its end; false with its output in strLog when it failed.
bool run(const QString &strProgram, const QStringList &listArguments, QString &strLog)
{
    ZuChildProcess child;
    child.process().setProcessChannelMode(QProcess::MergedChannels);
    if (!child.start(strProgram, listArguments)) {
        strLog = strProgram + QStringLiteral(" did not start");
        return false;
    }
    const bool bEnded = child.waitForExit(kInstallMs);
    strLog = QString::fromUtf8(child.output());
    return bEnded && child.process().exitStatus() == QProcess::NormalExit
            && child.process().exitCode() == 0;
}

quint16 freePort()
{
    QTcpServer server;
    return server.listen(QHostAddress(QHostAddress::LocalHost), 0) ? server.serverPort() : 0;
}

// One request through the library's client; the answer's value, or an invalid variant.
QVariant ask(quint16 nPort, const QString &strText)
{
    ZuSocketClient client;
    QSignalSpy spyConnected(&client, &ZuSocketClient::sgConnected);
    QSignalSpy spyResponse(&client, &ZuSocketClient::sgResponse);
    // The companion may still be starting: a refused attempt is made again.
    QDeadlineTimer deadline(kAnswerMs);
    while (spyConnected.isEmpty() && !deadline.hasExpired()) {
        client.connectToHost(nPort);
        spyConnected.wait(500);
    }
    if (spyConnected.isEmpty() || client.request(strText) < 0
        || !QTest::qWaitFor([&] { return !spyResponse.isEmpty(); }, kAnswerMs))
        return QVariant();
    return spyResponse.constFirst().at(1);
}

} // namespace

class TestPythonPackage : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void readmeSnippet();
    void entryPoint();

private:
    QTemporaryDir m_dir;
    QString m_strPython; // the environment's interpreter
};

void TestPythonPackage::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // A copy of the sources, so that the build leaves nothing in the tree.
    const QDir source(QStringLiteral(ZU_SOURCE_DIR "/companion/python"));
    const QString strCopy = m_dir.filePath(QStringLiteral("src"));
    QVERIFY(QDir().mkpath(strCopy));
    for (const QString &strName :
         source.entryList({QStringLiteral("*.py"), QStringLiteral("pyproject.toml")}, QDir::Files))
        QVERIFY(QFile::copy(source.filePath(strName), strCopy + QLatin1Char('/') + strName));

    // The README's commands, with the environment in the temporary folder.
    const QString strVenv = m_dir.filePath(QStringLiteral("venv"));
    QString strLog;
    QVERIFY2(run(QStringLiteral(ZU_SYSTEM_PYTHON),
                 {QStringLiteral("-m"), QStringLiteral("venv"),
                  QStringLiteral("--system-site-packages"), strVenv},
                 strLog),
             qPrintable(strLog));
    m_strPython = strVenv + QStringLiteral("/bin/python");
    QVERIFY2(run(m_strPython,
                 {QStringLiteral("-m"), QStringLiteral("pip"), QStringLiteral("install"),
                  QStringLiteral("--no-build-isolation"), QStringLiteral("--no-index"), strCopy},
                 strLog),
             qPrintable(strLog));
}

void TestPythonPackage::readmeSnippet()
{
    QFile readme(QStringLiteral(ZU_SOURCE_DIR "/README.md"));
    QVERIFY(readme.open(QIODevice::ReadOnly));
    const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("```python\\n(.*?)```"),
                               QRegularExpression::DotMatchesEverythingOption)
                    .match(QString::fromUtf8(readme.readAll()));
    QVERIFY(match.hasMatch());
    QString strSnippet = match.captured(1);
    QVERIFY2(strSnippet.contains(QStringLiteral("4711")), qPrintable(strSnippet));
    const quint16 nPort = freePort();
    QVERIFY(nPort != 0);
    strSnippet.replace(QStringLiteral("4711"), QString::number(nPort));

    const QString strScript = m_dir.filePath(QStringLiteral("snippet.py"));
    QFile script(strScript);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write(strSnippet.toUtf8());
    script.close();

    // Run from the temporary folder: only the installed module can be found.
    ZuChildProcess companion;
    companion.process().setWorkingDirectory(m_dir.path());
    QVERIFY(companion.start(m_strPython, {strScript}));
    const QVariant answer = ask(nPort, QStringLiteral("grüße"));
    QVERIFY2(answer.isValid(), companion.errors().constData());
    QCOMPARE(answer, QVariant(QVariantMap{{QStringLiteral("echo"), QStringLiteral("grüße")}}));
}

void TestPythonPackage::entryPoint()
{
    ZuChildProcess companion;
    companion.process().setWorkingDirectory(m_dir.path());
    QVERIFY(companion.start(m_dir.filePath(QStringLiteral("venv/bin/zusocket-echo-companion")),
                            {QStringLiteral("--port"), QStringLiteral("0")}));
    const quint16 nPort = companion.waitForListening();
    QVERIFY2(nPort != 0, companion.errors().constData());
    QCOMPARE(ask(nPort, QStringLiteral("raw:installed")), QVariant(QStringLiteral("installed")));
}

QTEST_GUILESS_MAIN(TestPythonPackage)
#include "tst_pythonpackage.moc"
