// SPDX-License-Identifier: MIT
#include "ZuProxyConnection.h"

#include "ZuToolSupport.h"

#include "check/ZuStreamSocket.h"
#include <QtCore/QDateTime>

ZuProxyConnection::ZuProxyConnection(QIODevice *pAccepted, const ZuEndpoint &target, int nNumber,
                                     bool bRaw, qint64 nMaxFrameSize, QObject *parent)
    : QObject(parent)
    , m_nNumber(nNumber)
    , m_bRaw(bRaw)
    , m_nMaxFrameSize(nMaxFrameSize)
{
    // Both sockets come without Nagle's delay (ZuStreamSocket), so that each
    // side gets what the other wrote at once.
    m_accepted.pSocket = pAccepted;
    pAccepted->setParent(this);
    m_target.pSocket = ZuStreamSocket::create(target, this);
    connect(m_accepted.pSocket, &QIODevice::readyRead, this,
            [this] { forward(m_accepted, m_target, true); });
    connect(m_target.pSocket, &QIODevice::readyRead, this,
            [this] { forward(m_target, m_accepted, false); });
    ZuStreamSocket::onDisconnected(m_accepted.pSocket, this,
                                   [this] { closed(m_accepted, m_target, true); });
    ZuStreamSocket::onDisconnected(m_target.pSocket, this,
                                   [this] { closed(m_target, m_accepted, false); });
    ZuStreamSocket::onConnected(m_target.pSocket, this, [this] {
        m_bTargetUp = true;
        if (!m_baPending.isEmpty())
            m_target.pSocket->write(m_baPending);
        m_baPending.clear();
        if (m_accepted.bClosed)
            ZuStreamSocket::disconnect(m_target.pSocket);
        ZuTool::printJson(QJsonObject{{QStringLiteral("connection"), m_nNumber},
                                      {QStringLiteral("open"), true}});
    });
    ZuStreamSocket::onConnectFailed(m_target.pSocket, this, [this] {
        ZuTool::printJson(QJsonObject{{QStringLiteral("connection"), m_nNumber},
                                      {QStringLiteral("error"), m_target.pSocket->errorString()}});
        m_bTargetGone = true;
        closed(m_target, m_accepted, false);
    });
    ZuStreamSocket::start(m_target.pSocket, target);
    // Bytes may have come before this object was wired to the socket.
    if (m_accepted.pSocket->bytesAvailable() > 0)
        forward(m_accepted, m_target, true);
}

ZuProxyConnection::~ZuProxyConnection() = default;

void ZuProxyConnection::forward(Side &from, Side &to, bool bFromAccepted)
{
    const QByteArray baBytes = from.pSocket->readAll();
    if (baBytes.isEmpty())
        return;
    if (ZuStreamSocket::isConnected(to.pSocket))
        to.pSocket->write(baBytes);
    else if (&to == &m_target && !m_bTargetUp && !m_bTargetGone)
        m_baPending += baBytes;
    decode(from, bFromAccepted, baBytes);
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
    if (from.pSocket->bytesAvailable() > 0)
        forward(from, to, bFromAccepted);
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
