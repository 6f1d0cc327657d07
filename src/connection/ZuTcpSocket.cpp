// SPDX-License-Identifier: MIT
#include "ZuTcpSocket.h"

#include "ZuDirectPath.h"
#include "ZuFailure.h"
#include "ZuFrameReader.h"
#include "ZuInbox.h"
#include "ZuMutexLocker.h"
#include "ZuProtocol.h"
#include "ZuWireTrace.h"

namespace {

constexpr int kShownHeadBytes = 16;
// Qt reads at most this much ahead of the frame cutter, so that a socket left
// unread while the owner lags leaves the rest to TCP flow control.
constexpr qint64 kReadBuffer = 256 * 1024;

} // namespace

ZuTcpSocket::ZuTcpSocket(QObject *parent)
    : QTcpSocket(parent)
{
    connect(this, &QIODevice::readyRead, this, &ZuTcpSocket::slReadyRead);
    connect(this, &QAbstractSocket::disconnected, this, &ZuTcpSocket::slDisconnected);
    connect(this, &QAbstractSocket::stateChanged, this, &ZuTcpSocket::slStateChanged);
    connect(this, &QIODevice::bytesWritten, this, &ZuTcpSocket::slBytesWritten);
    setReadBufferSize(kReadBuffer);
    m_timerHandshake.setSingleShot(true);
    m_timerHandshake.setInterval(ZuProtocol::timeoutMs());
    connect(&m_timerHandshake, &QTimer::timeout, this, &ZuTcpSocket::slHandshakeTimeout);
}

ZuTcpSocket::~ZuTcpSocket()
{
    // ~QAbstractSocket may still Q_EMIT these, when this part of the object is
    // gone and its slots must no longer run.
    disconnect(this, &QIODevice::readyRead, this, &ZuTcpSocket::slReadyRead);
    disconnect(this, &QAbstractSocket::disconnected, this, &ZuTcpSocket::slDisconnected);
    disconnect(this, &QAbstractSocket::stateChanged, this, &ZuTcpSocket::slStateChanged);
    disconnect(this, &QIODevice::bytesWritten, this, &ZuTcpSocket::slBytesWritten);
}

void ZuTcpSocket::setHandshakeTimeout(int nMsecs)
{
    m_bCloseWithoutHandshake = nMsecs > 0;
    m_timerHandshake.setInterval(nMsecs > 0 ? nMsecs : ZuProtocol::timeoutMs());
}

void ZuTcpSocket::sendSyn()
{
    if (state() == ConnectedState) {
        // Without it the kernel holds a small line until the peer's delayed
        // acknowledgement of the one before, some 40 ms.
        setSocketOption(QAbstractSocket::LowDelayOption, 1);
        m_timerHandshake.start();
    }
    writeLine(QByteArray(ZuProtocol::kSyn));
}

void ZuTcpSocket::writePendingLine(const QString &strData)
{
    writeLine(strData.toUtf8());
}

void ZuTcpSocket::slRequest(const QString &strData)
{
    QByteArray baLine = strData.toUtf8();
    baLine += ZuProtocol::kLineTerminator;
    writeBytes(baLine, true);
}

void ZuTcpSocket::slWriteBytes(const QByteArray &baData)
{
    writeBytes(baData, true);
}

void ZuTcpSocket::slResume()
{
    // Draining Qt's buffer has Qt watch the connection again, which it stops
    // doing while the buffer is full.
    slReadyRead();
}

// Hands the bytes over without holding the thread: a blocking wait here would
// run slReadyRead nested inside it, whose own write could leave this wait with
// nothing to send until its timeout. The event loop sends whatever flush()
// could not.
void ZuTcpSocket::writeLine(const QByteArray &baText)
{
    writeBytes(baText + ZuProtocol::kLineTerminator, false);
}

// bQueued: the bytes were counted as queued for this socket when posted.
void ZuTcpSocket::writeBytes(const QByteArray &baData, bool bQueued)
{
    if (state() != ConnectedState) {
        // A line for a connection that is not up is dropped here, so that Qt
        // does not warn once for every one of them.
        if (m_pDirect && bQueued) {
            ZuMutexLocker locker(&m_pDirect->mutex());
            m_pDirect->lineTakenLocked();
        }
        return;
    }
    if (ZuWireTrace::isEnabled())
        ZuWireTrace::written(peerPort(), baData.constData(), baData.size());
    if (m_pDirect) {
        // Closed first, so that a direct write cannot overtake these bytes in
        // Qt's buffer; the lock is not held across write(), whose signals may
        // come back here synchronously.
        ZuMutexLocker locker(&m_pDirect->mutex());
        if (bQueued)
            m_pDirect->lineTakenLocked();
        m_pDirect->closeLocked();
    }
    write(baData);
    flush();
    openDirectPathIfIdle();
}

