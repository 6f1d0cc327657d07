// SPDX-License-Identifier: MIT
// The JavaScript companion installed the way the README says: packed into a
// tarball, installed from it into an application folder of the test's own
// without a network, then the README's snippet and the installed example
// run from that folder with the tarball gone.
#include "ZuInstalledCompanion.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

namespace {

using ZuInstalledCompanion::ask;

// Runs npm in strDir to its end; false with its output in strLog when it failed.
bool npm(const QString &strNpm, const QString &strDir, const QStringList &listArguments,
         const QString &strCache, QString &strLog)
{
    ZuChildProcess child;
    QProcess &process = child.process();
    process.setWorkingDirectory(strDir);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Everything comes from the tarball: no registry, no report, a cache of the test's own.
    environment.insert(QStringLiteral("npm_config_offline"), QStringLiteral("true"));
    environment.insert(QStringLiteral("npm_config_audit"), QStringLiteral("false"));
    environment.insert(QStringLiteral("npm_config_fund"), QStringLiteral("false"));
    environment.insert(QStringLiteral("npm_config_update_notifier"), QStringLiteral("false"));
    environment.insert(QStringLiteral("npm_config_cache"), strCache);
    process.setProcessEnvironment(environment);
    return ZuInstalledCompanion::runToEnd(child, strNpm, listArguments, strLog);
}

} // namespace

class TestNodePackage : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void readmeSnippet();
    void installedExample();

private:
    QTemporaryDir m_dir;
    QString m_strApp; // the application folder
};

void TestNodePackage::initTestCase()
{
    const QString strNpm = QStandardPaths::findExecutable(QStringLiteral("npm"));
    if (strNpm.isEmpty())
        QSKIP("npm is not installed");
    QVERIFY(m_dir.isValid());

    // The README's two commands: pack the tree's module, install the tarball.
    const QString strCache = m_dir.filePath(QStringLiteral("cache"));
    QString strLog;
    QVERIFY2(npm(strNpm, m_dir.path(),
                 {QStringLiteral("pack"), QStringLiteral(ZU_SOURCE_DIR "/companion/node")},
                 strCache, strLog),
             qPrintable(strLog));
    const QStringList listTarballs =
            QDir(m_dir.path()).entryList({QStringLiteral("zucompanion-*.tgz")}, QDir::Files);
    QCOMPARE(listTarballs.size(), 1);
    m_strApp = m_dir.filePath(QStringLiteral("my-app"));
    QVERIFY(QDir().mkpath(m_strApp));
    QFile manifest(m_strApp + QStringLiteral("/package.json"));
    QVERIFY(manifest.open(QIODevice::WriteOnly));
    manifest.write(R"({"name":"my-app","version":"1.0.0","private":true,"type":"module"})");
    manifest.close();
    QVERIFY2(npm(strNpm, m_strApp,
                 {QStringLiteral("install"), QStringLiteral("../") + listTarballs.constFirst()},
                 strCache, strLog),
             qPrintable(strLog));

    // A copy, not a link back into the tree, and nothing needs the tarball any more.
    const QFileInfo installed(m_strApp + QStringLiteral("/node_modules/zucompanion"));
    QVERIFY2(installed.isDir() && !installed.isSymLink(), qPrintable(installed.filePath()));
    QVERIFY(QFile::remove(m_dir.filePath(listTarballs.constFirst())));
}

void TestNodePackage::readmeSnippet()
{
    const QString strScript = m_strApp + QStringLiteral("/app.js");
    QString strError;
    const quint16 nPort = ZuInstalledCompanion::writeReadmeSnippet(
            QStringLiteral(ZU_SOURCE_DIR "/README.md"), QStringLiteral("js"), strScript, strError);
    QVERIFY2(nPort != 0, qPrintable(strError));

    // Not started by a host: none of the start convention's variables.
    ZuChildProcess companion;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *pszName : {"ZUSOCKET_PORT", "ZUSOCKET_SOCKET", "ZUSOCKET_ROLE"})
        environment.remove(QLatin1String(pszName));
    companion.process().setProcessEnvironment(environment);
    companion.process().setWorkingDirectory(m_strApp);
    QVERIFY(companion.start(ZuChildProcess::nodePath(), {QStringLiteral("app.js")}));
    const QVariant answer = ask(nPort, QStringLiteral("grüße"));
    QVERIFY2(answer.isValid(), companion.errors().constData());
    QCOMPARE(answer, QVariant(QVariantMap{{QStringLiteral("echo"), QStringLiteral("grüße")}}));
}

void TestNodePackage::installedExample()
{
    ZuChildProcess companion;
    companion.process().setWorkingDirectory(m_strApp);
    QVERIFY(companion.start(ZuChildProcess::nodePath(),
                            {m_strApp + QStringLiteral("/node_modules/.bin/zucompanion-echo"),
                             QStringLiteral("--port"), QStringLiteral("0")}));
    const quint16 nPort = companion.waitForListening();
    QVERIFY2(nPort != 0, companion.errors().constData());
    QCOMPARE(ask(nPort, QStringLiteral("raw:installed")), QVariant(QStringLiteral("installed")));
}

QTEST_GUILESS_MAIN(TestNodePackage)
#include "tst_nodepackage.moc"
