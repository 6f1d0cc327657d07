// SPDX-License-Identifier: MIT
#include "ZuChildErrorLog.h"

#include "connection/ZuWireTrace.h"
#include "platform/ZuLog.h"

namespace {

// The most of one line that goes to the log.
constexpr int kLogLineBytes = 4096;

} // namespace

ZuChildErrorLog::ZuChildErrorLog(const QString &strName, const char *pTag, int nLevel)
    : m_strName(strName)
    , m_baLabel(strName.toUtf8() + ": standard error")
    , m_pTag(pTag)
    , m_nLevel(nLevel)
    , m_limiter(pTag, nLevel)
{
}

QList<ZuChildErrorLog::Line> ZuChildErrorLog::feed(const QByteArray &baBytes, bool bFinished)
{
    QList<bool> listCut;
    const QList<QByteArray> listText = m_splitter.feed(baBytes, &listCut);
    QList<Line> listLines;
    for (int i = 0; i < listText.size(); ++i)
        listLines.append({listText.at(i), i < listCut.size() && listCut.at(i)});
    if (bFinished) {
        const QByteArray baLast = m_splitter.finish();
        if (!baLast.isEmpty())
            listLines.append({baLast, false});
    }
    return listLines;
}

// Escaped as the wire trace is, so that no control reaches a terminal or a
// viewer of the log, cut at kLogLineBytes, and limited in rate.
void ZuChildErrorLog::log(const Line &line)
{
    const bool bContinues = m_bLastCut;
    m_bLastCut = line.bCut;
    if (bContinues || !zuLogEnabled(m_pTag, m_nLevel) || !m_limiter.admit(0, m_baLabel.constData()))
        return;
    const QByteArray &baLine = line.baText;
    const QByteArray baText = line.bCut
            ? ZuWireTrace::escaped(baLine.constData(), kLogLineBytes, kLogLineBytes)
                    + "... (more than " + QByteArray::number(baLine.size()) + " bytes)"
            : ZuWireTrace::escaped(baLine.constData(), baLine.size(), kLogLineBytes);
    Log(m_pTag, m_nLevel, "%s: %s", qUtf8Printable(m_strName), baText.constData());
}