void ZuTcpSocket::closeDirectPath()
{
    if (!m_pDirect)
        return;
    ZuMutexLocker locker(&m_pDirect->mutex());
    m_pDirect->closeLocked();
}

void ZuTcpSocket::openDirectPathIfIdle()
{
    if (!m_pDirect || !m_bHandshakeDone || state() != ConnectedState || bytesToWrite() > 0)
        return;
    ZuMutexLocker locker(&m_pDirect->mutex());
    if (!m_pDirect->hasQueuedLinesLocked())
        m_pDirect->openLocked(socketDescriptor(), peerPort());
}

void ZuTcpSocket::slStateChanged()
{
    closeDirectPath();
}

void ZuTcpSocket::slBytesWritten()
{
    openDirectPathIfIdle();
}

void ZuTcpSocket::slReadyRead()
{
    if (m_bStopped) {
        skip(bytesAvailable());
        return;
    }
    if (m_pInbox && m_pInbox->isPaused())
        return;
    while (!atEnd())
        m_baBuffer.append(readAll());
    parseFrames();
    if (m_fnFlush)
        m_fnFlush();
}

void ZuTcpSocket::parseFrames()
{
    // Frames are consumed by moving nHead; the buffer is compacted once at the
    // end, so a burst of small frames costs time linear in its bytes.
    int nHead = 0;
    const bool bTrace = ZuWireTrace::isEnabled();
    ZuFrameReader::Status status;
    while ((status = ZuFrameReader::next(m_baBuffer, nHead, m_nLength, m_nOffset, m_nScanned,
                                         m_nMaxFrameSize))
           == ZuFrameReader::Status::Frame) {
        const char *pFrame = m_baBuffer.constData() + nHead;
        if (bTrace)
            ZuWireTrace::received(peerPort(), pFrame, m_nLength);
        m_strMessage = ZuFrameReader::payloadText(pFrame + m_nOffset, m_nLength - m_nOffset);
        nHead += m_nLength;
        m_nLength = 0;
        m_nOffset = 0;
        m_nScanned = 0;

        if (m_strMessage == QLatin1String(ZuProtocol::kSynAck)) {
            m_timerHandshake.stop();
            m_bHandshakeDone = true;
            writeLine(QByteArray(ZuProtocol::kAck));
            Q_EMIT sgConnected();
        } else if (m_fnMessage) {
            m_fnMessage(m_strMessage);
        } else {
            Q_EMIT sgResponse(m_strMessage);
        }
        m_strMessage.clear();
    }
    if (nHead > 0)
        m_baBuffer.remove(0, nHead);

    if (status == ZuFrameReader::Status::Blocked) {
        const QByteArray baHead =
                ZuWireTrace::escaped(m_baBuffer.constData(), m_baBuffer.size(), kShownHeadBytes);
        stopDelivery(ZuFailure::DeliveryStopped,
                     QStringLiteral("Delivery stopped: unreadable frame header \"%1\"")
                             .arg(QString::fromUtf8(baHead)));
    } else if (status == ZuFrameReader::Status::TooLarge) {
        stopDelivery(ZuFailure::FrameTooLarge,
                     QStringLiteral("Delivery stopped: frame of %1 bytes exceeds the limit of %2")
                             .arg(m_nLength)
                             .arg(m_nMaxFrameSize));
    }
}

// Nothing after a head that can never become a frame could ever be
// delivered, so neither it nor anything later is kept.
void ZuTcpSocket::stopDelivery(int nKind, const QString &strText)
{
    m_bStopped = true;
    m_baBuffer = QByteArray();
    m_nLength = 0;
    m_nOffset = 0;
    m_nScanned = 0;
    Q_EMIT sgFailure(nKind, strText);
}

void ZuTcpSocket::slDisconnected()
{
    closeDirectPath();
    // What the companion sent before it closed is delivered, even when the
    // owner lags: the connection is over, and Qt's buffer holds it anyway.
    if (!m_bStopped) {
        while (!atEnd())
            m_baBuffer.append(readAll());
        parseFrames();
        if (m_fnFlush)
            m_fnFlush();
    }
    m_timerHandshake.stop();
    m_baBuffer = QByteArray();
    m_nLength = 0;
    m_nOffset = 0;
    m_nScanned = 0;
}

void ZuTcpSocket::slHandshakeTimeout()
{
    if (!m_bCloseWithoutHandshake) {
        Q_EMIT sgFailure(ZuFailure::HandshakeTimeout,
                         QStringLiteral("No handshake answer within %1 ms")
                                 .arg(m_timerHandshake.interval()));
        return;
    }
    Q_EMIT sgFailure(ZuFailure::HandshakeTimeout,
                     QStringLiteral("No handshake answer within %1 ms: connection closed")
                             .arg(m_timerHandshake.interval()));
    abort();
}
