// SPDX-License-Identifier: MIT
#include "ZuRequestCommand.h"

#include "ZuLineReader.h"
#include "ZuToolSupport.h"

#include "wire/ZuProtocol.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QJsonValue>

namespace {

// Sends texts to a companion one at a time and reports each answer, or the round-trip figures with
// --stats. zuRequestMain turns the command line into Settings and runs a ZuRequestSession in the
// event loop. The session's start() fills the queue, opens the line reader if no texts were given,
// and begins connecting. From the handshake on, sendNext() and slResponse() take turns: a request
// goes out only while none is outstanding, and the matching answer leads to the next. The
// session's endings all pass through stop(), which sets m_bStopped and leaves the event loop with
// the exit code.
const QString kCommand = QStringLiteral("request");

// A refused attempt is retried after this long, so that the tool can be
// started just before its companion.
constexpr int kRetryIntervalMs = 100;
// An attempt that has neither connected nor reported a failure after this
// long is replaced by a fresh one.
constexpr int kStaleAttemptMs = 500;
// The library's own answer timeout is set to --timeout; this margin lets its
// report come first.
constexpr int kAnswerWatchdogMarginMs = 1000;

} // namespace

QString zuRequestId(int nRequest)
{
    return QStringLiteral("%1").arg(nRequest, ZuProtocol::kIdDigits, 16, QLatin1Char('0'));
}

