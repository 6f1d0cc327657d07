// SPDX-License-Identifier: MIT
#include "ZuLocalName.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace ZuLocalName {

// Sorts a name into empty, path or bare, and reads the environment only for a bare one.
QString path(const QString &strName)
{
    if (strName.isEmpty())
        return QString();
    if (strName.contains(QLatin1Char('/')))
        return QFileInfo(strName).absoluteFilePath();
    const QString strRuntime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QString strFolder = strRuntime.isEmpty() ? QDir::tempPath() : strRuntime;
    // cleanPath drops a trailing slash, so "/tmp/" and "zu" join as "/tmp/zu".
    return QDir::cleanPath(strFolder) + QLatin1Char('/') + strName;
}

} // namespace ZuLocalName
