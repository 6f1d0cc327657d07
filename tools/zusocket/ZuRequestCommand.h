// SPDX-License-Identifier: MIT
#ifndef ZUREQUESTCOMMAND_H
#define ZUREQUESTCOMMAND_H

#include "ZuLatencyStats.h"

#include "check/ZuStreamSocket.h"

#include <ZuSocketClient.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QTimer>

class ZuLineReader;

// zusocket request: sends texts to a companion through a ZuSocketClient, one
// at a time, and prints each answer as a JSON line (or, with --stats, the
// round-trip figures). Returns the exit code.
int zuRequestMain(const QStringList &arguments);

// A request id as the wire carries it, four hex digits, the way every
// subcommand prints it.
QString zuRequestId(int nRequest);

// One run of the request command, driven by the event loop.
class ZuRequestSession : public QObject
{
    Q_OBJECT

public:
    struct Settings {
        ZuEndpoint endpoint;
        int nTimeoutMs = 0;
        int nRepeat = 1;
        bool bStats = false;
        bool bJson = false;
        int nMaxFrameSize = 0; // 0: the library's default
        QStringList listTexts; // empty: the lines of standard input
        // A client whose handshake is done (a started companion's); without
        // one the session connects its own to endpoint.
        ZuSocketClient *pClient = nullptr;
    };

    explicit ZuRequestSession(const Settings &settings, QObject *parent = nullptr);
    ~ZuRequestSession() override;

    void start();

private Q_SLOTS:
    void slConnected();
    void slDisconnected();
    void slResponse(short nRequest, const QVariant &value);
    void slFailure(ZuSocketClient::Failure nFailure, const QString &strText);
    void slLine(const QString &strLine);
    void slInputFinished();
    void slRetry();
    void slDeadline();

private:
    void connectNow();
    void sendNext();
    void finish();
    void stop(int nExitCode, const QString &strError = QString());

    const Settings m_settings;
    ZuSocketClient m_ownClient;
    ZuSocketClient &m_client;
    ZuLineReader *m_pReader = nullptr;
    QStringList m_listPending;

    // Before the handshake the deadline bounds connecting; afterwards it
    // bounds the wait for each answer.
    QTimer m_timerDeadline;
    QTimer m_timerRetry;
    QElapsedTimer m_timerAttempt;
    QElapsedTimer m_timerRun;
    QElapsedTimer m_timerRoundTrip;
    QString m_strConnectionFailure;
    bool m_bRetrySoon = false;
    bool m_bHandshaken = false;
    bool m_bStopped = false;
    short m_nOutstanding = -1;
    qint64 m_nInvalidLine = 0; // the standard-input line refused, once read
    ZuLatencyStats m_stats;
};

#endif // ZUREQUESTCOMMAND_H
