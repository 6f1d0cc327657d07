// SPDX-License-Identifier: MIT
#ifndef ZUQMLSOCKETCLIENT_H
#define ZUQMLSOCKETCLIENT_H

#include "ZuQmlReply.h"

#include <QtCore/QObject>
#include <QtQml/QJSValue>
#include <QtQml/QQmlParserStatus>
#include <QtQml/qqml.h>

class ZuSocketClient;

/// The request client as QML sees it: the SocketClient type, for a companion
/// that something else started and that listens on a loopback port or a
/// local socket. It connects once the component is complete when port or
/// serverName is set, and sends as CompanionProcess does. It lives in the
/// QML engine's thread and never waits there.
class ZuQmlSocketClient : public QObject, public QQmlParserStatus
{
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(int port READ port WRITE setPort NOTIFY portChanged)
    Q_PROPERTY(QString serverName READ serverName WRITE setServerName NOTIFY serverNameChanged)
    Q_PROPERTY(
            int answerTimeout READ answerTimeout WRITE setAnswerTimeout NOTIFY answerTimeoutChanged)
    Q_PROPERTY(bool connected READ isConnected NOTIFY connectedChanged)
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    QML_NAMED_ELEMENT(SocketClient)
#endif

public:
    /// Nothing connects before the component is complete.
    /// \param parent the QObject parent
    explicit ZuQmlSocketClient(QObject *parent = nullptr);
    /// Drops pending requests without calling back.
    ~ZuQmlSocketClient() override;

    void classBegin() override;
    void componentComplete() override;

    int port() const;
    void setPort(int nPort);
    QString serverName() const;
    void setServerName(const QString &strName);
    int answerTimeout() const;
    void setAnswerTimeout(int nMsecs);
    bool isConnected() const;

    /// Connects to 127.0.0.1 on port (or, when serverName is set, to that
    /// local socket); connected or failed() follows.
    Q_INVOKABLE void open();
    /// Sends a request, as CompanionProcess.send does.
    /// \return the pending Reply
    Q_INVOKABLE ZuQmlReply *send(const QString &strText, const QJSValue &first = QJSValue(),
                                 const QJSValue &second = QJSValue(),
                                 const QJSValue &third = QJSValue());

Q_SIGNALS:
    void portChanged();
    void serverNameChanged();
    void answerTimeoutChanged();
    void connectedChanged();
    /// Something went wrong on the connection.
    void failed(ZuQmlReply::Failure kind, const QString &text);

private:
    ZuSocketClient *const m_pClient;
    QString m_strServerName;
    int m_nPort = 0;
};

#endif // ZUQMLSOCKETCLIENT_H