ZuRequestSession::ZuRequestSession(const Settings &settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_client(settings.pClient ? *settings.pClient : m_ownClient)
{
    m_timerDeadline.setSingleShot(true);
    m_timerRetry.setInterval(kRetryIntervalMs);
    connect(&m_timerDeadline, &QTimer::timeout, this, &ZuRequestSession::slDeadline);
    connect(&m_timerRetry, &QTimer::timeout, this, &ZuRequestSession::slRetry);

    connect(&m_client, &ZuSocketClient::sgConnected, this, &ZuRequestSession::slConnected);
    connect(&m_client, &ZuSocketClient::sgDisconnected, this, &ZuRequestSession::slDisconnected);
    connect(&m_client, &ZuSocketClient::sgResponse, this, &ZuRequestSession::slResponse);
    connect(&m_client, &ZuSocketClient::sgFailure, this, &ZuRequestSession::slFailure);
    m_client.setAnswerTimeout(m_settings.nTimeoutMs);
    if (m_settings.nMaxFrameSize > 0) {
        m_client.setMaxFrameSize(m_settings.nMaxFrameSize);
        // Only one text is queued at a time; let it be as long as an answer may be.
        m_client.setMaxQueuedBytes(
                qMax(m_client.maxQueuedBytes(), 2 * qint64(m_settings.nMaxFrameSize)));
    }
}

ZuRequestSession::~ZuRequestSession() = default;

void ZuRequestSession::start()
{
    for (int nRound = 0; nRound < m_settings.nRepeat; ++nRound)
        m_listPending += m_settings.listTexts;
    if (m_settings.listTexts.isEmpty()) {
        m_pReader = new ZuLineReader(this);
        connect(m_pReader, &ZuLineReader::sgLine, this, &ZuRequestSession::slLine);
        connect(m_pReader, &ZuLineReader::sgFinished, this, &ZuRequestSession::slInputFinished);
        connect(m_pReader, &ZuLineReader::sgInvalidLine, this, [this](qint64 nLine) {
            // The lines before it still go out; the refusal comes in its turn.
            m_nInvalidLine = nLine;
            sendNext();
        });
        m_pReader->start();
    }
    if (m_settings.pClient) {
        slConnected();
        return;
    }
    m_timerDeadline.start(m_settings.nTimeoutMs);
    m_timerRetry.start();
    connectNow();
}

void ZuRequestSession::connectNow()
{
    // Cleared ahead of the attempt, so that a failure reported while the connect call is still
    // running leaves the flag set.
    m_bRetrySoon = false;
    m_timerAttempt.start();
    if (m_settings.endpoint.isLocal())
        m_client.connectToServer(m_settings.endpoint.strSocket);
    else
        m_client.connectToHost(m_settings.endpoint.nPort);
}

// Runs on each tick. A reported failure is retried on the next tick; an attempt that stays silent
// is replaced once it is 500 ms old, which is about the fifth tick.
void ZuRequestSession::slRetry()
{
    // A connection that is up but still waits for its handshake answer is left alone; only the
    // deadline bounds that wait.
    if (m_bHandshaken || m_client.isConnected())
        return;
    if (m_bRetrySoon || m_timerAttempt.elapsed() >= kStaleAttemptMs)
        connectNow();
}

void ZuRequestSession::slConnected()
{
    // A companion may answer "SYN" again later; only the first handshake starts the run.
    if (m_bHandshaken || m_bStopped)
        return;
    m_bHandshaken = true;
    m_timerRetry.stop();
    // The connecting span must not run on into the requests. sendNext() starts the timer afresh
    // for each one, and none runs while the session waits for input.
    m_timerDeadline.stop();
    // The run time for --stats counts from here, so connecting and retrying stay out of the
    // figures.
    m_timerRun.start();
    sendNext();
}

// May be called at any moment: after the handshake, an answer, a new line or the input's end. The
// first test keeps at most one request outstanding, and callers need not check the state
// themselves.
void ZuRequestSession::sendNext()
{
    if (m_bStopped || !m_bHandshaken || m_nOutstanding >= 0)
        return;
    if (m_listPending.isEmpty()) {
        // Asked before isFinished(), so that a refused line ends the run with kExitUsage and not
        // as a success.
        if (m_nInvalidLine > 0)
            stop(ZuTool::kExitUsage, ZuTool::invalidLineText(m_nInvalidLine));
        else if (!m_pReader || m_pReader->isFinished())
            finish();
        // With the reader still open this just waits; the next slLine() or slInputFinished() calls
        // again.
        return;
    }

    const QString strText = m_listPending.takeFirst();
    // Started ahead of request(), so the round trip includes the time spent in that call.
    m_timerRoundTrip.start();
    const short nRequest = m_client.request(strText);
    // A negative number means the text was not taken; the tests below only choose the message. The
    // size is counted like the queue bound: 600 UTF-16 units need 1200 bytes.
    if (nRequest < 0) {
        if (strText.contains(QLatin1Char('\n')))
            stop(ZuTool::kExitFailure, QStringLiteral("a request text may not hold a line break"));
        else if (2 * qint64(strText.size()) > m_client.maxQueuedBytes())
            stop(ZuTool::kExitFailure,
                 QStringLiteral("a request text of %1 characters is over the queue bound of %2 "
                                "UTF-16 bytes; --max-frame-size raises both")
                         .arg(strText.size())
                         .arg(m_client.maxQueuedBytes()));
        else
            stop(ZuTool::kExitFailure,
                 QStringLiteral("the connection to %1 took no request")
                         .arg(m_settings.endpoint.text()));
        return;
    }
    m_nOutstanding = nRequest;
    m_timerDeadline.start(m_settings.nTimeoutMs + kAnswerWatchdogMarginMs);
}

void ZuRequestSession::slResponse(short nRequest, const QVariant &value)
{
    if (m_bStopped)
        return;
    const qint64 nRoundTrip = m_timerRoundTrip.nsecsElapsed();
    if (nRequest != m_nOutstanding) {
        ZuTool::warnLimited(kCommand, QStringLiteral("\"answer ignored\""),
                            QStringLiteral("answer to request %1 ignored: %2 is outstanding")
                                    .arg(zuRequestId(nRequest), zuRequestId(m_nOutstanding)));
        return;
    }
    m_timerDeadline.stop();
    m_nOutstanding = -1;
    m_stats.add(nRoundTrip);
    if (!m_settings.bStats) {
        ZuTool::printJson(QJsonObject{{QStringLiteral("id"), zuRequestId(nRequest)},
                                      {QStringLiteral("value"), QJsonValue::fromVariant(value)}});
    }
    sendNext();
}

void ZuRequestSession::slFailure(ZuSocketClient::Failure nFailure, const QString &strText)
{
    if (m_bStopped)
        return;
    switch (nFailure) {
    case ZuSocketClient::ConnectionFailed:
        if (!m_bHandshaken) {
            // Kept for the final message should no attempt succeed in time.
            m_strConnectionFailure = strText;
            m_bRetrySoon = true;
            return;
        }
        break;
    case ZuSocketClient::UnexpectedAnswer:
        ZuTool::warnLimited(kCommand, QStringLiteral("UnexpectedAnswer"), strText);
        return;
    case ZuSocketClient::FrameTooLarge:
        stop(ZuTool::kExitFailure,
             strText
                     + QStringLiteral(" (the limit is %1 bytes; --max-frame-size raises it)")
                               .arg(m_client.maxFrameSize()));
        return;
    default:
        break;
    }
    stop(ZuTool::kExitFailure, strText);
}

void ZuRequestSession::slDisconnected()
{
    if (m_bStopped || !m_bHandshaken)
        return;
    if (m_nOutstanding >= 0)
        stop(ZuTool::kExitFailure,
             QStringLiteral("the companion closed the connection before answering request %1")
                     .arg(zuRequestId(m_nOutstanding)));
    else
        stop(ZuTool::kExitFailure, QStringLiteral("the companion closed the connection"));
}

void ZuRequestSession::slLine(const QString &strLine)
{
    // Each line is repeated in place: A then B with --repeat 2 go out as A A B B.
    for (int nRound = 0; nRound < m_settings.nRepeat; ++nRound)
        m_listPending.append(strLine);
    sendNext();
}

void ZuRequestSession::slInputFinished()
{
    // Ends the run if nothing is queued or outstanding; otherwise the last answer's sendNext()
    // does so.
    sendNext();
}

void ZuRequestSession::slDeadline()
{
    if (m_bStopped)
        return;
    const int nTimeout = m_settings.nTimeoutMs;
    if (m_bHandshaken) {
        stop(ZuTool::kExitFailure,
             QStringLiteral("No answer to request %1 within %2 ms")
                     .arg(zuRequestId(m_nOutstanding))
                     .arg(nTimeout));
    } else if (m_client.isConnected()) {
        stop(ZuTool::kExitFailure,
             QStringLiteral("No handshake answer from %1 within %2 ms")
                     .arg(m_settings.endpoint.text())
                     .arg(nTimeout));
    } else if (!m_strConnectionFailure.isEmpty()) {
        stop(ZuTool::kExitUnreachable,
             m_strConnectionFailure + QStringLiteral(" (retried for %1 ms)").arg(nTimeout));
    } else {
        stop(ZuTool::kExitUnreachable,
             QStringLiteral("Connection to %1 failed: no companion accepted it within %2 ms")
                     .arg(m_settings.endpoint.text())
                     .arg(nTimeout));
    }
}

void ZuRequestSession::finish()
{
    if (m_settings.bStats) {
        m_stats.finish(m_timerRun.nsecsElapsed());
        if (m_settings.bJson)
            ZuTool::printJson(m_stats.json());
        else
            ZuTool::printLine(m_stats.text());
    }
    stop(ZuTool::kExitOk);
}

void ZuRequestSession::stop(int nExitCode, const QString &strError)
{
    if (m_bStopped)
        return;
    m_bStopped = true;
    m_timerDeadline.stop();
    m_timerRetry.stop();
    ZuTool::reportSuppressed(kCommand);
    if (!strError.isEmpty())
        ZuTool::fail(kCommand, strError);
    QCoreApplication::exit(nExitCode);
}

int zuRequestMain(const QStringList &arguments)
{
    QCommandLineParser parser;
    ZuTool::setUp(
            parser,
            QStringLiteral(
                    "Connects to a companion listening on 127.0.0.1, retrying until the timeout,\n"
                    "sends each TEXT (without TEXT: each line of standard input) as a request,\n"
                    "one at a time, and prints each answer as {\"id\":N,\"value\":...}: a raw\n"
                    "answer as a string, an answer that is neither JSON object nor array as "
                    "null."));
    const QCommandLineOption port =
            ZuTool::portOption(QStringLiteral("Companion's port on 127.0.0.1."));
    const QCommandLineOption socket =
            ZuTool::socketOption(QStringLiteral("Companion's local socket, instead of a port."));
    const QCommandLineOption timeout = ZuTool::timeoutOption();
    const QCommandLineOption repeat(
            QStringLiteral("repeat"),
            QStringLiteral("Send every text N times, lock-step (default 1)."), QStringLiteral("N"),
            QStringLiteral("1"));
    const QCommandLineOption stats(
            QStringLiteral("stats"),
            QStringLiteral("Print round trips per second and latency p50/p90/p99/max in "
                           "microseconds instead of the answers."));
    const QCommandLineOption json(
            QStringLiteral("json"),
            QStringLiteral("With --stats: print the figures as one JSON object (the answers "
                           "are JSON lines already, so without --stats it is refused)."));
    const QCommandLineOption log = ZuTool::logOption();
    const QCommandLineOption maxFrameSize = ZuTool::maxFrameSizeOption();
    parser.addOptions({port, socket, timeout, repeat, stats, json, maxFrameSize, log});
    parser.addPositionalArgument(QStringLiteral("TEXT"), QStringLiteral("Request texts."),
                                 QStringLiteral("[TEXT ...]"));
    const int nParsed =
            ZuTool::parse(parser, kCommand,
                          QStringLiteral("--port P|--socket NAME [options] [TEXT ...]"), arguments);
    // A negative result means carry on; any other is the exit code to return.
    if (nParsed >= 0)
        return nParsed;

    ZuRequestSession::Settings settings;
    QString strError;
    // The chain stops at the first reader that fails, so strError holds that one's text.
    if (!ZuTool::readEndpoint(parser, port, socket, false, settings.endpoint, strError)
        || !ZuTool::readPositive(parser, timeout, settings.nTimeoutMs, strError)
        || !ZuTool::readPositive(parser, repeat, settings.nRepeat, strError)
        || !ZuTool::readMaxFrameSize(parser, maxFrameSize, settings.nMaxFrameSize, strError)) {
        ZuTool::fail(kCommand, strError);
        return ZuTool::kExitUsage;
    }
    if (parser.isSet(json) && !parser.isSet(stats)) {
        ZuTool::fail(kCommand,
                     QStringLiteral("--json applies to --stats only: the answers are JSON "
                                    "lines already"));
        return ZuTool::kExitUsage;
    }
    settings.bStats = parser.isSet(stats);
    settings.bJson = parser.isSet(json);
    settings.listTexts = parser.positionalArguments();
    ZuTool::routeLibraryLog(parser.isSet(log));

    ZuRequestSession session(settings);
    // exit() has no effect before exec() runs, so start() waits for the event loop; a stop()
    // during it would otherwise be lost.
    QTimer::singleShot(0, &session, &ZuRequestSession::start);
    return QCoreApplication::exec();
}
