// SPDX-License-Identifier: MIT
#include "ZuCheckConnection.h"

#include "ZuStreamSocket.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>
#include <QtNetwork/QAbstractSocket>
#include <QtNetwork/QLocalSocket>

namespace {

// Bounds the wait for our own bytes to leave; loopback takes them at once.
constexpr int kWriteWaitMs = 5000;
// What Qt may buffer for one read, so that one wait cannot take more than this.
constexpr qint64 kReadBufferBytes = 1024 * 1024;

} // namespace

// Takes ownership of pSocket. The budget is shared and must outlive the connection, whose
// destructor still writes to it; pTranscript may be null.
ZuCheckConnection::ZuCheckConnection(QIODevice *pSocket, int nNumber, bool bServerRole,
                                     ZuCheckBudget *pBudget, ZuCheckTranscript *pTranscript)
    : ledger(bServerRole)
    , m_pSocket(pSocket)
    , m_nNumber(nNumber)
    , m_pBudget(pBudget)
    , m_pTranscript(pTranscript)
{
    if (auto *pTcp = qobject_cast<QAbstractSocket *>(pSocket))
        pTcp->setReadBufferSize(kReadBufferBytes);
    else if (auto *pLocal = qobject_cast<QLocalSocket *>(pSocket))
        pLocal->setReadBufferSize(kReadBufferBytes);
    // Each of our writes must leave on its own, or a split line would arrive
    // whole: the socket came without Nagle's delay (ZuStreamSocket).
    readAvailable();
}

// Returns the room of the bytes still held to the shared budget.
ZuCheckConnection::~ZuCheckConnection()
{
    ZuStreamSocket::abort(m_pSocket.get());
    m_pBudget->nHeld -= m_baReceived.size();
}

void ZuCheckConnection::send(const QByteArray &baBytes)
{
    bPristine = false;
    if (m_pTranscript)
        m_pTranscript->add(m_nNumber, true, baBytes);
    m_pSocket->write(baBytes);
    // Drains this write before returning, so that the next one cannot join it; a timeout or a
    // broken socket ends the loop.
    while (m_pSocket->bytesToWrite() > 0 && m_pSocket->waitForBytesWritten(kWriteWaitMs)) {
    }
    readAvailable();
}

void ZuCheckConnection::sendBytewise(const QByteArray &baBytes, int nGapMs)
{
    for (char c : baBytes) {
        send(QByteArray(1, c));
        QThread::msleep(ulong(nGapMs));
    }
}

// bDone() is tested before time and closure, so bytes that arrived together with the close still
// count, and a condition that already holds succeeds with nMs 0.
bool ZuCheckConnection::waitUntil(const std::function<bool()> &bDone, int nMs)
{
    QElapsedTimer timer;
    timer.start();
    readAvailable();
    while (!bDone()) {
        const qint64 nLeft = nMs - timer.elapsed();
        if (nLeft <= 0 || m_bClosed)
            return false;
        waitForMore(int(nLeft));
    }
    return true;
}

bool ZuCheckConnection::waitForMore(int nMs)
{
    const int nBefore = m_baReceived.size();
    readAvailable();
    // Blocks only when nothing was already waiting to be read.
    if (m_baReceived.size() == nBefore && !m_bClosed) {
        m_pSocket->waitForReadyRead(nMs);
        readAvailable();
    }
    return m_baReceived.size() > nBefore;
}

void ZuCheckConnection::close()
{
    ZuStreamSocket::disconnect(m_pSocket.get());
    m_bClosed = true;
}

void ZuCheckConnection::forgetScanned()
{
    if (nScan <= 0)
        return;
    QList<int> listStarts;
    for (int i = 0; i < m_listReadStarts.size(); ++i) {
        const int nEnd =
                i + 1 < m_listReadStarts.size() ? m_listReadStarts.at(i + 1) : m_baReceived.size();
        // With reads starting at 0, 10 and 25 and nScan 12, the first is dropped and the others
        // move to 0 and 13; a read cut in the middle keeps its rest.
        if (nEnd > nScan)
            listStarts.append(qMax(0, m_listReadStarts.at(i) - nScan));
    }
    m_listReadStarts = listStarts;
    m_baReceived.remove(0, nScan);
    m_pBudget->nHeld -= nScan;
    nScan = 0;
}

int ZuCheckConnection::readsBetween(int nFrom, int nTo) const
{
    int nReads = 0;
    for (int i = 0; i < m_listReadStarts.size(); ++i) {
        const int nStart = m_listReadStarts.at(i);
        const int nEnd =
                i + 1 < m_listReadStarts.size() ? m_listReadStarts.at(i + 1) : m_baReceived.size();
        // Overlap of half-open ranges: with reads starting at 0, 10 and 25, the range [5, 12)
        // touches two.
        if (nStart < nTo && nEnd > nFrom)
            ++nReads;
    }
    return nReads;
}

void ZuCheckConnection::readAvailable()
{
    if (m_bCutOff)
        return;
    // Checked before reading, so the bytes held never exceed nMax; what is pending is discarded
    // with the socket.
    if (m_pSocket->bytesAvailable() > m_pBudget->nMax - m_pBudget->nHeld) {
        cutOff();
        return;
    }
    const QByteArray baBytes = m_pSocket->readAll();
    if (!baBytes.isEmpty()) {
        m_listReadStarts.append(m_baReceived.size());
        m_baReceived += baBytes;
        m_pBudget->nHeld += baBytes.size();
        if (m_pTranscript)
            m_pTranscript->add(m_nNumber, false, baBytes);
    }
    // Checked after reading, so the last bytes before a close are kept.
    if (!ZuStreamSocket::isConnected(m_pSocket.get()))
        m_bClosed = true;
}

void ZuCheckConnection::cutOff()
{
    // m_bCutOff stops further reads, and m_bClosed ends waits in progress.
    ZuStreamSocket::abort(m_pSocket.get());
    m_bCutOff = true;
    m_bClosed = true;
}
