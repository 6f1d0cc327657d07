// SPDX-License-Identifier: MIT
#ifndef ZUREPLYPROBE_H
#define ZUREPLYPROBE_H

#include "ZuReply.h"
#include "ZuRequestError.h"
#include "ZuSocketClient.h"

#include <QtCore/QFutureWatcher>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QThread>
#include <QtCore/QVariant>

#include <functional>

// One request made in one of the three forms a handle takes, recording how it
// finished: in the probe's thread, which is the one that made the request (or
// the context's, for a callback). Create and read it in that thread.
class ZuReplyProbe : public QObject
{
    Q_OBJECT

public:
    enum Form { Reply, Callback, Future };

    static const char *formName(Form nForm)
    {
        switch (nForm) {
        case Reply:
            return "reply";
        case Callback:
            return "callback";
        case Future:
            return "future";
        }
        return "";
    }

    // Makes the request; nDeadlineMs 0 uses the overloads without a deadline.
    ZuReplyProbe(ZuSocketClient *pClient, Form nForm, const QString &strText, int nDeadlineMs = 0)
        : m_nForm(nForm)
    {
        switch (nForm) {
        case Reply:
            m_pReply =
                    nDeadlineMs > 0 ? pClient->send(strText, nDeadlineMs) : pClient->send(strText);
            connect(m_pReply, &ZuReply::sgFinished, this, [this] {
                if (m_pReply->isFailed())
                    failed(m_pReply->failure(), m_pReply->failureText());
                else
                    answered(m_pReply->value());
            });
            break;
        case Callback: {
            const auto fnValue = [this](const QVariant &value) { answered(value); };
            const auto fnFailure = [this](ZuSocketClient::Failure nFailure, const QString &strWhy) {
                failed(nFailure, strWhy);
            };
            if (nDeadlineMs > 0)
                pClient->send(strText, nDeadlineMs, this, fnValue, fnFailure);
            else
                pClient->send(strText, this, fnValue, fnFailure);
            break;
        }
        case Future:
            m_future = nDeadlineMs > 0 ? pClient->sendFuture(strText, nDeadlineMs)
                                       : pClient->sendFuture(strText);
            connect(&m_watcher, &QFutureWatcher<QVariant>::finished, this, [this] {
                try {
                    answered(m_future.result());
                } catch (const ZuRequestError &error) {
                    failed(error.failure(), error.text());
                }
            });
            m_watcher.setFuture(m_future);
            break;
        }
    }
    ~ZuReplyProbe() override { delete m_pReply; }

    // Whether the form itself says it has finished, without the event loop.
    bool isFinishedNow() const
    {
        if (m_nForm == Reply)
            return m_pReply->isFinished();
        if (m_nForm == Future)
            return m_future.isFinished();
        return m_nFinishes > 0;
    }

    const Form m_nForm;
    ZuReply *m_pReply = nullptr;
    QFuture<QVariant> m_future;
    int m_nFinishes = 0; // answers and failures together: once, and only once
    bool m_bFailed = false;
    QVariant m_value;
    ZuSocketClient::Failure m_nFailure = ZuSocketClient::ConnectionFailed;
    QString m_strFailure;
    QThread *m_pThread = nullptr;       // where the outcome arrived
    std::function<void()> m_fnFinished; // called after the outcome is recorded

private:
    void answered(const QVariant &value)
    {
        ++m_nFinishes;
        m_value = value;
        m_pThread = QThread::currentThread();
        if (m_fnFinished)
            m_fnFinished();
    }
    void failed(ZuSocketClient::Failure nFailure, const QString &strWhy)
    {
        ++m_nFinishes;
        m_bFailed = true;
        m_nFailure = nFailure;
        m_strFailure = strWhy;
        m_pThread = QThread::currentThread();
        if (m_fnFinished)
            m_fnFinished();
    }

    QFutureWatcher<QVariant> m_watcher;
};

#endif // ZUREPLYPROBE_H
