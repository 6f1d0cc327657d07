// SPDX-License-Identifier: MIT
#include "ZuLineReader.h"

#include <QtCore/QSocketNotifier>

#include <cerrno>
#include <unistd.h>

// Splits standard input into lines as the event loop reports it readable. Each read is appended to
// a buffer, complete lines are emitted from it, and the unfinished tail waits for the next read.
// End of input or an invalid line switches the notifier off for good.
ZuLineReader::ZuLineReader(QObject *parent)
    : QObject(parent)
{
}

ZuLineReader::~ZuLineReader() = default;

void ZuLineReader::start()
{
    m_pNotifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(m_pNotifier, &QSocketNotifier::activated, this, &ZuLineReader::slReadable);
}

bool ZuLineReader::isFinished() const
{
    return m_bFinished;
}

bool ZuLineReader::emitLine(const char *pData, int nSize)
{
    ++m_nLine;
    const QString strLine = QString::fromUtf8(pData, nSize);
    // Invalid bytes decode to U+FFFD, which does not encode back to them.
    if (strLine.toUtf8() != QByteArray::fromRawData(pData, nSize)) {
        m_pNotifier->setEnabled(false);
        m_baBuffer.clear();
        m_bFinished = true;
        Q_EMIT sgInvalidLine(m_nLine);
        return false;
    }
    Q_EMIT sgLine(strLine);
    return true;
}

void ZuLineReader::slReadable()
{
    if (m_bFinished)
        return;
    char buffer[65536];
    // One read per notification: the notifier says a read will not block, not how much there is.
    const ssize_t nRead = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // Nothing was read, but input has not ended; the next notification tries again.
    if (nRead < 0 && (errno == EINTR || errno == EAGAIN))
        return;

    if (nRead > 0)
        m_baBuffer.append(buffer, static_cast<int>(nRead));
    int nStart = 0;
    for (int nEnd = m_baBuffer.indexOf('\n', m_nSearched); nEnd >= 0;
         nEnd = m_baBuffer.indexOf('\n', nStart)) {
        // A refused line has already cleared the buffer, so nStart no longer applies.
        if (!emitLine(m_baBuffer.constData() + nStart, nEnd - nStart))
            return;
        nStart = nEnd + 1;
    }
    m_baBuffer.remove(0, nStart);
    // After "ab\ncd" the tail "cd" remains and the next search starts at 2.
    m_nSearched = m_baBuffer.size();

    // Zero is end of input; other read errors end it the same way.
    if (nRead <= 0) {
        m_pNotifier->setEnabled(false);
        if (!m_baBuffer.isEmpty() && !emitLine(m_baBuffer.constData(), m_baBuffer.size()))
            return;
        m_baBuffer.clear();
        m_bFinished = true;
        Q_EMIT sgFinished();
    }
}
