// SPDX-License-Identifier: MIT
#ifndef ZUCHILDERRORLOG_H
#define ZUCHILDERRORLOG_H

#include "ZuLineSplitter.h"
#include "platform/ZuLogLimiter.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

// One child's standard error: cut into bounded lines, and each line's first
// piece logged escaped and limited in rate. One per child, one thread.
class ZuChildErrorLog
{
public:
    struct Line {
        QByteArray baText;
        bool bCut; // cut at the splitter's bound: the next line continues it
    };

    ZuChildErrorLog(const QString &strName, const char *pTag, int nLevel);

    // The complete lines in baBytes, and once bFinished the unended rest.
    QList<Line> feed(const QByteArray &baBytes, bool bFinished);
    // Logs line unless it continues one that was cut.
    void log(const Line &line);
    // Says what the rate limit held back, as the child ends.
    void finish() { m_limiter.finish(); }

private:
    const QString m_strName;
    const QByteArray m_baLabel;
    const char *const m_pTag;
    const int m_nLevel;
    ZuLineSplitter m_splitter;
    ZuLogLimiter m_limiter;
    bool m_bLastCut = false;
};

#endif // ZUCHILDERRORLOG_H
