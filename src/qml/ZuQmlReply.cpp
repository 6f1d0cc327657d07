// SPDX-License-Identifier: MIT
#include "ZuQmlReply.h"

#include <ZuReply.h>

#include <QtCore/QTimer>
#include <QtQml/QJSEngine>
#include <QtQml/QQmlInfo>

ZuQmlReply::ZuQmlReply(QObject *pSender, QJSEngine *pEngine, const QString &strText)
    : QObject(pSender)
    , m_strText(strText)
    , m_pEngine(pEngine)
{
}

ZuQmlReply *ZuQmlReply::send(QObject *pSender, ZuSocketClient *pClient, const QString &strNoClient,
                             const QString &strText, const QJSValue &first, const QJSValue &second,
                             const QJSValue &third)
{
    auto *pReply = new ZuQmlReply(pSender, qjsEngine(pSender), strText);
    int nDeadlineMs = 0;
    if (first.isNumber()) {
        nDeadlineMs = first.toInt();
        pReply->m_onValue = second;
        pReply->m_onFailure = third;
    } else {
        pReply->m_onValue = first;
        pReply->m_onFailure = second;
    }
    if (!pClient) {
        // As the client refuses: the failure comes from the event loop, after
        // send() has returned the reply.
        QTimer::singleShot(0, pReply, [pReply, strNoClient] {
            pReply->finish(RequestRefused, strNoClient, QJSValue(), true);
        });
        return pReply;
    }
    ZuReply *pCoreReply = pClient->send(strText, nDeadlineMs);
    // Owned by the QML reply: destroying that deletes this one, which cancels
    // the request, and the connection below goes with it.
    pCoreReply->setParent(pReply);
    pReply->m_pReply = pCoreReply;
    connect(pCoreReply, &ZuReply::sgFinished, pReply, &ZuQmlReply::slFinished);
    return pReply;
}

void ZuQmlReply::dropPending(QObject *pSender)
{
    qDeleteAll(pSender->findChildren<ZuQmlReply *>(QString(), Qt::FindDirectChildrenOnly));
}

void ZuQmlReply::slFinished()
{
    if (!m_pReply)
        return;
    if (m_pReply->isFailed()) {
        finish(static_cast<Failure>(m_pReply->failure()), m_pReply->failureText(), QJSValue(),
               true);
        return;
    }
    const QJSValue value = m_pEngine ? m_pEngine->toScriptValue(m_pReply->value()) : QJSValue();
    finish(RequestRefused, QString(), value, false);
}

void ZuQmlReply::finish(Failure nFailure, const QString &strFailureText, const QJSValue &value,
                        bool bFailed)
{
    if (m_bFinished)
        return;
    m_bFinished = true;
    m_bFailed = bFailed;
    m_nFailure = nFailure;
    m_strFailureText = strFailureText;
    m_value = value;
    // The callback may destroy the sender, and this reply with it.
    const QPointer<ZuQmlReply> pThis(this);
    if (bFailed)
        call(m_onFailure, {QJSValue(static_cast<int>(nFailure)), QJSValue(strFailureText)});
    else
        call(m_onValue, {value});
    if (!pThis)
        return;
    m_onValue = QJSValue();
    m_onFailure = QJSValue();
    Q_EMIT finishedChanged();
    // Finished, it is the script's: the engine collects it once no script
    // holds it any more.
    if (m_pEngine)
        setParent(nullptr);
}

void ZuQmlReply::call(QJSValue &callback, const QJSValueList &listArguments)
{
    if (!callback.isCallable())
        return;
    const QJSValue result = callback.call(listArguments);
    if (result.isError())
        qmlWarning(this) << result.toString();
}

QString ZuQmlReply::text() const
{
    return m_strText;
}

bool ZuQmlReply::isFinished() const
{
    return m_bFinished;
}

bool ZuQmlReply::isFailed() const
{
    return m_bFailed;
}

QJSValue ZuQmlReply::value() const
{
    return m_value;
}

ZuQmlReply::Failure ZuQmlReply::failure() const
{
    return m_nFailure;
}

QString ZuQmlReply::failureText() const
{
    return m_strFailureText;
}

void ZuQmlReply::cancel()
{
    if (m_pReply)
        m_pReply->cancel();
}
