// SPDX-License-Identifier: MIT
#ifndef ZUCHECKCHILD_H
#define ZUCHECKCHILD_H

#include "ZuStreamSocket.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QStringList>

#include <memory>

class QProcess;
class QTemporaryDir;

// The companion the checker starts itself, as a host starts one: in a process
// group of its own, with ZUSOCKET_ROLE=listen and ZUSOCKET_PORT=0 or
// ZUSOCKET_SOCKET=<a fresh path in a user-only folder>, read for its
// {"listening":...} line. Its standard error passes through to the checker's.
// Stopping it ends the whole group, whatever it left behind.
class ZuCheckChild
{
public:
    ZuCheckChild();
    ~ZuCheckChild();

    // Starts listProgram and waits at most nMs for the announcement; false
    // with strError set (the child is stopped) when it does not start or
    // announce. An announcement names the port (TCP) or the very path given.
    bool start(const QStringList &listProgram, bool bTcp, int nMs, QString &strError);
    // Where the announcement says the companion listens.
    const ZuEndpoint &endpoint() const { return m_endpoint; }
    // What is wrong with the announcement: another line came before it, or a
    // second one after it up to now; empty when it was one line, printed first.
    QString announcementFault();
    // Waits at most nMs for the child to end by itself; true once it has.
    bool waitForExit(int nMs);
    // The exit status of a child that ended normally, -1 for one ended by a signal.
    int exitCode() const;
    // Ends the child's group (SIGTERM, then SIGKILL) unless it is gone, and what it left.
    void stop();

private:
    void readLines();
    // Whether baLine announces the endpoint; the first one sets it.
    bool isAnnouncement(const QByteArray &baLine);

    std::unique_ptr<QProcess> m_pProcess;
    std::unique_ptr<QTemporaryDir> m_pDirectory;
    ZuEndpoint m_endpoint;
    bool m_bTcp = false;
    QByteArray m_baPartial;
    QList<QByteArray> m_listBefore; // lines before the announcement
    int m_nAnnouncements = 0;
    qint64 m_nGroup = 0;
};

#endif // ZUCHECKCHILD_H
