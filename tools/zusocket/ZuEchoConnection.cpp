// SPDX-License-Identifier: MIT
#include "ZuEchoConnection.h"

#include "ZuToolSupport.h"
#include "wire/ZuProtocol.h"
#include "wire/ZuWireFrame.h"

#include "check/ZuStreamSocket.h"
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTimer>

namespace {

constexpr char kRawMarker[] = "raw:";

QByteArray echoJson(const QString &strText)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("echo"), strText}})
            .toJson(QJsonDocument::Compact);
}

// A line as a JSON string, so that control characters show.
QString quoted(const QByteArray &baLine)
{
    const QByteArray baJson =
            QJsonDocument(QJsonObject{{QStringLiteral("l"),
                                       QString::fromUtf8(baLine.constData(), baLine.size())}})
                    .toJson(QJsonDocument::Compact);
    // {"l":"..."} without the braces and the key.
    return QString::fromUtf8(baJson.mid(5, baJson.size() - 6));
}

} // namespace

ZuEchoConnection::ZuEchoConnection(QIODevice *pSocket, int nConnection, Role role, bool bVerbose,
                                   int nIdleTimeoutMs, QObject *parent)
    : QObject(parent)
    , m_pSocket(pSocket)
    , m_nConnection(nConnection)
    , m_role(role)
    , m_bVerbose(bVerbose)
{
    m_pSocket->setParent(this);
    connect(m_pSocket, &QIODevice::readyRead, this, &ZuEchoConnection::slReadyRead);
    ZuStreamSocket::onDisconnected(m_pSocket, this, [this] { close(); });
    if (nIdleTimeoutMs > 0) {
        // A deadline, not an idle timer: bytes that never end a line do not push it back.
        m_pFirstLineTimer = new QTimer(this);
        m_pFirstLineTimer->setSingleShot(true);
        connect(m_pFirstLineTimer, &QTimer::timeout, this, [this, nIdleTimeoutMs] {
            ZuTool::warnLimited(QStringLiteral("companion"), QStringLiteral("idle"),
                                QStringLiteral("connection %1 closed: no line within %2 ms")
                                        .arg(m_nConnection)
                                        .arg(nIdleTimeoutMs));
            ZuStreamSocket::abort(m_pSocket);
            close();
        });
        m_pFirstLineTimer->start(nIdleTimeoutMs);
    }
    // Bytes may have arrived before this object was wired to the socket.
    if (m_pSocket->bytesAvailable() > 0)
        slReadyRead();
}

ZuEchoConnection::~ZuEchoConnection() = default;

QByteArray ZuEchoConnection::frame(const QByteArray &baPayload)
{
    return ZuWireFrame::encode(baPayload);
}

QByteArray ZuEchoConnection::answer(const QByteArray &baLine, Role role)
{
    if (baLine == ZuProtocol::kSyn)
        return QByteArray(ZuProtocol::kSynAck);
    if (baLine == ZuProtocol::kAck)
        return QByteArray();
    if (role == ServerRole)
        return baLine.isEmpty() ? QByteArray("") : baLine;

    // The library always sends the envelope in this role. A line without one
    // has no id to answer with, and a frame without an id would be read as the
    // answer of whatever request its first four bytes happen to name.
    const int nIdDigits = ZuProtocol::kIdDigits;
    if (baLine.size() <= nIdDigits || baLine.at(nIdDigits) != ZuProtocol::kIdSeparator)
        return QByteArray();
    const int nPrefix = nIdDigits + 1;
    const QByteArray baText = baLine.mid(nPrefix);
    const QByteArray baPrefix = baLine.left(nPrefix);
    if (baText.startsWith(kRawMarker))
        return baPrefix + baText;
    return baPrefix + echoJson(QString::fromUtf8(baText.constData(), baText.size()));
}

void ZuEchoConnection::dropped()
{
    ZuTool::warnLimited(QStringLiteral("companion"), QStringLiteral("long line"),
                        QStringLiteral("connection %1: a line longer than %2 bytes is dropped")
                                .arg(m_nConnection)
                                .arg(kMaxLine));
}

void ZuEchoConnection::close()
{
    if (m_bClosed)
        return;
    m_bClosed = true;
    Q_EMIT sgClosed(m_nConnection);
}

void ZuEchoConnection::slReadyRead()
{
    const int nSearched = m_baBuffer.size();
    m_baBuffer.append(m_pSocket->readAll());
    int nStart = 0;
    QByteArray baOut;
    for (int nEnd = m_baBuffer.indexOf('\n', nSearched); nEnd >= 0;
         nEnd = m_baBuffer.indexOf('\n', nStart)) {
        const QByteArray baLine = m_baBuffer.mid(nStart, nEnd - nStart);
        nStart = nEnd + 1;
        if (m_pFirstLineTimer)
            m_pFirstLineTimer->stop();
        if (m_bSkipping) {
            m_bSkipping = false;
            continue;
        }
        // A long line that came in one read is over the bound all the same.
        if (baLine.size() > kMaxLine) {
            dropped();
            continue;
        }
        if (m_bVerbose)
            ZuTool::warn(QStringLiteral("companion"),
                         QStringLiteral("connection %1 received %2")
                                 .arg(m_nConnection)
                                 .arg(quoted(baLine)));
        const QByteArray baPayload = answer(baLine, m_role);
        if (!baPayload.isNull())
            baOut += frame(baPayload);
    }
    m_baBuffer.remove(0, nStart);
    if (m_baBuffer.size() > kMaxLine) {
        if (!m_bSkipping)
            dropped();
        m_bSkipping = true;
        m_baBuffer.clear();
    }
    // One write for every answer of this read keeps coalesced requests cheap.
    if (!baOut.isEmpty())
        m_pSocket->write(baOut);
}
