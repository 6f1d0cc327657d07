// SPDX-License-Identifier: MIT
#include "ZuLineSession.h"

#include "ZuLineReader.h"
#include "ZuToolSupport.h"

#include <ZuSocketServer.h>

#include <QtCore/QCoreApplication>

ZuLineSession::ZuLineSession(ZuSocketServer *pServer, int nClient, const QStringList &listTexts,
                             int nTimeoutMs, const QString &strCommand, QObject *parent)
    : QObject(parent)
    , m_pServer(pServer)
    , m_nClient(nClient)
    , m_nTimeoutMs(nTimeoutMs)
    , m_strCommand(strCommand)
    , m_listPending(listTexts)
{
    m_timerDeadline.setSingleShot(true);
    connect(&m_timerDeadline, &QTimer::timeout, this, [this] {
        stop(ZuTool::kExitFailure,
             QStringLiteral("No answer to line \"%1\" within %2 ms")
                     .arg(m_listPending.constFirst())
                     .arg(m_nTimeoutMs));
    });
    connect(m_pServer, &ZuSocketServer::sgResponse, this,
            [this](int nClient, const QString &strData) {
                if (m_bStopped || nClient != m_nClient)
                    return;
                if (!m_bWaiting) {
                    ZuTool::warnLimited(
                            m_strCommand, QStringLiteral("\"answer ignored\""),
                            QStringLiteral("answer to no line ignored: %1").arg(strData));
                    return;
                }
                m_timerDeadline.stop();
                m_bWaiting = false;
                m_listPending.removeFirst();
                ZuTool::printJson(QJsonObject{{QStringLiteral("message"), strData}});
                sendNext();
            });
    connect(m_pServer, &ZuSocketServer::sgClientGone, this, [this](int nClient) {
        if (nClient == m_nClient)
            stop(ZuTool::kExitFailure, QStringLiteral("the companion closed the connection"));
    });
    if (listTexts.isEmpty()) {
        m_pReader = new ZuLineReader(this);
        connect(m_pReader, &ZuLineReader::sgLine, this, [this](const QString &strLine) {
            m_listPending.append(strLine);
            sendNext();
        });
        connect(m_pReader, &ZuLineReader::sgFinished, this, &ZuLineSession::sendNext);
        connect(m_pReader, &ZuLineReader::sgInvalidLine, this, [this](qint64 nLine) {
            m_nInvalidLine = nLine;
            sendNext();
        });
    }
}

ZuLineSession::~ZuLineSession() = default;

void ZuLineSession::start()
{
    if (m_pReader)
        m_pReader->start();
    sendNext();
}

void ZuLineSession::sendNext()
{
    if (m_bStopped || m_bWaiting)
        return;
    if (m_listPending.isEmpty()) {
        if (m_nInvalidLine > 0)
            stop(ZuTool::kExitUsage, ZuTool::invalidLineText(m_nInvalidLine));
        else if (!m_pReader || m_pReader->isFinished())
            stop(ZuTool::kExitOk);
        return;
    }
    // The head of the list stays there until its answer, for the deadline's message.
    m_bWaiting = true;
    m_pServer->request(m_nClient, m_listPending.constFirst());
    m_timerDeadline.start(m_nTimeoutMs);
}

void ZuLineSession::stop(int nExitCode, const QString &strError)
{
    if (m_bStopped)
        return;
    m_bStopped = true;
    m_timerDeadline.stop();
    ZuTool::reportSuppressed(m_strCommand);
    if (!strError.isEmpty())
        ZuTool::fail(m_strCommand, strError);
    QCoreApplication::exit(nExitCode);
}
