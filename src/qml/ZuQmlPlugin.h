// SPDX-License-Identifier: MIT
#ifndef ZUQMLPLUGIN_H
#define ZUQMLPLUGIN_H

#include <QtQml/QQmlExtensionPlugin>

/// The Qt 5 form of the ZuSocket QML module: the plugin its qmldir names,
/// registering the types by hand (Qt 6 generates its own from QML_ELEMENT).
class ZuQmlPlugin : public QQmlExtensionPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QQmlExtensionInterface_iid)

public:
    void registerTypes(const char *uri) override;
};

#endif // ZUQMLPLUGIN_H
