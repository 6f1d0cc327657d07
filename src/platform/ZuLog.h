#ifndef ZULOG_H
#define ZULOG_H

#include <QtCore/qglobal.h>

// The host's logging function, exported under its plain name by the Utility
// library. Default visibility on the import side too, so that a library built
// with hidden visibility still leaves Log for the loader to resolve.
#if defined(ZU_UTILITY_BUILD)
#  define ZU_UTILITY_API Q_DECL_EXPORT
#else
#  define ZU_UTILITY_API Q_DECL_IMPORT
#endif

extern "C" ZU_UTILITY_API void Log(const char *tag, int level, const char *format, ...)
        Q_ATTRIBUTE_FORMAT_PRINTF(3, 4);

#endif // ZULOG_H
