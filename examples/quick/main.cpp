// SPDX-License-Identifier: MIT
// The Quick window of Main.qml, started with its companion's command line:
//
//     quick-host [--ask TEXT] [--screenshot FILE] PROGRAM [ARGUMENT...]
//
// --ask sends TEXT once the companion is ready (each one given, in turn),
// prints the answers and quits;
// with --screenshot it saves a picture of the window first.
#include <QtCore/QCommandLineParser>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTextStream>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPixmap>
#include <QtGui/QScreen>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickWindow>

namespace {

// Reports the window's progress on standard output for a run with --ask.
class ZuQuickRun : public QObject
{
    Q_OBJECT

public:
    // started runs from the program's start, so that "ready after" counts it all.
    ZuQuickRun(const QElapsedTimer &started, QQuickWindow *pWindow, int nRequests,
               const QString &strScreenshot)
        : m_started(started)
        , m_pWindow(pWindow)
        , m_nRequests(nRequests)
        , m_strScreenshot(strScreenshot)
    {
    }

public Q_SLOTS:
    void slReady()
    {
        QTextStream(stdout) << "ready after " << m_started.elapsed() << " ms" << Qt::endl;
    }

    void slAnswered(const QString &strText)
    {
        QTextStream(stdout) << "answer " << strText << Qt::endl;
        if (++m_nAnswers < m_nRequests)
            return;
        if (m_strScreenshot.isEmpty()) {
            QCoreApplication::quit();
            return;
        }
        // The picture waits for a frame that shows the answer.
        connect(m_pWindow, &QQuickWindow::frameSwapped, this, &ZuQuickRun::slSave,
                Qt::QueuedConnection);
        m_pWindow->update();
    }

    void slSave()
    {
        QImage image = m_pWindow->grabWindow();
        // The software scene graph of the offscreen platform renders into a
        // backing store that only the screen can read back.
        if (image.isNull())
            image = m_pWindow->screen()->grabWindow(m_pWindow->winId()).toImage();
        if (!image.save(m_strScreenshot)) {
            QTextStream(stderr) << "quick-host: cannot save " << m_strScreenshot << Qt::endl;
            QCoreApplication::exit(1);
            return;
        }
        QCoreApplication::quit();
    }

private:
    const QElapsedTimer m_started;
    QQuickWindow *const m_pWindow;
    const int m_nRequests;
    int m_nAnswers = 0;
    const QString m_strScreenshot;
};

} // namespace

int main(int argc, char *argv[])
{
    QElapsedTimer started;
    started.start();
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("A Qt Quick window asking its companion"));
    parser.addHelpOption();
    const QCommandLineOption askOption(
            QStringLiteral("ask"),
            QStringLiteral("Send TEXT once ready (repeatable), print the answers, quit."),
            QStringLiteral("TEXT"));
    const QCommandLineOption screenshotOption(
            QStringLiteral("screenshot"),
            QStringLiteral("With --ask: save the window's picture to FILE before quitting."),
            QStringLiteral("FILE"));
    parser.addOption(askOption);
    parser.addOption(screenshotOption);
    parser.addPositionalArgument(QStringLiteral("program"),
                                 QStringLiteral("The companion and its arguments."),
                                 QStringLiteral("PROGRAM [ARGUMENT...]"));
    parser.process(app);
    QStringList listCommand = parser.positionalArguments();
    if (listCommand.isEmpty())
        parser.showHelp(2);

    QQmlApplicationEngine engine;
    // Where the installed package put the ZuSocket QML module; the folders of
    // QML2_IMPORT_PATH (Qt 5) or QML_IMPORT_PATH (Qt 6) are searched as well.
    engine.addImportPath(QStringLiteral(ZU_QML_IMPORT_PATH));
    const QString strProgram = listCommand.takeFirst();
    const QStringList listRequests = parser.values(askOption);
    engine.setInitialProperties({{QStringLiteral("program"), strProgram},
                                 {QStringLiteral("companionArguments"), listCommand},
                                 {QStringLiteral("firstRequests"), listRequests}});
    engine.load(QUrl(QStringLiteral("qrc:/Main.qml")));
    auto *pWindow = engine.rootObjects().isEmpty()
            ? nullptr
            : qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    if (!pWindow)
        return 1;

    ZuQuickRun run(started, pWindow, listRequests.size(), parser.value(screenshotOption));
    if (parser.isSet(askOption)) {
        // Signals declared in QML have no C++ member to point at.
        QObject::connect(pWindow, SIGNAL(companionReady()), &run, SLOT(slReady()));
        QObject::connect(pWindow, SIGNAL(answered(QString)), &run, SLOT(slAnswered(QString)));
    }
    return app.exec();
}

#include "main.moc"
