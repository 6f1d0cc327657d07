// SPDX-License-Identifier: MIT
#include "ZuConnection.h"

#include "ZuDirectPath.h"
#include "ZuFailure.h"
#include "ZuInboundBudget.h"
#include "ZuInbox.h"
#include "ZuWireTrace.h"
#include "platform/ZuMutexLocker.h"
#include "wire/ZuFrameReader.h"
#include "wire/ZuProtocol.h"
#include "wire/ZuWireFrame.h"

namespace {

constexpr int kShownHeadBytes = 16;
// Qt reads at most this much ahead of the frame cutter, so that a socket left
// unread while the owner lags leaves the rest to the transport's flow control.
constexpr qint64 kReadBuffer = 256 * 1024;
// What is read from Qt's buffer goes through one block this size on the
// thread's stack and is cut at once: a block made for every read would be
// mapped and given back again for each read of a flood, and the frame
// cutter's own buffer stays small enough to be kept between reads.
constexpr int kReadChunk = 64 * 1024;

} // namespace

ZuConnection::ZuConnection(ZuTransport *pTransport, QObject *parent)
    : QObject(parent)
    , m_pTransport(pTransport)
    , m_pDevice(pTransport->device())
{
    m_pTransport->setParent(this);
    connect(m_pDevice, &QIODevice::readyRead, this, &ZuConnection::slReadyRead);
    connect(m_pTransport, &ZuTransport::sgDisconnected, this, &ZuConnection::slDisconnected);
    connect(m_pTransport, &ZuTransport::sgStateChanged, this, &ZuConnection::slStateChanged);
    connect(m_pDevice, &QIODevice::bytesWritten, this, &ZuConnection::slBytesWritten);
    m_pTransport->setReadBufferSize(kReadBuffer);
    m_timerHandshake.setSingleShot(true);
    m_timerHandshake.setInterval(ZuProtocol::timeoutMs());
    connect(&m_timerHandshake, &QTimer::timeout, this, &ZuConnection::slHandshakeTimeout);
}

ZuConnection::~ZuConnection()
{
    // The transport's socket may still emit as it goes, when this part of the
    // object is gone and its slots must no longer run.
    QObject::disconnect(m_pDevice, nullptr, this, nullptr);
    QObject::disconnect(m_pTransport, nullptr, this, nullptr);
    delete m_pTransport;
    if (m_pBudget)
        m_pBudget->give(m_nCharged);
}

qint64 ZuConnection::bytesToWrite() const
{
    return m_pDevice->bytesToWrite();
}

void ZuConnection::setHandshakeTimeout(int nMsecs)
{
    m_bCloseWithoutHandshake = nMsecs > 0;
    m_timerHandshake.setInterval(nMsecs > 0 ? nMsecs : ZuProtocol::timeoutMs());
}

void ZuConnection::sendSyn()
{
    if (m_pTransport->isConnected()) {
        m_pTransport->setLowDelay();
        m_timerHandshake.start();
    }
    writeLine(QByteArray(ZuProtocol::kSyn));
}

void ZuConnection::writePendingLine(const QString &strData)
{
    writeLine(strData.toUtf8());
}

void ZuConnection::slRequest(const QString &strData)
{
    writeBytes(ZuWireFrame::line(strData), true);
}

void ZuConnection::slWriteBytes(const QByteArray &baData)
{
    writeBytes(baData, true);
}

void ZuConnection::slResume()
{
    // Draining Qt's buffer has Qt watch the connection again, which it stops
    // doing while the buffer is full.
    slReadyRead();
}

void ZuConnection::slAbort()
{
    m_pTransport->abort();
}

// Hands the bytes over without holding the thread: a blocking wait here would
// run slReadyRead nested inside it, whose own write could leave this wait with
// nothing to send until its timeout. The event loop sends whatever flush()
// could not.
void ZuConnection::writeLine(const QByteArray &baText)
{
    writeBytes(baText + ZuProtocol::kLineTerminator, false);
}

// bQueued: the bytes were counted as queued for this socket when posted.
void ZuConnection::writeBytes(const QByteArray &baData, bool bQueued)
{
    if (!m_pTransport->isConnected()) {
        // A line for a connection that is not up is dropped here, so that Qt
        // does not warn once for every one of them.
        if (m_pDirect && bQueued) {
            ZuMutexLocker locker(&m_pDirect->mutex());
            m_pDirect->lineTakenLocked();
        }
        return;
    }
    if (ZuWireTrace::isEnabled())
        ZuWireTrace::written(m_pTransport->traceLabel(), baData.constData(), baData.size());
    if (m_pDirect) {
        // Closed first, so that a direct write cannot overtake these bytes in
        // Qt's buffer; the lock is not held across write(), whose signals may
        // come back here synchronously.
        ZuMutexLocker locker(&m_pDirect->mutex());
        if (bQueued)
            m_pDirect->lineTakenLocked();
        m_pDirect->closeLocked();
    }
    m_pDevice->write(baData);
    m_pTransport->flush();
    openDirectPathIfIdle();
}

void ZuConnection::closeDirectPath()
{
    if (!m_pDirect)
        return;
    ZuMutexLocker locker(&m_pDirect->mutex());
    m_pDirect->closeLocked();
}

void ZuConnection::openDirectPathIfIdle()
{
    if (!m_pDirect || !m_bHandshakeDone || !m_pTransport->isConnected()
        || m_pDevice->bytesToWrite() > 0)
        return;
    ZuMutexLocker locker(&m_pDirect->mutex());
    if (!m_pDirect->hasQueuedLinesLocked())
        m_pDirect->openLocked(m_pTransport->descriptor(), m_pTransport->traceLabel());
}

