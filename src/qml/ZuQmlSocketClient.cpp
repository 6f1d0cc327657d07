// SPDX-License-Identifier: MIT
#include "ZuQmlSocketClient.h"

#include <ZuSocketClient.h>

// Wraps a ZuSocketClient for QML, forwarding its calls and turning its signals into property
// notifications. Port and server name are stored here and read only when open() runs, while the
// answer timeout and connected state live in the wrapped client. Requests go through ZuQmlReply,
// which the destructor tells to drop those still pending.
ZuQmlSocketClient::ZuQmlSocketClient(QObject *parent)
    : QObject(parent)
    , m_pClient(new ZuSocketClient(this))
{
    connect(m_pClient, &ZuSocketClient::sgConnected, this, &ZuQmlSocketClient::connectedChanged);
    connect(m_pClient, &ZuSocketClient::sgDisconnected, this, &ZuQmlSocketClient::connectedChanged);
    connect(m_pClient, &ZuSocketClient::sgFailure, this,
            [this](ZuSocketClient::Failure nFailure, const QString &strText) {
                // The cast keeps the number, so both Failure enums must give each kind the same
                // value.
                Q_EMIT failed(static_cast<ZuQmlReply::Failure>(nFailure), strText);
            });
}

ZuQmlSocketClient::~ZuQmlSocketClient()
{
    // Runs while m_pClient still exists; as a child it is deleted later, in the QObject
    // destructor.
    ZuQmlReply::dropPending(this);
}

void ZuQmlSocketClient::classBegin() { }

void ZuQmlSocketClient::componentComplete()
{
    if (m_nPort > 0 || !m_strServerName.isEmpty())
        open();
}

int ZuQmlSocketClient::port() const
{
    return m_nPort;
}

void ZuQmlSocketClient::setPort(int nPort)
{
    if (nPort == m_nPort)
        return;
    // An open connection is not touched; the new port counts from the next open().
    m_nPort = nPort;
    Q_EMIT portChanged();
}

QString ZuQmlSocketClient::serverName() const
{
    return m_strServerName;
}

void ZuQmlSocketClient::setServerName(const QString &strName)
{
    if (strName == m_strServerName)
        return;
    m_strServerName = strName;
    Q_EMIT serverNameChanged();
}

int ZuQmlSocketClient::answerTimeout() const
{
    return m_pClient->answerTimeout();
}

void ZuQmlSocketClient::setAnswerTimeout(int nMsecs)
{
    if (nMsecs == answerTimeout())
        return;
    m_pClient->setAnswerTimeout(nMsecs);
    Q_EMIT answerTimeoutChanged();
}

bool ZuQmlSocketClient::isConnected() const
{
    return m_pClient->isConnected();
}

void ZuQmlSocketClient::open()
{
    // The name wins when both are set.
    if (!m_strServerName.isEmpty())
        m_pClient->connectToServer(m_strServerName);
    else
        m_pClient->connectToHost(static_cast<quint16>(m_nPort));
}

ZuQmlReply *ZuQmlSocketClient::send(const QString &strText, const QJSValue &first,
                                    const QJSValue &second, const QJSValue &third)
{
    return ZuQmlReply::send(this, m_pClient, QString(), strText, first, second, third);
}
