// SPDX-License-Identifier: MIT
#include "ZuProxyConnection.h"

#include "ZuToolSupport.h"

#include "check/ZuStreamSocket.h"
#include <QtCore/QDateTime>
#include <QtNetwork/QAbstractSocket>
#include <QtNetwork/QLocalSocket>

#if defined(__GLIBC__)
#  include <malloc.h>
#endif

namespace {

// Qt reads at most this much ahead of the proxy, so a side that is not read
// stops being read from the kernel too, and the peer's writes wait there.
constexpr qint64 kReadAhead = 256 * 1024;
// Below this a drained buffer is not worth handing back to the system.
constexpr qint64 kReleaseAfter = 4 * 1024 * 1024;

void limitReadAhead(QIODevice *pSocket)
{
    if (auto *pTcp = qobject_cast<QAbstractSocket *>(pSocket))
        pTcp->setReadBufferSize(kReadAhead);
    else if (auto *pLocal = qobject_cast<QLocalSocket *>(pSocket))
        pLocal->setReadBufferSize(kReadAhead);
}

// The allocator keeps freed heap pages for reuse; after a burst of many
// megabytes they are returned, so the proxy shrinks back to its usual size.
void releaseFreedMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

} // namespace

ZuProxyConnection::ZuProxyConnection(QIODevice *pAccepted, const ZuEndpoint &target,
                                     const Settings &settings, QObject *parent)
    : QObject(parent)
    , m_nNumber(settings.nNumber)
    , m_bRaw(settings.bRaw)
    , m_nMaxFrameSize(settings.nMaxFrameSize)
    , m_nMaxUnwritten(settings.nMaxUnwritten)
{
    // Printed first, so that every record of this connection comes after it.
    ZuTool::printJson(
            QJsonObject{{QStringLiteral("connection"), m_nNumber}, {QStringLiteral("open"), true}});
    // Both sockets come without Nagle's delay (ZuStreamSocket), so that each
    // side gets what the other wrote at once.
    m_accepted.pSocket = pAccepted;
    pAccepted->setParent(this);
    m_target.pSocket = ZuStreamSocket::create(target, this);
    limitReadAhead(m_accepted.pSocket);
    limitReadAhead(m_target.pSocket);
    connect(m_accepted.pSocket, &QIODevice::readyRead, this,
            [this] { forward(m_accepted, m_target, true); });
    connect(m_target.pSocket, &QIODevice::readyRead, this,
            [this] { forward(m_target, m_accepted, false); });
    connect(m_accepted.pSocket, &QIODevice::bytesWritten, this,
            [this] { written(m_accepted, m_target, false); });
    connect(m_target.pSocket, &QIODevice::bytesWritten, this,
            [this] { written(m_target, m_accepted, true); });
    ZuStreamSocket::onDisconnected(m_accepted.pSocket, this,
                                   [this] { closed(m_accepted, m_target, true); });
    ZuStreamSocket::onDisconnected(m_target.pSocket, this,
                                   [this] { closed(m_target, m_accepted, false); });
    ZuStreamSocket::onConnected(m_target.pSocket, this, [this] {
        m_bTargetUp = true;
        if (!m_baPending.isEmpty())
            m_target.pSocket->write(m_baPending);
        m_baPending = QByteArray();
        m_timerConnect.stop();
        if (m_accepted.bClosed)
            ZuStreamSocket::disconnect(m_target.pSocket);
    });
    ZuStreamSocket::onConnectFailed(m_target.pSocket, this,
                                    [this] { targetFailed(m_target.pSocket->errorString()); });
    m_timerConnect.setSingleShot(true);
    connect(&m_timerConnect, &QTimer::timeout, this, [this, target, settings] {
        if (m_bTargetUp || m_bTargetGone)
            return;
        targetFailed(QStringLiteral("%1 did not accept the connection within %2 ms")
                             .arg(target.text())
                             .arg(settings.nTimeoutMs));
        ZuStreamSocket::abort(m_target.pSocket);
    });
    m_timerConnect.start(settings.nTimeoutMs);
    ZuStreamSocket::start(m_target.pSocket, target);
    // Bytes may have come before this object was wired to the socket.
    if (m_accepted.pSocket->bytesAvailable() > 0)
        forward(m_accepted, m_target, true);
}

ZuProxyConnection::~ZuProxyConnection() = default;

