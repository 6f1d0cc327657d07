// SPDX-License-Identifier: MIT
// The Python companion installed the way the README says, into a virtual
// environment of the test's own and without a network, then the README's
// Python snippet and the installed example run from outside the tree.
#include "../companion/ZuInstalledCompanion.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

namespace {

using ZuInstalledCompanion::ask;

bool run(const QString &strProgram, const QStringList &listArguments, QString &strLog)
{
    ZuChildProcess child;
    return ZuInstalledCompanion::runToEnd(child, strProgram, listArguments, strLog);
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
    const QString strScript = m_dir.filePath(QStringLiteral("snippet.py"));
    QString strError;
    const quint16 nPort =
            ZuInstalledCompanion::writeReadmeSnippet(QStringLiteral(ZU_SOURCE_DIR "/README.md"),
                                                     QStringLiteral("python"), strScript, strError);
    QVERIFY2(nPort != 0, qPrintable(strError));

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
