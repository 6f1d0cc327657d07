// SPDX-License-Identifier: MIT
#include "ZuServeCommand.h"

#include "ZuLineReader.h"
#include "ZuToolSupport.h"

#include <QtCore/QCoreApplication>

namespace {

// Listens for companions, prints their arrivals, messages and departures as JSON lines, and sends
// them texts read from standard input. Each input line names a client by index; slLine() puts it
// on m_listHeld and sendHeld() passes it on once that index exists. A single timer serves all the
// waits: armDeadline() starts or stops it as the state changes, and slDeadline() works out from
// the same state which wait ran out. The session ends through stop(), on the message count, on the
// input's end with every client gone, on a refused input line or on the deadline.
const QString kCommand = QStringLiteral("serve");

} // namespace

ZuServeSession::ZuServeSession(const Settings &settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
{
    m_timerDeadline.setSingleShot(true);
    connect(&m_timerDeadline, &QTimer::timeout, this, &ZuServeSession::slDeadline);
    connect(&m_server, &ZuSocketServer::sgClientsChanged, this, &ZuServeSession::slClientsChanged);
    connect(&m_server, &ZuSocketServer::sgResponse, this, &ZuServeSession::slResponse);
    connect(&m_server, &ZuSocketServer::sgClientGone, this, &ZuServeSession::slClientGone);
}

ZuServeSession::~ZuServeSession() = default;

// Returns false, with the error already printed, if the endpoint cannot be listened on; in that
// case neither the reader nor the deadline is started.
bool ZuServeSession::start()
{
    if (m_settings.nMaxFrameSize > 0)
        m_server.setMaxFrameSize(m_settings.nMaxFrameSize);
    const ZuEndpoint &endpoint = m_settings.endpoint;
    if (!(endpoint.isLocal() ? m_server.listen(endpoint.strSocket)
                             : m_server.listen(endpoint.nPort))) {
        ZuTool::fail(kCommand,
                     QStringLiteral("cannot listen on %1: %2")
                             .arg(endpoint.text(), m_server.errorString()));
        return false;
    }
    // Printed before the reader starts, so that it comes ahead of the session's other lines. It
    // gives the server's actual name or port, which is how a caller that asked for port 0 learns
    // where to connect.
    if (endpoint.isLocal())
        ZuTool::printJson(QJsonObject{{QStringLiteral("listening"), m_server.fullServerName()}});
    else
        ZuTool::printJson(QJsonObject{{QStringLiteral("listening"), m_server.serverPort()}});

    m_pReader = new ZuLineReader(this);
    connect(m_pReader, &ZuLineReader::sgLine, this, &ZuServeSession::slLine);
    connect(m_pReader, &ZuLineReader::sgFinished, this, &ZuServeSession::slInputFinished);
    // Ends the session at once, and lines still held are not sent; the request command instead
    // sends the lines before the refused one first.
    connect(m_pReader, &ZuLineReader::sgInvalidLine, this,
            [this](qint64 nLine) { stop(ZuTool::kExitUsage, ZuTool::invalidLineText(nLine)); });
    m_pReader->start();
    // No client has been counted yet, so this starts the wait for the first.
    armDeadline();
    return true;
}

// What the deadline bounds: the first client's arrival, a held line's
// client's arrival, the next of --messages, or the goodbye after the input ended.
void ZuServeSession::armDeadline()
{
    const bool bWaiting = m_nClients == 0 || !m_listHeld.isEmpty()
            || (m_settings.nMessages > 0 && m_nMessages < m_settings.nMessages)
            || (m_pReader && m_pReader->isFinished());
    // Starting a running timer begins the full span again, so the timeout bounds each wait and not
    // the session. With a client present, nothing held, no --messages and the input still open,
    // the timer is stopped and the session may idle without limit.
    if (bWaiting)
        m_timerDeadline.start(m_settings.nTimeoutMs);
    else
        m_timerDeadline.stop();
}

void ZuServeSession::slClientsChanged(int nClients)
{
    // The count is used as that of clients so far, including those that have left: indices below
    // it count as connected, and stopIfDone() compares it with the number gone.
    m_nClients = nClients;
    ZuTool::printJson(QJsonObject{{QStringLiteral("clients"), nClients}});
    // Needs the new count, and armDeadline() after it needs the shortened list, or it would go on
    // waiting for lines that have just gone out.
    sendHeld();
    armDeadline();
}

void ZuServeSession::slResponse(int nClient, const QString &strData)
{
    if (m_bStopped)
        return;
    ZuTool::printJson(
            QJsonObject{{QStringLiteral("client"), nClient}, {QStringLiteral("message"), strData}});
    ++m_nMessages;
    // With --messages 3 the third message ends the session; any later one is dropped by the
    // m_bStopped test above.
    if (m_settings.nMessages > 0 && m_nMessages >= m_settings.nMessages) {
        stop(ZuTool::kExitOk);
        return;
    }
    armDeadline();
}

void ZuServeSession::slClientGone(int nClient)
{
    ZuTool::printJson(
            QJsonObject{{QStringLiteral("client"), nClient}, {QStringLiteral("gone"), true}});
    m_setGone.insert(nClient);
    stopIfDone();
}

void ZuServeSession::slLine(const QString &strLine)
{
    // Splits at the first space only: "0 hello world" sends "hello world" to client 0. A line with
    // no space or a leading one gets -1, "x y" fails toInt(), and "-1 x" fails the range test, so
    // all of these are ignored with a warning.
    const int nSpace = strLine.indexOf(QLatin1Char(' '));
    bool bOk = false;
    const int nClient = nSpace > 0 ? strLine.left(nSpace).toInt(&bOk) : -1;
    if (!bOk || nClient < 0) {
        ZuTool::warn(
                kCommand,
                QStringLiteral("input line ignored, it is not \"INDEX TEXT\": %1").arg(strLine));
        return;
    }
    // Lines for connected clients take this way too, so that sendHeld() is the one place that
    // sends.
    m_listHeld.append(qMakePair(nClient, strLine.mid(nSpace + 1)));
    sendHeld();
    armDeadline();
}

void ZuServeSession::sendHeld()
{
    // Lines keep their order per client; a line for a client yet to come waits for it.
    for (auto it = m_listHeld.begin(); it != m_listHeld.end();) {
        // With one client connected and lines held for 0, 1 and 0, both lines for 0 go out in
        // order and the one for 1 stays. erase() returns the next element, so the iterator only
        // advances by hand when a line is kept.
        if (it->first < m_nClients) {
            m_server.request(it->first, it->second);
            it = m_listHeld.erase(it);
        } else {
            ++it;
        }
    }
}

void ZuServeSession::slInputFinished()
{
    // Starts the goodbye span. It comes before stopIfDone(), since the other way round it would
    // start the timer again after stop() had ended it.
    armDeadline();
    stopIfDone();
}

// Without --messages the input's end is the end of the session, once every
// line has gone out and every client has left (or the deadline passes).
void ZuServeSession::stopIfDone()
{
    if (m_bStopped || m_settings.nMessages > 0 || !m_pReader || !m_pReader->isFinished()
        || !m_listHeld.isEmpty())
        return;
    // Input that ends before anyone has connected does not end the session; the first client is
    // still awaited until the deadline. With two clients and one gone, 1 >= 2 fails and the
    // session goes on.
    if (m_nClients > 0 && m_setGone.size() >= m_nClients)
        stop(ZuTool::kExitOk);
}

void ZuServeSession::slDeadline()
{
    if (m_bStopped)
        return;
    const int nTimeout = m_settings.nTimeoutMs;
    // Lines may be held while no client has come at all, so this case is tested first and gives
    // kExitUnreachable; a later client that stays away gives kExitFailure.
    if (m_nClients == 0) {
        stop(ZuTool::kExitUnreachable,
             QStringLiteral("no client connected to %1 within %2 ms")
                     .arg(m_settings.endpoint.isLocal()
                                  ? m_settings.endpoint.text()
                                  : QStringLiteral("127.0.0.1:%1").arg(m_server.serverPort()))
                     .arg(nTimeout));
    } else if (!m_listHeld.isEmpty()) {
        stop(ZuTool::kExitFailure,
             QStringLiteral("client %1 did not connect within %2 ms")
                     .arg(m_listHeld.constFirst().first)
                     .arg(nTimeout));
    } else if (m_settings.nMessages > 0) {
        stop(ZuTool::kExitFailure,
             QStringLiteral("%1 of %2 messages arrived; none for %3 ms")
                     .arg(m_nMessages)
                     .arg(m_settings.nMessages)
                     .arg(nTimeout));
    } else {
        // The input has ended and the clients stay: time to go anyway.
        stop(ZuTool::kExitOk);
    }
}

void ZuServeSession::stop(int nExitCode, const QString &strError)
{
    // Only the first call counts, so a later cause cannot change the exit code or add a second
    // error.
    if (m_bStopped)
        return;
    m_bStopped = true;
    m_timerDeadline.stop();
    if (!strError.isEmpty())
        ZuTool::fail(kCommand, strError);
    QCoreApplication::exit(nExitCode);
}

int zuServeMain(const QStringList &arguments)
{
    QCommandLineParser parser;
    ZuTool::setUp(
            parser,
            QStringLiteral(
                    "Runs a server on 127.0.0.1 for companions that connect to the host. Prints\n"
                    "{\"listening\":P} first, {\"clients\":N} when a client arrives,\n"
                    "{\"client\":I,\"message\":...} for every message and "
                    "{\"client\":I,\"gone\":true}\n"
                    "when one leaves. Each standard-input line \"I TEXT\" sends TEXT to client I\n"
                    "(held until client I has connected). Without --messages it ends once the\n"
                    "input has ended and every client has left, or --timeout after the input "
                    "ended."));
    const QCommandLineOption port = ZuTool::portOption(
            QStringLiteral("Port to listen on, on 127.0.0.1 (0 picks a free one)."));
    const QCommandLineOption socket = ZuTool::socketOption(
            QStringLiteral("Local socket to listen on (user-only), instead of a port; "
                           "{\"listening\":\"PATH\"} names it."));
    const QCommandLineOption timeout = ZuTool::timeoutOption();
    const QCommandLineOption messages(
            QStringLiteral("messages"),
            QStringLiteral(
                    "Exit after N messages; waiting longer than the timeout for the next fails."),
            QStringLiteral("N"));
    const QCommandLineOption log = ZuTool::logOption();
    const QCommandLineOption maxFrameSize = ZuTool::maxFrameSizeOption();
    parser.addOptions({port, socket, timeout, messages, maxFrameSize, log});
    const int nParsed = ZuTool::parse(
            parser, kCommand, QStringLiteral("--port P|--socket NAME [options]"), arguments);
    if (nParsed >= 0)
        return nParsed;

    ZuServeSession::Settings settings;
    QString strError;
    // --messages is read only when given; otherwise nMessages keeps its default.
    if (!ZuTool::readEndpoint(parser, port, socket, true, settings.endpoint, strError)
        || !ZuTool::readPositive(parser, timeout, settings.nTimeoutMs, strError)
        || (parser.isSet(messages)
            && !ZuTool::readPositive(parser, messages, settings.nMessages, strError))
        || !ZuTool::readMaxFrameSize(parser, maxFrameSize, settings.nMaxFrameSize, strError)) {
        ZuTool::fail(kCommand, strError);
        return ZuTool::kExitUsage;
    }
    ZuTool::routeLibraryLog(parser.isSet(log));

    ZuServeSession session(settings);
    // Called directly, ahead of the event loop, because a failure to listen comes back as a return
    // value and not through exit().
    if (!session.start())
        return ZuTool::kExitUnreachable;
    return QCoreApplication::exec();
}
