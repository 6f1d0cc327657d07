// SPDX-License-Identifier: MIT
#include "ZuQmlPlugin.h"

#include "ZuQmlCompanionProcess.h"
#include "ZuQmlReply.h"
#include "ZuQmlSocketClient.h"

#include <QtQml/qqml.h>

// Registers the module's types as version 1.0 under the given uri; Reply is uncreatable, so QML
// can name its enum but not instantiate it.
void ZuQmlPlugin::registerTypes(const char *uri)
{
    qmlRegisterType<ZuQmlCompanionProcess>(uri, 1, 0, "CompanionProcess");
    qmlRegisterType<ZuQmlSocketClient>(uri, 1, 0, "SocketClient");
    qmlRegisterUncreatableType<ZuQmlReply>(uri, 1, 0, "Reply",
                                           QStringLiteral("A Reply comes from send()"));
}
