// SPDX-License-Identifier: MIT
#ifndef ZUSERVECOMMAND_H
#define ZUSERVECOMMAND_H

#include "check/ZuStreamSocket.h"

#include <ZuSocketServer.h>

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPair>
#include <QtCore/QSet>
#include <QtCore/QStringList>
#include <QtCore/QTimer>

class ZuLineReader;

// zusocket serve: runs a ZuSocketServer, prints its clients and their
// messages as JSON lines and sends each standard-input line "I TEXT" to client
// I. Returns the exit code.
int zuServeMain(const QStringList &arguments);

// One run of the serve command, driven by the event loop.
class ZuServeSession : public QObject
{
    Q_OBJECT

public:
    struct Settings {
        ZuEndpoint endpoint;
        int nTimeoutMs = 0;
        int nMessages = 0;     // 0: no limit
        int nMaxFrameSize = 0; // 0: the library's default
    };

    explicit ZuServeSession(const Settings &settings, QObject *parent = nullptr);
    ~ZuServeSession() override;

    // False when the port cannot be bound; the error has been reported.
    bool start();

private Q_SLOTS:
    void slClientsChanged(int nClients);
    void slResponse(int nClient, const QString &strData);
    void slClientGone(int nClient);
    void slLine(const QString &strLine);
    void slInputFinished();
    void slDeadline();

private:
    void sendHeld();
    void armDeadline();
    void stopIfDone();
    void stop(int nExitCode, const QString &strError = QString());

    const Settings m_settings;
    ZuSocketServer m_server;
    ZuLineReader *m_pReader = nullptr;
    // Lines for clients that have not connected yet, oldest first.
    QList<QPair<int, QString>> m_listHeld;
    QSet<int> m_setGone;
    QTimer m_timerDeadline;
    int m_nClients = 0;
    int m_nMessages = 0;
    bool m_bStopped = false;
};

#endif // ZUSERVECOMMAND_H
