// SPDX-License-Identifier: MIT
// The QML module's Qt Quick tests (tst_*.qml beside this file), run against
// the module in the build tree, or an installed one, and a real Python companion.
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQuickTest/quicktest.h>

class ZuQmlTestSetup : public QObject
{
    Q_OBJECT

public Q_SLOTS:
    void qmlEngineAvailable(QQmlEngine *pEngine)
    {
        // Against the installed package the engine finds the module through
        // the environment's import path alone.
        if (!qEnvironmentVariableIsSet("ZU_QML_TEST_INSTALLED"))
            pEngine->addImportPath(QStringLiteral(ZU_QML_IMPORT_DIR));
        QQmlContext *pContext = pEngine->rootContext();
        pContext->setContextProperty(QStringLiteral("zuPython"), QStringLiteral(ZU_PYTHON_PATH));
        pContext->setContextProperty(QStringLiteral("zuCompanion"),
                                     QStringLiteral(ZU_QML_COMPANION));
        pContext->setContextProperty(QStringLiteral("zuCompanionDir"),
                                     QStringLiteral(ZU_COMPANION_DIR));
    }
};

QUICK_TEST_MAIN_WITH_SETUP(tst_qml, ZuQmlTestSetup)

#include "tst_qml.moc"
