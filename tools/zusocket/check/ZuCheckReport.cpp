// SPDX-License-Identifier: MIT
#include "ZuCheckReport.h"

#include "ZuCheckStream.h"

#include <QtCore/QFile>
#include <QtCore/QXmlStreamWriter>

// Collects the outcome of each case and prints it at once, then derives the totals and the JUnit
// file from the collected list. add() is the only way in, so printSummary() and writeJUnit() cover
// just the cases added before they are called. The text goes to a stream the report refers to but
// does not own, which must outlive it; the JUnit file is opened separately and its failure is
// returned to the caller.
ZuCheckReport::ZuCheckReport(QTextStream &out, bool bVerbose)
    : m_out(out)
    , m_bVerbose(bVerbose)
{
}

void ZuCheckReport::add(const ZuCheckCase &checkCase, const ZuCheckResult &result, qint64 nMs,
                        const ZuCheckTranscript &transcript)
{
    m_listOutcomes.append(
            {QString::fromLatin1(checkCase.id), QString::fromUtf8(checkCase.title), result, nMs});
    // A result without a message, such as a plain pass, shows the case's title, so the line is not
    // left empty.
    const QString strText =
            result.strMessage.isEmpty() ? QString::fromUtf8(checkCase.title) : result.strMessage;
    // Pads the id to four characters to keep the verdicts in one column: "1.1" gets one space more
    // than "1.10" would.
    m_out << QString::fromLatin1(checkCase.id).leftJustified(4) << ' '
          << zuCheckVerdictName(result.verdict) << "  " << strText << '\n';
    if (m_bVerbose)
        printTranscript(transcript);
    // Flushed per case, so that a finished case is visible while the next one still waits for its
    // answer.
    m_out.flush();
}

void ZuCheckReport::printTranscript(const ZuCheckTranscript &transcript)
{
    for (const ZuCheckTransfer &transfer : transcript.listTransfers) {
        m_out << "      #" << transfer.nConnection << (transfer.bSent ? " sent " : " recv ")
              << QString::number(transfer.nBytes).rightJustified(6) << " B  "
              << ZuCheckStream::dump(transfer.baBytes, ZuCheckTranscript::kMaxBytes);
        // The transcript may keep fewer bytes than were transferred: with 100 transferred and 64
        // kept, this adds "... 36 more bytes".
        if (transfer.nBytes > transfer.baBytes.size())
            m_out << " ... " << transfer.nBytes - transfer.baBytes.size() << " more bytes";
        m_out << '\n';
    }
    // Transfers that were counted but not kept are told as a number only.
    if (transcript.nMore > 0)
        m_out << "      ... " << transcript.nMore << " more transfers\n";
}

// Counts anew on each call, so there is no total to keep in step with the list.
int ZuCheckReport::count(ZuCheckVerdict verdict) const
{
    int nCount = 0;
    for (const ZuCheckOutcome &outcome : m_listOutcomes)
        nCount += outcome.result.verdict == verdict ? 1 : 0;
    return nCount;
}

void ZuCheckReport::printSummary()
{
    m_out << count(ZuCheckVerdict::Pass) << " passed, " << count(ZuCheckVerdict::Fail)
          << " failed, " << count(ZuCheckVerdict::Warn) << " warnings, "
          << count(ZuCheckVerdict::Info) << " info\n";
    m_out.flush();
}

// Writes one testsuite with one testcase per outcome, in the order they were added. Returns false
// with a reason in strError when the file cannot be opened or a write error is seen; an existing
// file is emptied on opening, so its old content is gone even then.
bool ZuCheckReport::writeJUnit(const QString &strPath, QString &strError) const
{
    QFile file(strPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        strError = QStringLiteral("cannot write %1: %2").arg(strPath, file.errorString());
        return false;
    }
    // Summed in whole milliseconds and divided once, so no rounding adds up; 1500 ms becomes
    // "1.500".
    qint64 nTotalMs = 0;
    for (const ZuCheckOutcome &outcome : m_listOutcomes)
        nTotalMs += outcome.nMs;
    const QString strTests = QString::number(m_listOutcomes.size());
    const QString strFailures = QString::number(count(ZuCheckVerdict::Fail));
    const QString strTime = QString::number(double(nTotalMs) / 1000.0, 'f', 3);

    // The writer escapes the text it is given, so messages with "<" or "&" from a companion's
    // bytes can be passed as they are.
    QXmlStreamWriter xml(&file);
    xml.setAutoFormatting(true);
    xml.writeStartDocument();
    xml.writeStartElement(QStringLiteral("testsuites"));
    xml.writeAttribute(QStringLiteral("tests"), strTests);
    xml.writeAttribute(QStringLiteral("failures"), strFailures);
    xml.writeAttribute(QStringLiteral("time"), strTime);
    xml.writeStartElement(QStringLiteral("testsuite"));
    xml.writeAttribute(QStringLiteral("name"), QStringLiteral("zusocket check"));
    xml.writeAttribute(QStringLiteral("tests"), strTests);
    xml.writeAttribute(QStringLiteral("failures"), strFailures);
    // No verdict stands for an error or a skipped case, so both numbers are fixed.
    xml.writeAttribute(QStringLiteral("errors"), QStringLiteral("0"));
    xml.writeAttribute(QStringLiteral("skipped"), QStringLiteral("0"));
    xml.writeAttribute(QStringLiteral("time"), strTime);
    // JUnit has no warnings; they are counted here and told in each case's output.
    xml.writeStartElement(QStringLiteral("properties"));
    xml.writeStartElement(QStringLiteral("property"));
    xml.writeAttribute(QStringLiteral("name"), QStringLiteral("warnings"));
    xml.writeAttribute(QStringLiteral("value"), QString::number(count(ZuCheckVerdict::Warn)));
    xml.writeEndElement();
    xml.writeEndElement();
    for (const ZuCheckOutcome &outcome : m_listOutcomes) {
        xml.writeStartElement(QStringLiteral("testcase"));
        // The part of the id before the first dot groups the cases: "4.7" gives
        // zusocket.check.section4.
        xml.writeAttribute(QStringLiteral("classname"),
                           QStringLiteral("zusocket.check.section")
                                   + outcome.strId.section(QLatin1Char('.'), 0, 0));
        xml.writeAttribute(QStringLiteral("name"),
                           outcome.strId + QLatin1Char(' ') + outcome.strTitle);
        xml.writeAttribute(QStringLiteral("time"),
                           QString::number(double(outcome.nMs) / 1000.0, 'f', 3));
        // Only Fail becomes a failure element, which keeps the elements in step with the failures
        // attribute. Other verdicts with a message go to system-out, with the verdict's name in
        // front so that a warning can be told from an info.
        if (outcome.result.isFail()) {
            xml.writeStartElement(QStringLiteral("failure"));
            xml.writeAttribute(QStringLiteral("message"), outcome.result.strMessage);
            xml.writeCharacters(outcome.result.strMessage);
            xml.writeEndElement();
        } else if (!outcome.result.strMessage.isEmpty()) {
            xml.writeTextElement(QStringLiteral("system-out"),
                                 zuCheckVerdictName(outcome.result.verdict) + QStringLiteral(": ")
                                         + outcome.result.strMessage);
        }
        xml.writeEndElement();
    }
    xml.writeEndElement();
    xml.writeEndElement();
    xml.writeEndDocument();
    // The writing calls above return nothing, so the file is asked once at the end whether one of
    // them failed.
    if (file.error() != QFileDevice::NoError) {
        strError = QStringLiteral("cannot write %1: %2").arg(strPath, file.errorString());
        return false;
    }
    return true;
}
