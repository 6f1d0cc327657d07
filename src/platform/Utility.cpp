// SPDX-License-Identifier: MIT
#include "ZuLog.h"

#include "ZuMutexLocker.h"

#include <QtCore/QByteArray>
#include <QtCore/QLoggingCategory>
#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QString>

#include <cstdarg>
#include <cstring>

namespace {

// A category keeps only a pointer to its name, so the name lives beside it.
struct ZuLogCategory {
    explicit ZuLogCategory(const QByteArray &baTag)
        : baName(baTag)
        // Routine traces stay quiet unless a logging rule enables debug.
        , category(baName.constData(), QtInfoMsg)
    {
    }

    const QByteArray baName;
    QLoggingCategory category;
};

ZuLogCategory *lookUp(const char *pTag)
{
    static QMutex mutex;
    // Never freed: Log may still be called while the process is shutting down.
    static auto *pMap = new QMap<QByteArray, ZuLogCategory *>;

    const QByteArray baTag(pTag);
    ZuMutexLocker locker(&mutex);
    ZuLogCategory *&pEntry = (*pMap)[baTag];
    if (!pEntry)
        pEntry = new ZuLogCategory(baTag);
    return pEntry;
}

// Callers pass the same tag nearly every time, so each thread remembers its
// last one and a routine call takes neither the lock nor an allocation.
QLoggingCategory &categoryFor(const char *pTag)
{
    thread_local ZuLogCategory *t_pLast = nullptr;
    if (t_pLast && std::strcmp(pTag, t_pLast->baName.constData()) == 0)
        return t_pLast->category;
    t_pLast = lookUp(pTag); // entries are never freed
    return t_pLast->category;
}

QtMsgType messageType(int nLevel)
{
    if (nLevel <= 0)
        return QtDebugMsg;
    return nLevel == 1 ? QtInfoMsg : QtWarningMsg;
}

} // namespace

extern "C" bool LogEnabled(const char *tag, int level)
{
    return tag && categoryFor(tag).isEnabled(messageType(level));
}

extern "C" void Log(const char *tag, int level, const char *format, ...)
{
    if (!tag || !format)
        return;
    const QLoggingCategory &category = categoryFor(tag);
    const QtMsgType type = messageType(level);
    if (!category.isEnabled(type))
        return;

    va_list args;
    va_start(args, format);
    const QString strLine = QString::vasprintf(format, args);
    va_end(args);

    // The category carries the tag, so the message is the line alone.
    QMessageLogger logger(nullptr, 0, nullptr);
    switch (type) {
    case QtDebugMsg:
        logger.debug(category, "%s", qUtf8Printable(strLine));
        break;
    case QtInfoMsg:
        logger.info(category, "%s", qUtf8Printable(strLine));
        break;
    default:
        logger.warning(category, "%s", qUtf8Printable(strLine));
        break;
    }
}
