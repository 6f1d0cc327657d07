// SPDX-License-Identifier: MIT
#ifndef ZULINESESSION_H
#define ZULINESESSION_H

#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QTimer>

class ZuLineReader;
class ZuSocketServer;

// The server role's half of zusocket run: sends each text as a plain line to
// one client of a ZuSocketServer, lock-step, and prints each answer as
// {"message":...}. Ends the event loop with the exit code when the texts are
// done or the client fails them.
class ZuLineSession : public QObject
{
    Q_OBJECT

public:
    // listTexts empty: the lines of standard input.
    ZuLineSession(ZuSocketServer *pServer, int nClient, const QStringList &listTexts,
                  int nTimeoutMs, const QString &strCommand, QObject *parent = nullptr);
    ~ZuLineSession() override;

    void start();

private:
    void sendNext();
    void stop(int nExitCode, const QString &strError = QString());

    ZuSocketServer *const m_pServer;
    const int m_nClient;
    const int m_nTimeoutMs;
    const QString m_strCommand;
    QStringList m_listPending;
    ZuLineReader *m_pReader = nullptr;
    QTimer m_timerDeadline;
    qint64 m_nInvalidLine = 0;
    bool m_bWaiting = false; // a line is out and its answer has not come
    bool m_bStopped = false;
};

#endif // ZULINESESSION_H
