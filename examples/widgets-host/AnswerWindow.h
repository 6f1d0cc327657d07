// SPDX-License-Identifier: MIT
#ifndef ANSWERWINDOW_H
#define ANSWERWINDOW_H

#include <ZuSocketClient.h>

#include <QtCore/QHash>
#include <QtCore/QTimer>
#include <QtWidgets/QWidget>

class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;

// A window with a text field and a list of answers: each text entered goes to
// the companion as a request, and its line in the list shows the answer when
// it comes. Nothing here waits: the client's signals arrive in the event loop.
class AnswerWindow : public QWidget
{
    Q_OBJECT

public:
    explicit AnswerWindow(quint16 nPort, QWidget *parent = nullptr);

private:
    void slSend();
    void slResponse(short nRequest, const QVariant &value);
    void slFailure(ZuSocketClient::Failure nFailure, const QString &strText);

    const quint16 m_nPort;
    ZuSocketClient m_client;
    QTimer m_retry;
    QLineEdit *m_pRequest;
    QListWidget *m_pAnswers;
    QLabel *m_pStatus;
    QHash<short, QListWidgetItem *> m_mapPending; // the list's line of each request sent
};

#endif // ANSWERWINDOW_H
