// SPDX-License-Identifier: MIT
// The D-Bus end of the peer-to-peer round-trip row: a QDBusServer on a local
// socket that answers each call of bench.Peer.Request with a string of
// --answer bytes carrying the request's id, as bench_companion's frames do.
// D-Bus has no plain-POSIX end worth comparing, so this one is a Qt program.
//
//   bench_dbuspeer --unix PATH --answer N
//
// Prints "path PATH" once listening; ends when its standard input closes.

#include "BenchWire.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QSocketNotifier>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusError>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusServer>
#include <QtDBus/QDBusVirtualObject>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Answers every call on its path without moc'd slots or introspection data.
class PeerObject : public QDBusVirtualObject
{
public:
    explicit PeerObject(int nAnswer)
        : m_strAnswer(
                QString::fromStdString(BenchWire::answerPayload("0000", std::size_t(nAnswer))))
    {
    }

    QString introspect(const QString &) const override { return QString(); }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (message.type() != QDBusMessage::MethodCallMessage
            || message.member() != QLatin1String("Request") || message.arguments().isEmpty())
            return false;
        const QString strLine = message.arguments().constFirst().toString();
        if (strLine.size() < 4)
            return false;
        m_strAnswer.replace(0, 4, strLine.left(4));
        return connection.send(message.createReply(m_strAnswer));
    }

private:
    QString m_strAnswer;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString strPath;
    int nAnswer = 32;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--unix") == 0)
            strPath = QString::fromLocal8Bit(argv[i + 1]);
        else if (std::strcmp(argv[i], "--answer") == 0)
            nAnswer = std::atoi(argv[i + 1]);
    }
    if (strPath.isEmpty()) {
        std::fprintf(stderr, "usage: bench_dbuspeer --unix PATH [--answer BYTES]\n");
        return 2;
    }

    PeerObject object(nAnswer);
    QDBusServer server(QStringLiteral("unix:path=") + strPath);
    if (!server.isConnected()) {
        std::fprintf(stderr, "bench_dbuspeer: %s\n", qPrintable(server.lastError().message()));
        return 2;
    }
    QObject::connect(&server, &QDBusServer::newConnection, &app,
                     [&object](const QDBusConnection &connection) {
                         QDBusConnection peer(connection);
                         peer.registerVirtualObject(QStringLiteral("/bench"), &object);
                     });

    QSocketNotifier stdinNotifier(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&stdinNotifier, &QSocketNotifier::activated, &app, [&] {
        char discard[64];
        if (read(STDIN_FILENO, discard, sizeof discard) <= 0)
            QCoreApplication::quit();
    });
    std::printf("path %s\n", qPrintable(strPath));
    std::fflush(stdout);
    return QCoreApplication::exec();
}
