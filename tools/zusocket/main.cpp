#include "ZuCompanionCommand.h"
#include "ZuHandshakeCommand.h"
#include "ZuRequestCommand.h"
#include "ZuServeCommand.h"
#include "ZuToolSupport.h"

#include "check/ZuCheckCommand.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMap>

#include <cstdio>
#include <functional>

namespace {

using ZuCommandMain = std::function<int(const QStringList &)>;

struct ZuCommand {
    QString strName;
    QString strSummary;
    ZuCommandMain main;
};

QList<ZuCommand> commands()
{
    QList<ZuCommand> list{
        {QStringLiteral("request"),
         QStringLiteral("send requests to a companion and print the answers (or --stats)"),
         zuRequestMain},
        {QStringLiteral("serve"),
         QStringLiteral("run a server for companions that connect, print their messages"),
         zuServeMain},
        {QStringLiteral("companion"),
         QStringLiteral("run the reference echo companion (listening, or --connect)"),
         zuCompanionMain},
        {QStringLiteral("handshake"),
         QStringLiteral("time the handshake of a blocking client with a companion"),
         zuHandshakeMain},
    };
    list.append({QStringLiteral("check"),
                 QStringLiteral("check a companion's conformance to the protocol"), zuCheckMain});
    return list;
}

QString usage()
{
    QString strText = QStringLiteral(
        "Usage: zusocket COMMAND [options]\n"
        "Talks the ZuSocket protocol from either side, over 127.0.0.1.\n\n"
        "Commands:\n");
    for (const ZuCommand &command : commands())
        strText += QStringLiteral("  %1 %2\n").arg(command.strName, -10).arg(command.strSummary);
    strText += QStringLiteral(
        "\nzusocket COMMAND --help lists a command's options. Output lines are JSON\n"
        "objects; errors are one line on standard error and a non-zero exit code.\n");
    return strText;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zusocket"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZUSOCKET_VERSION));

    QStringList listArguments = QCoreApplication::arguments();
    listArguments.removeFirst();
    if (listArguments.isEmpty()) {
        std::fputs(usage().toUtf8().constData(), stderr);
        return ZuTool::kExitUsage;
    }
    const QString strCommand = listArguments.takeFirst();
    if (strCommand == QLatin1String("--help") || strCommand == QLatin1String("-h")
        || strCommand == QLatin1String("help")) {
        std::fputs(usage().toUtf8().constData(), stdout);
        return ZuTool::kExitOk;
    }
    if (strCommand == QLatin1String("--version")) {
        std::printf("zusocket %s\n", ZUSOCKET_VERSION);
        return ZuTool::kExitOk;
    }
    for (const ZuCommand &command : commands()) {
        if (command.strName == strCommand)
            return command.main(listArguments);
    }
    std::fprintf(stderr, "zusocket: unknown command \"%s\" (see zusocket --help)\n",
                 qUtf8Printable(strCommand));
    return ZuTool::kExitUsage;
}
