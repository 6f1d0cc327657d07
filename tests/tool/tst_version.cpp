// SPDX-License-Identifier: MIT
// The version a host compiles against, the one its library reports and the
// one the tool prints all come from the project's version.
#include "ZuChildProcess.h"

#include <ZuSocketVersion.h>

#include <QtCore/QFileInfo>
#include <QtTest/QtTest>

// Checked by the preprocessor, as a host would use it.
#if ZUSOCKET_VERSION < ZUSOCKET_VERSION_CHECK(1, 0, 0)
#  error "ZUSOCKET_VERSION is below 1.0.0"
#endif

// Compares version values from four places: the macros of the public header, the string the
// library returns at run time, the project version passed in as a macro, and the output of the
// tool run as a child process. The header is held against the project version, and the library and
// tool against the header, so a mismatch shows which link broke. QtTest runs each _data method
// first and then its test once per row.
class TestVersion : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void headerMatchesProject();
    void runtimeMatchesHeader();
    void check_data();
    void check();
    void toolPrintsVersion_data();
    void toolPrintsVersion();
};

void TestVersion::headerMatchesProject()
{
    const QString strComposed = QStringLiteral("%1.%2.%3")
                                        .arg(ZUSOCKET_VERSION_MAJOR)
                                        .arg(ZUSOCKET_VERSION_MINOR)
                                        .arg(ZUSOCKET_VERSION_PATCH);
    // ZU_PROJECT_VERSION has to expand to a quoted string, since QStringLiteral accepts only a
    // literal.
    QCOMPARE(strComposed, QStringLiteral(ZU_PROJECT_VERSION));
    QCOMPARE(QString::fromLatin1(ZUSOCKET_VERSION_STR), QStringLiteral(ZU_PROJECT_VERSION));
}

void TestVersion::runtimeMatchesHeader()
{
    // A null pointer would give an empty QByteArray, so this check tells a null result from a
    // wrong version.
    QVERIFY(zuSocketVersion() != nullptr);
    QCOMPARE(QByteArray(zuSocketVersion()), QByteArray(ZUSOCKET_VERSION_STR));
}

void TestVersion::check_data()
{
    QTest::addColumn<int>("older");
    QTest::addColumn<int>("newer");
    // Each part outweighs every part after it, even at its largest.
    QTest::newRow("patch") << ZUSOCKET_VERSION_CHECK(1, 0, 0) << ZUSOCKET_VERSION_CHECK(1, 0, 1);
    // If a minor step weighed only 255 patches, 1.0.255 and 1.1.0 would be equal and this row
    // would fail.
    QTest::newRow("minor over patch")
            << ZUSOCKET_VERSION_CHECK(1, 0, 255) << ZUSOCKET_VERSION_CHECK(1, 1, 0);
    QTest::newRow("major over minor")
            << ZUSOCKET_VERSION_CHECK(1, 255, 255) << ZUSOCKET_VERSION_CHECK(2, 0, 0);
    QTest::newRow("previous major is older")
            << ZUSOCKET_VERSION_CHECK(ZUSOCKET_VERSION_MAJOR - 1, 255, 255) << ZUSOCKET_VERSION;
    // With the row above, this bounds ZUSOCKET_VERSION from both sides, using the header's own
    // parts so that no row needs editing for a release.
    QTest::newRow("next patch is newer")
            << ZUSOCKET_VERSION
            << ZUSOCKET_VERSION_CHECK(ZUSOCKET_VERSION_MAJOR, ZUSOCKET_VERSION_MINOR,
                                      ZUSOCKET_VERSION_PATCH + 1);
}

void TestVersion::check()
{
    QFETCH(int, older);
    QFETCH(int, newer);
    QVERIFY2(older < newer,
             qPrintable(QStringLiteral("0x%1 < 0x%2").arg(older, 0, 16).arg(newer, 0, 16)));
}

void TestVersion::toolPrintsVersion_data()
{
    QTest::addColumn<QString>("option");
    QTest::newRow("long") << QStringLiteral("--version");
    QTest::newRow("short") << QStringLiteral("-v");
}

void TestVersion::toolPrintsVersion()
{
    QFETCH(QString, option);

    ZuChildProcess tool;
    QVERIFY(tool.start(ZuChildProcess::toolPath(), QStringList{option}));
    QVERIFY(tool.waitForExit());
    QCOMPARE(tool.process().exitCode(), 0);
    // The tool says the name it was built as: zusocket, or zusocket-qt6.
    QCOMPARE(tool.output(),
             QFileInfo(ZuChildProcess::toolPath()).fileName().toUtf8()
                     + " " ZUSOCKET_VERSION_STR "\n");
}

QTEST_GUILESS_MAIN(TestVersion)
#include "tst_version.moc"