void ZuConnection::slStateChanged()
{
    closeDirectPath();
}

void ZuConnection::slBytesWritten()
{
    openDirectPathIfIdle();
}

void ZuConnection::slReadyRead()
{
    if (m_bStopped) {
        m_pDevice->skip(m_pDevice->bytesAvailable());
        return;
    }
    if (m_pInbox && m_pInbox->isPaused())
        return;
    readAndCut();
    if (m_fnFlush)
        m_fnFlush();
}

void ZuConnection::readAndCut()
{
    char chunk[kReadChunk];
    qint64 nRead = 0;
    // A socket closed meanwhile is at its end, and is not read.
    while (!m_bStopped && !m_pDevice->atEnd() && (nRead = m_pDevice->read(chunk, kReadChunk)) > 0) {
        m_reader.append(chunk, int(nRead));
        parseFrames();
    }
    // Nothing after a frame that stopped delivery is ever delivered.
    if (m_bStopped && !m_pDevice->atEnd())
        m_pDevice->skip(m_pDevice->bytesAvailable());
}

void ZuConnection::parseFrames()
{
    const bool bTrace = ZuWireTrace::isEnabled();
    const QByteArray baPeer = bTrace ? m_pTransport->traceLabel() : QByteArray();
    ZuFrameReader::Status status;
    while ((status = m_reader.next()) == ZuFrameReader::Status::Frame) {
        if (bTrace)
            ZuWireTrace::received(baPeer, m_reader.frame(), m_reader.frameLength());
        const char *pPayload = m_reader.payload();
        const int nPayload = m_reader.payloadSize();
        if (ZuProtocol::isHandshakeAnswer(pPayload, nPayload)) {
            m_reader.consume();
            m_timerHandshake.stop();
            m_bHandshakeDone = true;
            writeLine(QByteArray(ZuProtocol::kAck));
            Q_EMIT sgConnected();
            continue;
        }
        if (m_fnPayload) {
            // The reader's bytes stay where they are until compact().
            m_fnPayload(pPayload, nPayload);
            m_reader.consume();
            continue;
        }
        m_message.bAscii = m_bKeepAscii && ZuFrameReader::isPlainAscii(pPayload, nPayload);
        if (m_message.bAscii)
            m_message.baAscii = QByteArray(pPayload, nPayload);
        else
            m_message.strText = ZuFrameReader::payloadText(pPayload, nPayload);
        m_reader.consume();
        if (m_fnMessage)
            m_fnMessage(m_message);
        m_message.strText.clear();
        m_message.baAscii.clear();
    }
    m_reader.compact();

    if (status == ZuFrameReader::Status::Blocked) {
        const QByteArray baHead =
                ZuWireTrace::escaped(m_reader.held(), m_reader.heldSize(), kShownHeadBytes);
        stopDelivery(ZuFailure::DeliveryStopped,
                     QStringLiteral("Delivery stopped: unreadable frame header \"%1\"")
                             .arg(QString::fromUtf8(baHead)));
    } else if (status == ZuFrameReader::Status::TooLarge) {
        stopDelivery(ZuFailure::FrameTooLarge,
                     QStringLiteral("Delivery stopped: frame of %1 bytes exceeds the limit of %2")
                             .arg(m_reader.declaredLength())
                             .arg(m_reader.maxLength()));
    } else if (!chargeBuffer()) {
        const qint64 nWanted =
                m_reader.declaredLength() > 0 ? m_reader.declaredLength() : m_reader.heldSize();
        stopDelivery(ZuFailure::InboundBudget,
                     QStringLiteral("Disconnected: a frame of %1 bytes, partly received, would "
                                    "take the bytes held for all clients past the limit of %2")
                             .arg(nWanted)
                             .arg(m_pBudget->limit()));
        m_pTransport->abort();
    }
}

bool ZuConnection::chargeBuffer()
{
    if (!m_pBudget)
        return true;
    // A frame whose header has come is charged whole at once, so that of
    // companions sending large frames side by side those that fit finish,
    // instead of every one growing until all of them pass the bound.
    qint64 nHeld = m_reader.heldSize();
    if (nHeld > 0 && m_reader.declaredLength() > 0)
        nHeld = qMax<qint64>(m_reader.declaredLength(), nHeld);
    if (nHeld <= m_nCharged) {
        m_pBudget->give(m_nCharged - nHeld);
    } else if (!m_pBudget->take(nHeld - m_nCharged)) {
        return false;
    }
    m_nCharged = nHeld;
    return true;
}

// Nothing after a head that can never become a frame could ever be
// delivered, so neither it nor anything later is kept.
void ZuConnection::stopDelivery(int nKind, const QString &strText)
{
    m_bStopped = true;
    m_reader.clear();
    chargeBuffer();
    Q_EMIT sgFailure(nKind, strText);
}

void ZuConnection::slDisconnected()
{
    closeDirectPath();
    // What the companion sent before it closed is delivered, even when the
    // owner lags: the connection is over, and Qt's buffer holds it anyway.
    if (!m_bStopped) {
        readAndCut();
        if (m_fnFlush)
            m_fnFlush();
    }
    m_timerHandshake.stop();
    m_reader.clear();
    chargeBuffer();
}

void ZuConnection::slHandshakeTimeout()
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
    m_pTransport->abort();
}
