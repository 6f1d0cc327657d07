// SPDX-License-Identifier: MIT
#include "ZuProxyConnection.h"

#include "ZuToolSupport.h"

#include <QtCore/QDateTime>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpSocket>

ZuProxyConnection::ZuProxyConnection(QTcpSocket *pAccepted, quint16 nTarget, int nNumber, bool bRaw,
                                     qint64 nMaxFrameSize, QObject *parent)
    : QObject(parent)
    , m_nNumber(nNumber)
    , m_bRaw(bRaw)
    , m_nMaxFrameSize(nMaxFrameSize)
{
    m_accepted.pSocket = pAccepted;
    pAccepted->setParent(this);
    m_target.pSocket = new QTcpSocket(this);
    for (QTcpSocket *pSocket : {m_accepted.pSocket, m_target.pSocket}) {
        // Each side gets what the other wrote at once: no Nagle delay added.
        pSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    }
    connect(m_accepted.pSocket, &QTcpSocket::readyRead, this,
            [this] { forward(m_accepted, m_target, true); });
    connect(m_target.pSocket, &QTcpSocket::readyRead, this,
            [this] { forward(m_target, m_accepted, false); });
    connect(m_accepted.pSocket, &QTcpSocket::disconnected, this,
            [this] { closed(m_accepted, m_target, true); });
    connect(m_target.pSocket, &QTcpSocket::disconnected, this,
            [this] { closed(m_target, m_accepted, false); });
    connect(m_target.pSocket, &QTcpSocket::connected, this, [this] {
        m_bTargetUp = true;
        m_target.pSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        if (!m_baPending.isEmpty())
            m_target.pSocket->write(m_baPending);
        m_baPending.clear();
        if (m_accepted.bClosed)
            m_target.pSocket->disconnectFromHost();
        ZuTool::printJson(QJsonObject{{QStringLiteral("connection"), m_nNumber},
                                      {QStringLiteral("open"), true}});
    });
    connect(m_target.pSocket, &QAbstractSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError) {
                if (m_bTargetUp)
                    return;
                ZuTool::printJson(
                        QJsonObject{{QStringLiteral("connection"), m_nNumber},
                                    {QStringLiteral("error"), m_target.pSocket->errorString()}});
                closed(m_target, m_accepted, false);
            });
    m_target.pSocket->connectToHost(QHostAddress(QHostAddress::LocalHost), nTarget);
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
    if (to.pSocket->state() == QAbstractSocket::ConnectedState)
        to.pSocket->write(baBytes);
    else if (&to == &m_target && !to.bClosed)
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
    const QAbstractSocket::SocketState state = to.pSocket->state();
    if (state == QAbstractSocket::UnconnectedState)
        to.bClosed = true;
    else if (state == QAbstractSocket::ConnectedState && !to.bClosed)
        to.pSocket->disconnectFromHost();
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
