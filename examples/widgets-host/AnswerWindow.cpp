// SPDX-License-Identifier: MIT
#include "AnswerWindow.h"

#include <QtCore/QJsonDocument>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QVBoxLayout>

#include <utility>

namespace {

// Drives a request window over one ZuSocketClient. slSend adds a list line for each request that
// was queued and files it under its number; slResponse finds the line by that number and fills in
// the answer. Each line keeps its request text in Qt::UserRole, so it can be rewritten from that.
// A lost connection or a failed attempt arms a one-shot timer that connects again.
const QChar kArrow(0x2192);
const QChar kEllipsis(0x2026);

} // namespace

// Signals are connected before the first connectToHost, so no early result is missed. The text
// field stays disabled until sgConnected.
AnswerWindow::AnswerWindow(quint16 nPort, QWidget *parent)
    : QWidget(parent)
    , m_nPort(nPort)
    , m_pRequest(new QLineEdit(this))
    , m_pAnswers(new QListWidget(this))
    , m_pStatus(new QLabel(this))
{
    setWindowTitle(QStringLiteral("ZuSocket answers"));
    m_pRequest->setObjectName(QStringLiteral("request"));
    m_pRequest->setPlaceholderText(QStringLiteral("A request, then Enter"));
    m_pRequest->setEnabled(false);
    m_pAnswers->setObjectName(QStringLiteral("answers"));
    m_pStatus->setObjectName(QStringLiteral("status"));
    m_pStatus->setText(QStringLiteral("Connecting to 127.0.0.1:%1").arg(m_nPort));
    auto *pLayout = new QVBoxLayout(this);
    pLayout->addWidget(m_pRequest);
    pLayout->addWidget(m_pAnswers);
    pLayout->addWidget(m_pStatus);

    connect(m_pRequest, &QLineEdit::returnPressed, this, &AnswerWindow::slSend);
    connect(&m_client, &ZuSocketClient::sgConnected, this, [this] {
        m_pStatus->setText(QStringLiteral("Connected to 127.0.0.1:%1").arg(m_nPort));
        m_pRequest->setEnabled(true);
        m_pRequest->setFocus();
    });
    connect(&m_client, &ZuSocketClient::sgDisconnected, this, [this] {
        // No request sent before this will be answered.
        for (QListWidgetItem *pItem : std::as_const(m_mapPending))
            pItem->setText(pItem->data(Qt::UserRole).toString() + QStringLiteral(": not answered"));
        // Once these lines are marked, a late answer to an old number finds no entry and cannot
        // overwrite them.
        m_mapPending.clear();
        m_pRequest->setEnabled(false);
        m_pStatus->setText(QStringLiteral("Disconnected; reconnecting"));
        // Starting a running timer restarts it, so a failure reported close to the disconnect
        // still leads to one attempt, 500 ms after the later of the two.
        m_retry.start(500);
    });
    connect(&m_client, &ZuSocketClient::sgResponse, this, &AnswerWindow::slResponse);
    connect(&m_client, &ZuSocketClient::sgFailure, this, &AnswerWindow::slFailure);
    // A companion that starts after the window is found by trying again.
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, [this] { m_client.connectToHost(m_nPort); });
    m_client.connectToHost(m_nPort);
}

void AnswerWindow::slSend()
{
    const QString strText = m_pRequest->text();
    if (strText.isEmpty())
        return;
    // request only queues the text; the answer comes later through sgResponse.
    const short nRequest = m_client.request(strText);
    // A negative number means nothing was queued: no line is added and the text stays in the field
    // for editing.
    if (nRequest < 0) {
        m_pStatus->setText(
                QStringLiteral("Not sent: the queue is full or the text has a line break"));
        return;
    }
    // The item adds itself to the list, which owns it; m_mapPending only borrows the pointer.
    auto *pItem = new QListWidgetItem(m_pAnswers);
    pItem->setData(Qt::UserRole, strText);
    // "hello" shows as "hello → …" until an answer such as "hi" turns it into "hello → hi".
    pItem->setText(strText + QLatin1Char(' ') + kArrow + QLatin1Char(' ') + kEllipsis);
    m_mapPending.insert(nRequest, pItem);
    m_pRequest->clear();
}

void AnswerWindow::slResponse(short nRequest, const QVariant &value)
{
    // take() also removes the entry, and gives null for an unknown number, so a second answer to
    // the same request is ignored.
    QListWidgetItem *pItem = m_mapPending.take(nRequest);
    if (pItem == nullptr)
        return;
    // A raw answer is a string; any other is the companion's JSON, shown compact.
    const QString strAnswer = value.userType() == QMetaType::QString
            ? value.toString()
            : QString::fromUtf8(QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact));
    pItem->setText(pItem->data(Qt::UserRole).toString() + QLatin1Char(' ') + kArrow
                   + QLatin1Char(' ') + strAnswer);
}

void AnswerWindow::slFailure(ZuSocketClient::Failure nFailure, const QString &strText)
{
    m_pStatus->setText(strText);
    // Other failures only change the status text; a dropped connection is retried by the
    // sgDisconnected handler.
    if (nFailure == ZuSocketClient::ConnectionFailed)
        m_retry.start(500);
}
