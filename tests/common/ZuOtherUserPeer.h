// SPDX-License-Identifier: MIT
#ifndef ZUOTHERUSERPEER_H
#define ZUOTHERUSERPEER_H

#include "ZuTestTimeouts.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QStringList>

#include <unistd.h>

// The other end of a loopback connection, owned by another local user: a
// Python child that drops to kUid before it opens its socket (see
// zu_other_user_peer.py). Only root can start one; unavailable() says why not.
class ZuOtherUserPeer
{
public:
    // "nobody", which every Linux system has.
    static constexpr uint kUid = 65534;

    // Empty when a peer of another user can be started; else why not, for QSKIP.
    static QString unavailable()
    {
        if (::geteuid() != 0)
            return QStringLiteral(
                    "a peer of another user needs root to start it (CI runs as root)");
        if (QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty())
            return QStringLiteral("python3 is not installed");
        return QString();
    }

    // A peer owned by nUid; the test's own uid runs it without a switch.
    explicit ZuOtherUserPeer(uint nUid = kUid)
        : m_nUid(nUid)
    {
    }
    ZuOtherUserPeer(const ZuOtherUserPeer &) = delete;
    ZuOtherUserPeer &operator=(const ZuOtherUserPeer &) = delete;

    ~ZuOtherUserPeer()
    {
        // Whatever it still waits for is of no more use to the test.
        if (m_process.state() != QProcess::NotRunning)
            m_process.kill();
        m_process.waitForFinished(ZuTestTimeouts::kProcessMs);
    }

    // Listens on strHost (port 0) and returns the port, 0 on failure.
    // Options: "--answer" (answers "SYN"), "--hold" (never accepts).
    quint16 listen(const QString &strHost, const QStringList &listOptions = QStringList())
    {
        start(QStringList{QStringLiteral("listen"), strHost} + listOptions);
        return quint16(firstLine().value(QStringLiteral("listening")).toInt());
    }

    // Connects to 127.0.0.1:nPort; "--answer" sends the handshake answer and
    // "hello" at once. True once connected.
    bool connectTo(quint16 nPort, const QStringList &listOptions = QStringList())
    {
        start(QStringList{QStringLiteral("connect"), QString::number(nPort)} + listOptions);
        return firstLine().contains(QStringLiteral("connected"));
    }

    // The same on the local socket at strPath, which its user must be
    // allowed to open.
    bool connectToPath(const QString &strPath, const QStringList &listOptions = QStringList())
    {
        start(QStringList{QStringLiteral("connect"), strPath} + listOptions);
        return firstLine().contains(QStringLiteral("connected"));
    }

    // Whether what it has received so far holds baText; never waits, so
    // that a test can poll it.
    bool isReceiving(const QByteArray &baText)
    {
        drain();
        return m_baSoFar.contains(baText);
    }

    // Every byte it received, once the connection has ended; a null string
    // when it never reported.
    QString received()
    {
        drain();
        while (!m_bEnded && m_process.waitForReadyRead(ZuTestTimeouts::kProcessMs))
            drain();
        return m_bEnded ? m_strReceived : QString();
    }

    QString errors() { return QString::fromUtf8(m_process.readAllStandardError()); }

private:
    void start(const QStringList &listArguments)
    {
        m_process.start(
                QStringLiteral("python3"),
                QStringList{QStringLiteral(ZU_OTHER_USER_PEER_SCRIPT), QString::number(m_nUid)}
                        + listArguments);
    }

    void drain()
    {
        while (m_process.canReadLine()) {
            const QJsonObject object = QJsonDocument::fromJson(m_process.readLine()).object();
            if (object.contains(QStringLiteral("chunk")))
                m_baSoFar += object.value(QStringLiteral("chunk")).toString().toLatin1();
            if (object.contains(QStringLiteral("received"))) {
                m_bEnded = true;
                m_strReceived = object.value(QStringLiteral("received")).toString();
            }
        }
    }

    QJsonObject firstLine()
    {
        if (!m_process.waitForStarted(ZuTestTimeouts::kProcessMs))
            return QJsonObject();
        while (!m_process.canReadLine() && m_process.waitForReadyRead(ZuTestTimeouts::kProcessMs)) {
        }
        return QJsonDocument::fromJson(m_process.readLine()).object();
    }

    const uint m_nUid;
    QProcess m_process;
    QByteArray m_baSoFar;
    bool m_bEnded = false;
    QString m_strReceived;
};

#endif // ZUOTHERUSERPEER_H
