// SPDX-License-Identifier: MIT
#include "ZuLineReader.h"

#include <QtCore/QSocketNotifier>

#include <cerrno>
#include <unistd.h>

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

void ZuLineReader::slReadable()
{
    char buffer[65536];
    // One read per notification: the notifier says a read will not block, not how much there is.
    const ssize_t nRead = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (nRead < 0 && (errno == EINTR || errno == EAGAIN))
        return;

    if (nRead > 0)
        m_baBuffer.append(buffer, static_cast<int>(nRead));
    int nStart = 0;
    for (int nEnd = m_baBuffer.indexOf('\n'); nEnd >= 0; nEnd = m_baBuffer.indexOf('\n', nStart)) {
        Q_EMIT sgLine(QString::fromUtf8(m_baBuffer.constData() + nStart, nEnd - nStart));
        nStart = nEnd + 1;
    }
    m_baBuffer.remove(0, nStart);

    if (nRead <= 0) {
        m_pNotifier->setEnabled(false);
        if (!m_baBuffer.isEmpty())
            Q_EMIT sgLine(QString::fromUtf8(m_baBuffer));
        m_baBuffer.clear();
        m_bFinished = true;
        Q_EMIT sgFinished();
    }
}