void ZuProxyConnection::forward(Side &from, Side &to, bool bFromAccepted, bool bForce)
{
    if (from.bPaused && !bForce)
        return;
    const QByteArray baBytes = from.pSocket->readAll();
    if (baBytes.isEmpty())
        return;
    if (ZuStreamSocket::isConnected(to.pSocket))
        to.pSocket->write(baBytes);
    else if (&to == &m_target && !m_bTargetUp && !m_bTargetGone)
        m_baPending += baBytes;
    const qint64 nUnwritten = unwritten(to);
    to.nPeakUnwritten = qMax(to.nPeakUnwritten, nUnwritten);
    // What Qt has read ahead stays unread, so the kernel's buffers fill and the peer waits.
    if (nUnwritten > m_nMaxUnwritten)
        from.bPaused = true;
    decode(from, bFromAccepted, baBytes);
}

qint64 ZuProxyConnection::unwritten(const Side &side) const
{
    return side.pSocket->bytesToWrite() + (&side == &m_target ? m_baPending.size() : 0);
}

void ZuProxyConnection::written(Side &to, Side &from, bool bFromAccepted)
{
    const qint64 nUnwritten = unwritten(to);
    if (nUnwritten == 0 && to.nPeakUnwritten >= kReleaseAfter) {
        to.nPeakUnwritten = 0;
        releaseFreedMemory();
    }
    if (from.bPaused && nUnwritten <= m_nMaxUnwritten / 2) {
        from.bPaused = false;
        forward(from, to, bFromAccepted);
    }
}

void ZuProxyConnection::decode(Side &from, bool bFromAccepted, const QByteArray &baBytes)
{
    QList<QJsonObject> listRecords;
    if (!from.pDecoder) {
        from.baEarly += baBytes;
        // "FCS" and "SYN" part at the first byte; three bytes are needed only for an odd start.
        const bool bFrames = from.baEarly.startsWith('F');
        const bool bLines = from.baEarly.startsWith('S');
        if (!bFrames && !bLines && from.baEarly.size() < 3)
            return;
        const ZuWireDecoder::Kind kind = bFrames ? ZuWireDecoder::Frames : ZuWireDecoder::Lines;
        // A host that connected to the proxy is a request client, so its lines carry the envelope.
        const bool bHostConnected = (kind == ZuWireDecoder::Lines) == bFromAccepted;
        from.pDecoder =
                std::make_unique<ZuWireDecoder>(kind, bHostConnected, m_bRaw, m_nMaxFrameSize);
        from.pDecoder->setOutstanding(&m_setOutstanding);
        from.pDecoder->feed(from.baEarly, listRecords);
        from.baEarly.clear();
    } else {
        from.pDecoder->feed(baBytes, listRecords);
    }
    print(from, listRecords);
}

void ZuProxyConnection::closed(Side &from, Side &to, bool bFromAccepted)
{
    if (from.bClosed)
        return;
    // Its last bytes go on even while it is paused: at most what Qt read ahead.
    if (from.pSocket->bytesAvailable() > 0)
        forward(from, to, bFromAccepted, true);
    from.bClosed = true;
    if (from.pDecoder) {
        QList<QJsonObject> listRecords;
        from.pDecoder->finish(listRecords);
        print(from, listRecords);
    }
    // Bytes already written still go out: disconnectFromHost sends them first,
    // and the other side's own disconnected signal comes back here.
    const bool bConnecting = &to == &m_target && !m_bTargetUp && !m_bTargetGone;
    if (ZuStreamSocket::isConnected(to.pSocket))
        ZuStreamSocket::disconnect(to.pSocket);
    else if (!bConnecting)
        to.bClosed = true;
    // Still connecting: the pending bytes go out once it is up, and then it is closed.
    if (m_accepted.bClosed && m_target.bClosed && !m_bDone) {
        m_bDone = true;
        ZuTool::printJson(QJsonObject{{QStringLiteral("connection"), m_nNumber},
                                      {QStringLiteral("closed"), true}});
        Q_EMIT sgClosed();
    }
}

void ZuProxyConnection::targetFailed(const QString &strError)
{
    if (m_bTargetGone)
        return;
    m_timerConnect.stop();
    ZuTool::printJson(QJsonObject{{QStringLiteral("connection"), m_nNumber},
                                  {QStringLiteral("error"), strError}});
    m_bTargetGone = true;
    closed(m_target, m_accepted, false);
}

void ZuProxyConnection::print(const Side &from, const QList<QJsonObject> &listRecords)
{
    if (listRecords.isEmpty())
        return;
    const QString strTime = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    for (QJsonObject object : listRecords) {
        object.insert(QStringLiteral("time"), strTime);
        object.insert(QStringLiteral("connection"), m_nNumber);
        object.insert(QStringLiteral("from"),
                      from.pDecoder->kind() == ZuWireDecoder::Lines ? QStringLiteral("host")
                                                                    : QStringLiteral("companion"));
        ZuTool::printJson(object);
    }
}
