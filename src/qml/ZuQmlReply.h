// SPDX-License-Identifier: MIT
#ifndef ZUQMLREPLY_H
#define ZUQMLREPLY_H

#include <ZuSocketClient.h>

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtQml/QJSValue>
#include <QtQml/qqml.h>

class QJSEngine;
class ZuReply;

/// One request made from QML: the Reply type. It finishes once, with a value
/// (a JavaScript object, array or string) or a failure, calls the callback that
/// came with the request and then changes its properties, so that a binding
/// can show a pending request. It lives in the QML engine's thread; while
/// pending it is a child of the object that sent it, so that it dies with it
/// and a request pending then never calls back.
class ZuQmlReply : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString text READ text CONSTANT)
    Q_PROPERTY(bool finished READ isFinished NOTIFY finishedChanged)
    Q_PROPERTY(bool failed READ isFailed NOTIFY finishedChanged)
    Q_PROPERTY(QJSValue value READ value NOTIFY finishedChanged)
    Q_PROPERTY(Failure failure READ failure NOTIFY finishedChanged)
    Q_PROPERTY(QString failureText READ failureText NOTIFY finishedChanged)
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    QML_NAMED_ELEMENT(Reply)
    QML_UNCREATABLE("A Reply comes from send()")
#endif

public:
    /// The request client's failure kinds, as QML reads them (Reply.AnswerTimeout).
    enum Failure {
        ConnectionFailed = ZuSocketClient::ConnectionFailed,
        HandshakeTimeout = ZuSocketClient::HandshakeTimeout,
        DeliveryStopped = ZuSocketClient::DeliveryStopped,
        FrameTooLarge = ZuSocketClient::FrameTooLarge,
        UnexpectedAnswer = ZuSocketClient::UnexpectedAnswer,
        AnswerTimeout = ZuSocketClient::AnswerTimeout,
        NoDescriptors = ZuSocketClient::NoDescriptors,
        PeerRejected = ZuSocketClient::PeerRejected,
        RequestRefused = ZuSocketClient::RequestRefused,
        ConnectionLost = ZuSocketClient::ConnectionLost,
        RequestCancelled = ZuSocketClient::RequestCancelled
    };
    Q_ENUM(Failure)

    /// Sends strText through pClient on behalf of pSender and returns the
    /// pending reply, a child of pSender. The arguments after the text are
    /// ([deadline,] onValue[, onFailure]), as send() takes them in QML; a
    /// null client refuses the request with strNoClient.
    /// \param pSender the QML object whose life bounds the request
    /// \param pClient the client to send through, or nullptr
    /// \param strNoClient why there is no client, for the failure text
    /// \param strText the request's text
    /// \param first the deadline in ms, or onValue
    /// \param second onValue after a deadline, or onFailure
    /// \param third onFailure after a deadline
    /// \return the reply, owned by pSender until it finishes
    static ZuQmlReply *send(QObject *pSender, ZuSocketClient *pClient, const QString &strNoClient,
                            const QString &strText, const QJSValue &first, const QJSValue &second,
                            const QJSValue &third);

    /// Deletes pSender's pending replies, so that none calls back while
    /// pSender is being destroyed; their requests are cancelled.
    /// \param pSender the object that sent them
    static void dropPending(QObject *pSender);

    /// The request's text.
    /// \return the text as sent
    QString text() const;
    /// Whether an answer or a failure has come.
    /// \return true once finished
    bool isFinished() const;
    /// Whether the request failed.
    /// \return true when finished with a failure
    bool isFailed() const;
    /// The answer: an object or array for JSON, a string for a raw answer.
    /// \return the value, undefined until finished with one
    QJSValue value() const;
    /// What went wrong; meaningful only when failed.
    /// \return the failure kind
    Failure failure() const;
    /// What went wrong, for a person.
    /// \return the text, empty unless failed
    QString failureText() const;

    /// Withdraws the request: it fails with RequestCancelled and its value
    /// never comes.
    Q_INVOKABLE void cancel();

Q_SIGNALS:
    /// The reply finished; its other properties changed with it.
    void finishedChanged();

private:
    ZuQmlReply(QObject *pSender, QJSEngine *pEngine, const QString &strText);
    void slFinished();
    void finish(Failure nFailure, const QString &strFailureText, const QJSValue &value,
                bool bFailed);
    void call(QJSValue &callback, const QJSValueList &listArguments);

    const QString m_strText;
    QPointer<QJSEngine> m_pEngine;
    QPointer<ZuReply> m_pReply;
    QJSValue m_onValue;
    QJSValue m_onFailure;
    QJSValue m_value;
    Failure m_nFailure = RequestRefused;
    QString m_strFailureText;
    bool m_bFinished = false;
    bool m_bFailed = false;
};

#endif // ZUQMLREPLY_H
