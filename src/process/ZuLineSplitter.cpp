// SPDX-License-Identifier: MIT
#include "ZuLineSplitter.h"

namespace {

// Turns chunks of bytes into lines: feed() joins new data to the kept rest and cuts off what is
// complete, and finish() gives out that rest.
QByteArray withoutCarriageReturn(QByteArray baLine)
{
    if (baLine.endsWith('\r'))
        baLine.chop(1);
    return baLine;
}

} // namespace

QList<QByteArray> ZuLineSplitter::feed(const QByteArray &baData, QList<bool> *pListCut)
{
    QList<QByteArray> listLines;
    m_baPartial += baData;
    int nStart = 0;
    for (;;) {
        const int nEnd = m_baPartial.indexOf('\n', nStart);
        const int nLimit = nStart + m_nMaxLine;
        if (nEnd >= 0 && nEnd <= nLimit) {
            listLines.append(withoutCarriageReturn(m_baPartial.mid(nStart, nEnd - nStart)));
            if (pListCut)
                pListCut->append(false);
            nStart = nEnd + 1;
        } else if (m_baPartial.size() - nStart > m_nMaxLine) {
            // Cut only once a byte past the bound has come, so that a line of
            // exactly the bound is one line however the reads divide it.
            listLines.append(m_baPartial.mid(nStart, m_nMaxLine));
            if (pListCut)
                pListCut->append(true);
            nStart = nLimit;
        } else {
            break;
        }
    }
    m_baPartial.remove(0, nStart);
    return listLines;
}

QByteArray ZuLineSplitter::finish()
{
    QByteArray baLast = withoutCarriageReturn(m_baPartial);
    m_baPartial.clear();
    return baLast;
}
