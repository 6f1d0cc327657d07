// SPDX-License-Identifier: MIT
#ifndef ZUCHECKREPORT_H
#define ZUCHECKREPORT_H

#include "ZuCheckCase.h"
#include "ZuCheckConnection.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QTextStream>

// The outcome of one case as it is shown and written to a report.
struct ZuCheckOutcome {
    QString strId;
    QString strTitle;
    ZuCheckResult result;
    qint64 nMs = 0;
};

// Prints one line per case, the bytes of a case on request, the summary, and a JUnit file.
class ZuCheckReport
{
public:
    ZuCheckReport(QTextStream &out, bool bVerbose);

    void add(const ZuCheckCase &checkCase, const ZuCheckResult &result, qint64 nMs,
             const ZuCheckTranscript &transcript);
    void printSummary();
    bool writeJUnit(const QString &strPath, QString &strError) const;

    int count(ZuCheckVerdict verdict) const;

private:
    void printTranscript(const ZuCheckTranscript &transcript);

    QTextStream &m_out;
    bool m_bVerbose;
    QList<ZuCheckOutcome> m_listOutcomes;
};

#endif // ZUCHECKREPORT_H
