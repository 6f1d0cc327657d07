// SPDX-License-Identifier: MIT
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

// Whether Log would write a line of this tag and level. Optional: a host's
// own Utility may lack it, and the library then calls Log every time.
#if defined(ZU_UTILITY_BUILD) || !defined(Q_CC_GNU)
extern "C" ZU_UTILITY_API bool LogEnabled(const char *tag, int level);
#else
extern "C" ZU_UTILITY_API bool LogEnabled(const char *tag, int level) __attribute__((weak));
#endif

// True unless the host's Utility says the line would be dropped, so that a
// disabled line costs no formatting of its arguments.
inline bool zuLogEnabled(const char *pTag, int nLevel)
{
#if defined(Q_CC_GNU) && !defined(ZU_UTILITY_BUILD)
    return !LogEnabled || LogEnabled(pTag, nLevel);
#else
    return LogEnabled(pTag, nLevel);
#endif
}

#endif // ZULOG_H
