// SPDX-License-Identifier: MIT
#ifndef ZUCHECKSESSION_H
#define ZUCHECKSESSION_H

#include "ZuCheckConnection.h"
#include "ZuCheckResult.h"
#include "ZuStreamSocket.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <memory>
#include <vector>

class ZuCheckChild;
class ZuListener;

struct ZuCheckOptions {
    quint16 nPort = 0;
    QString strSocket;    // non-empty: a local socket instead of the port
    bool bListen = false; // the checker listens and the companion connects
    int nTimeoutMs = 10000;
    bool bTimeoutSet = false; // given by the user, so it bounds a first wait for a person too
    // Non-empty: the checker starts this companion itself, by the start convention.
    QStringList listProgram;
    bool bTcp = false; // the started companion listens on TCP instead of a local socket
};

// What the cases share: the way to the companion, the connections of the
// running case (all of them live until the case ends), and notes that any
// step of a case may add to its verdict.
// In --port mode every case starts on new connections; in --listen mode the
// companion's connection is kept from case to case until one fails.
// Every frame that is not a handshake answer goes through its connection's
// ledger: one that no request asked for fails the case at once, and after a
// case the checker asks once more on each connection it used, so that a second
// answer written behind the last one shows in that case too.
class ZuCheckSession
{
public:
    explicit ZuCheckSession(const ZuCheckOptions &options);
    ~ZuCheckSession();

    // Listens in --listen mode, or starts the companion and holds one
    // handshaken connection to it for the whole run (a companion started so
    // ends once none is open); returns false with a reason when that fails.
    bool start(QString &strError);
    // The companion the checker started, or nullptr.
    ZuCheckChild *child() const { return m_pChild.get(); }
    // Closes every connection, the held one included.
    void closeAll();
    quint16 listenPort() const;
    // Where the checker listens, or what it connects to, for messages.
    QString where() const;
    bool companionConnects() const { return m_options.bListen; }
    // The companion plays the server role: lines without an id envelope, and
    // each one answered with a frame of the same text.
    bool serverRole() const { return m_options.bListen; }
    // Bytes an answer's payload has beside the request's text: "IIII#" in the request role.
    int envelopeBytes() const { return serverRole() ? 0 : 5; }
    // Set once no case can reach the companion any more; the rest are not run.
    const QString &gone() const { return m_strGone; }
    void markGone(const QString &strReason);
    // True once any connection to the companion was made.
    bool everReached() const { return m_nConnections > 0; }
    int timeoutMs() const { return m_options.nTimeoutMs; }

    void beginCase();
    // The case's verdict merged with its notes and with any answer that came
    // unasked once it was done. Its connections are closed, except in --listen
    // mode the companion's current one after a case that did not fail.
    ZuCheckResult endCase(const ZuCheckResult &result);
    const ZuCheckTranscript &transcript() const { return m_transcript; }

    // A connection on which nothing has been sent yet.
    ZuCheckConnection *fresh(QString &strError);
    // The current connection as it is, or a new one when there is none.
    ZuCheckConnection *any(QString &strError);
    // A connection whose handshake is done.
    ZuCheckConnection *ready(QString &strError);
    // One more ready connection beside the current one (companions that listen only).
    ZuCheckConnection *another(QString &strError);
    // Sends "SYN", waits for the answer and sends "ACK"; judges nothing about the answer.
    bool handshake(ZuCheckConnection *pConnection, QString &strError);

    // The line for baText as this role writes it ("IIII#TEXT\n", or "TEXT\n" in
    // the server role), with the id it is awaited by.
    QByteArray line(ZuCheckConnection *pConnection, const QByteArray &baText, int &nId);
    // Sends one request line and returns its id.
    int send(ZuCheckConnection *pConnection, const QByteArray &baText);
    // Waits at most nMs (-1: the timeout) for an answer to every id, in any
    // order. A frame no request asked for ends the wait at once, as a failure
    // that is also noted; a late answer to a request whose wait ran out is skipped.
    bool await(ZuCheckConnection *pConnection, const QList<int> &listIds,
               QMap<int, ZuCheckAnswer> &mapAnswers, QString &strError, int nMs = -1);
    // Waits for the next frame whose payload spells SYN-ACK in any case, blanks around it ignored.
    bool awaitHandshake(ZuCheckConnection *pConnection, ZuCheckAnswer &answer, QString &strError);
    // One request and its answer on the current connection; when the companion
    // has closed it, the request is repeated once on a new connection. nId
    // chooses the request id; -1 takes the connection's next one.
    bool roundTrip(const QByteArray &baText, ZuCheckAnswer &answer, QString &strError,
                   int nId = -1);
    // True when nothing arrives for nMs.
    bool quiet(ZuCheckConnection *pConnection, int nMs);

    void note(const ZuCheckResult &result) { m_resultNotes.merge(result); }
    // True once a wait in the running case ended on bytes no request asked for.
    bool cameUnasked() const { return m_bUnasked; }
    int reconnects() const { return m_nReconnects; }
    int largestAnswer() const { return m_nLargestAnswer; }

private:
    ZuCheckConnection *acquire(QString &strError);
    ZuEndpoint endpoint() const;
    bool nextFrame(ZuCheckConnection *pConnection, ZuCheckAnswer &answer);
    // The declared size of the next frame when it is over the library's default limit, else 0.
    qint64 pendingTooLarge(ZuCheckConnection *pConnection) const;
    // Why the bytes after the last frame can hold no frame a host would read, or empty.
    QString unframed(ZuCheckConnection *pConnection) const;
    // Asks once more on each connection the case sent requests on, and waits
    // for that answer, so that what came unasked before it is judged in this case.
    void settle();
    void noteReads(ZuCheckConnection *pConnection, const ZuCheckAnswer &answer);
    void noteEncoding(const ZuCheckAnswer &answer);

    ZuCheckOptions m_options;
    std::unique_ptr<ZuCheckChild> m_pChild;
    std::unique_ptr<ZuListener> m_pServer;
    ZuCheckBudget m_budget;
    std::vector<std::unique_ptr<ZuCheckConnection>> m_listConnections;
    // Open from start() to closeAll() when the checker started the companion.
    std::unique_ptr<ZuCheckConnection> m_pHeld;
    ZuCheckConnection *m_pCurrent = nullptr;
    ZuCheckTranscript m_transcript;
    ZuCheckResult m_resultNotes;
    bool m_bReadsNoted = false;
    bool m_bUnasked = false;
    QString m_strGone; // set once a companion that connects has stopped doing so
    int m_nConnections = 0;
    int m_nReconnects = 0;
    int m_nLargestAnswer = 0;
};

#endif // ZUCHECKSESSION_H
