// SPDX-License-Identifier: MIT
#include "ZuCheckSession.h"

#include "ZuCheckChild.h"
#include "ZuCheckEnvelope.h"
#include "ZuCheckStream.h"

#include <QtCore/QElapsedTimer>

#include <algorithm>

namespace {

// What a host accepts unless it sets another limit with setMaxFrameSize.
constexpr qint64 kLibraryMaxFrame = 64 * 1024 * 1024;
// What the connections of one case may hold between them: the largest frame a
// host accepts and room for the rest of the case. More is a flood, and cut off.
constexpr qint64 kMaxHeldBytes = kLibraryMaxFrame + 64 * 1024;
// Past this many bytes with no frame header among them, as past the library's
// own bound for finding the "#", no frame can follow that a host would read.
constexpr int kMaxUnframed = 64 * 1024;

// The request that ends a case on each connection it used, and the most its answer is waited for.
constexpr char kSettleText[] = "raw:end of case";
// settle() takes the smaller of this and the session's timeout for each connection in turn: with
// the default 10000 ms the wait is 2000 ms, with a timeout of 500 ms it is 500 ms.
constexpr int kSettleMs = 2000;

// A person starting a companion by hand needs longer than a companion needs to
// answer, unless a --timeout says otherwise.
constexpr int kFirstConnectionMs = 60000;

// The whole payload has to match once blanks around it are trimmed and its case is ignored, so "
// syn-ack\n" counts and "SYN-ACK ok" does not. awaitHandshake() ends on such a frame, while
// await() skips it before the ledger sees it.
bool isHandshakeAnswer(const QByteArray &baPayload)
{
    return baPayload.trimmed().toUpper() == "SYN-ACK";
}

// Shared by await() and endCase(), so a cut-off reads the same wherever it is found first. The
// number printed is 67108864 + 65536 = 67174400.
QString cutOffText()
{
    return QStringLiteral("the companion sent more than the checker holds in one case (%1 "
                          "bytes: the library's largest frame and 64 KiB), so the checker cut "
                          "it off: write only the answers to the lines received")
            .arg(kMaxHeldBytes);
}

} // namespace

// The options are copied because start() later writes the started companion's endpoint into them.
// The one budget is handed to each connection that acquire() makes, so its limit counts for all of
// them together.
ZuCheckSession::ZuCheckSession(const ZuCheckOptions &options)
    : m_options(options)
{
    m_budget.nMax = kMaxHeldBytes;
}

// Defined here and not in the header, since the header only forward-declares ZuCheckChild, and a
// unique_ptr needs the complete type to delete what it owns.
ZuCheckSession::~ZuCheckSession() = default;

// Has to succeed before any case runs: acquire() uses m_pServer without a check in listen mode,
// and connects to the endpoint that is set here when the checker starts the companion itself.
bool ZuCheckSession::start(QString &strError)
{
    if (!m_options.listProgram.isEmpty()) {
        m_pChild = std::make_unique<ZuCheckChild>();
        if (!m_pChild->start(m_options.listProgram, m_options.bTcp, m_options.nTimeoutMs, strError))
            return false;
        // From here on endpoint(), and with it acquire() and where(), name the place the child
        // reported and not what the options first held.
        m_options.nPort = m_pChild->endpoint().nPort;
        m_options.strSocket = m_pChild->endpoint().strSocket;
        // A companion that fails this handshake fails it in the cases too, so it is not judged here.
        QString strHold;
        // The reason in strHold is dropped, but a refused connection or a companion silent on SYN
        // also reaches markGone(), so later calls to acquire() fail at once with that reason.
        ZuCheckConnection *pConnection = acquire(strHold);
        if (pConnection && handshake(pConnection, strHold)) {
            // acquire() has just appended this connection, so back() is the one that was
            // handshaken. Moving it out of the list keeps endCase() from closing it with the
            // connections of the first case.
            m_pHeld = std::move(m_listConnections.back());
            m_listConnections.pop_back();
        }
        return true;
    }
    // When connecting to a companion that already runs there is nothing to open yet: each case
    // makes its connections through acquire().
    if (!m_options.bListen)
        return true;
    m_pServer = std::make_unique<ZuListener>();
    return m_pServer->listen(endpoint(), strError);
}

ZuEndpoint ZuCheckSession::endpoint() const
{
    ZuEndpoint endpoint;
    endpoint.nPort = m_options.nPort;
    endpoint.strSocket = m_options.strSocket;
    return endpoint;
}

quint16 ZuCheckSession::listenPort() const
{
    return m_pServer ? m_pServer->port() : 0;
}

QString ZuCheckSession::where() const
{
    return m_pServer ? m_pServer->text() : endpoint().text();
}

// m_pCurrent points into the list, so it is cleared together with it. The held connection has to
// go as well, or a started companion would still have one open and would not end.
void ZuCheckSession::closeAll()
{
    m_pCurrent = nullptr;
    m_listConnections.clear();
    m_pHeld.reset();
}

// Resets only what belongs to one case. m_strGone, the connection and reconnect counts and the
// largest answer run on through the whole session.
void ZuCheckSession::beginCase()
{
    m_transcript.clear();
    m_resultNotes = ZuCheckResult::pass();
    m_bReadsNoted = false;
    m_bUnasked = false;
}

// The order matters: settle() may still add notes or run a connection into the byte limit, so it
// comes before the merging, and the cut-off flags are read before the connections are erased.
ZuCheckResult ZuCheckSession::endCase(const ZuCheckResult &result)
{
    // A case that has already failed is not asked again, which saves waiting on a companion that
    // may no longer answer.
    if (!result.isFail() && !m_resultNotes.isFail())
        settle();
    ZuCheckResult total;
    for (const std::unique_ptr<ZuCheckConnection> &pConnection : m_listConnections) {
        if (pConnection->isCutOff())
            total.merge(ZuCheckResult::fail(cutOffText()));
    }
    total.merge(result);
    total.merge(m_resultNotes);
    // Only the current connection can be kept, and only when listening. A failed case drops it
    // too, so the next case starts with a newly accepted one and not with leftovers of the
    // failure.
    const bool bKeep =
            m_options.bListen && !total.isFail() && m_pCurrent && !m_pCurrent->isClosed();
    ZuCheckConnection *pKept = bKeep ? m_pCurrent : nullptr;
    // Erasing destroys the connections, so pointers that a case got from fresh(), ready() or
    // another() end here. m_pCurrent is set again right after, since it may have pointed at one of
    // them.
    m_listConnections.erase(
            std::remove_if(m_listConnections.begin(), m_listConnections.end(),
                           [pKept](const std::unique_ptr<ZuCheckConnection> &pConnection) {
                               return pConnection.get() != pKept;
                           }),
            m_listConnections.end());
    m_pCurrent = pKept;
    if (pKept) {
        // The kept connection stays handshaken and goes on counting its ids, but what the finished
        // case left on it is dropped. An early answer left in the map could otherwise be handed to
        // a later case that awaits the same id.
        pKept->forgetScanned();
        pKept->bAsked = false;
        pKept->mapEarly.clear();
    }
    return total;
}

// Works because a connection delivers bytes in order: a second answer written behind the last one
// arrives before the answer to this extra request, so await() meets it first, finds it unasked in
// the ledger and notes it for this case.
void ZuCheckSession::settle()
{
    const int nMs = std::min(kSettleMs, m_options.nTimeoutMs);
    for (const std::unique_ptr<ZuCheckConnection> &pConnection : m_listConnections) {
        // bAsked is set by line() alone, so a connection that carried nothing but a handshake is
        // not sent a request here.
        if (!pConnection->bAsked || pConnection->isClosed())
            continue;
        const int nId = send(pConnection.get(), kSettleText);
        QMap<int, ZuCheckAnswer> mapAnswers;
        QString strError;
        // An answer that does not come is no finding of this case; one that comes unasked is noted.
        if (!await(pConnection.get(), {nId}, mapAnswers, strError, nMs) && m_options.bListen
            && pConnection.get() == m_pCurrent) {
            // Its late answer would meet the next case's first line.
            pConnection->close();
        }
    }
}

// The connection is appended to the list, which owns it until endCase() or closeAll(). The
// returned pointer stays good when the list grows, since the vector moves only the unique_ptrs.
// Setting m_pCurrent is left to the caller.
ZuCheckConnection *ZuCheckSession::acquire(QString &strError)
{
    // Once the companion is given up, each further call fails at once with the first reason
    // instead of waiting out another timeout.
    if (!m_strGone.isEmpty()) {
        strError = m_strGone;
        return nullptr;
    }
    QIODevice *pSocket = nullptr;
    if (m_options.bListen) {
        // Only the first wait is stretched, and only if the user gave no timeout: the default
        // 10000 ms becomes 60000 ms, while a given 5000 ms stays 5000 ms. Later connections get
        // the plain timeout.
        const int nWait = m_nConnections == 0 && !m_options.bTimeoutSet
                ? std::max(m_options.nTimeoutMs, kFirstConnectionMs)
                : m_options.nTimeoutMs;
        if (!m_pServer->hasPendingConnections())
            m_pServer->waitForNewConnection(nWait);
        pSocket = m_pServer->nextPendingConnection();
        if (!pSocket) {
            // One missed connection ends the run for all later cases, because the checker cannot
            // make a listening session's companion connect.
            m_strGone = m_nConnections == 0
                    ? QStringLiteral("no companion connected to %1 within %2 ms")
                              .arg(where())
                              .arg(nWait)
                    : QStringLiteral("the companion did not connect again within %1 ms").arg(nWait);
            strError = m_strGone;
            return nullptr;
        }
    } else {
        pSocket = ZuStreamSocket::connectTo(endpoint());
        if (!ZuStreamSocket::waitForConnected(pSocket, m_options.nTimeoutMs)) {
            strError =
                    QStringLiteral("cannot connect to %1: %2").arg(where(), pSocket->errorString());
            // The error text is taken before the socket is deleted. No connection object has been
            // made for the socket yet, so it is deleted here.
            markGone(strError);
            delete pSocket;
            return nullptr;
        }
    }
    m_listConnections.push_back(std::make_unique<ZuCheckConnection>(
            pSocket, ++m_nConnections, serverRole(), &m_budget, &m_transcript));
    return m_listConnections.back().get();
}

// Hands back the current connection if it is open and still pristine, so asking twice before
// sending anything opens only one.
ZuCheckConnection *ZuCheckSession::fresh(QString &strError)
{
    if (m_pCurrent && m_pCurrent->bPristine && !m_pCurrent->isClosed())
        return m_pCurrent;
    // The old connection stays until the case ends, since the case may still measure what came on it.
    m_pCurrent = acquire(strError);
    // Null when acquire() failed. The previous connection is then no longer current, but it stays
    // in the list.
    return m_pCurrent;
}

// Does no handshake and does not ask whether one was done. A caller that needs one uses ready().
ZuCheckConnection *ZuCheckSession::any(QString &strError)
{
    if (m_pCurrent && !m_pCurrent->isClosed())
        return m_pCurrent;
    return fresh(strError);
}

// Reuses an open, handshaken connection, so several requests of a case share one. Otherwise it
// takes what fresh() gives and does the handshake on it.
ZuCheckConnection *ZuCheckSession::ready(QString &strError)
{
    if (m_pCurrent && m_pCurrent->bHandshaken && !m_pCurrent->isClosed())
        return m_pCurrent;
    ZuCheckConnection *pConnection = fresh(strError);
    if (!pConnection || !handshake(pConnection, strError))
        return nullptr;
    return pConnection;
}

// Leaves m_pCurrent alone, so ready() and roundTrip() go on using the earlier connection. The
// caller has to hold on to the returned pointer to use this one.
ZuCheckConnection *ZuCheckSession::another(QString &strError)
{
    ZuCheckConnection *pConnection = acquire(strError);
    if (!pConnection || !handshake(pConnection, strError))
        return nullptr;
    return pConnection;
}

bool ZuCheckSession::handshake(ZuCheckConnection *pConnection, QString &strError)
{
    pConnection->send("SYN\n");
    ZuCheckAnswer answer;
    if (!awaitHandshake(pConnection, answer, strError)) {
        // Only full silence on an open connection gives the companion up for the run. If it sent
        // something wrong or closed the connection, only this handshake fails and later cases
        // still try.
        strError = QStringLiteral("handshake: ") + strError;
        // A companion that said nothing at all to SYN would make every case wait its timeout.
        if (pConnection->received().isEmpty() && !pConnection->isClosed())
            markGone(strError);
        return false;
    }
    pConnection->send("ACK\n");
    // Set only after ACK went out, since ready() hands out a connection with this flag without
    // another handshake.
    pConnection->bHandshaken = true;
    return true;
}

// The first reason is kept, because later failures mostly follow from it.
void ZuCheckSession::markGone(const QString &strReason)
{
    if (m_strGone.isEmpty())
        m_strGone = strReason;
}

// Ids run from 0 to 511 and then start again at 0. The ledger learns of the request before its
// bytes go out, so a caller that builds a line has to send it too. In the server role the id is
// not written on the line; it only names the request inside the checker.
QByteArray ZuCheckSession::line(ZuCheckConnection *pConnection, const QByteArray &baText, int &nId)
{
    nId = pConnection->nNextId;
    pConnection->nNextId = (nId + 1) % 512;
    pConnection->bAsked = true;
    pConnection->ledger.sent(nId, baText);
    if (!serverRole())
        return ZuCheckStream::requestLine(nId, baText);
    return baText + '\n';
}

int ZuCheckSession::send(ZuCheckConnection *pConnection, const QByteArray &baText)
{
    int nId = -1;
    pConnection->send(line(pConnection, baText, nId));
    return nId;
}

// Looks only at the first header from nScan on, so a huge frame is recognised before its payload
// has come. A frame of exactly 64 MiB is still within the limit.
qint64 ZuCheckSession::pendingTooLarge(ZuCheckConnection *pConnection) const
{
    const QList<ZuCheckStream::Header> listHeaders =
            ZuCheckStream::headers(pConnection->received(), pConnection->nScan, 1);
    if (listHeaders.isEmpty() || listHeaders.first().nDeclared <= kLibraryMaxFrame)
        return 0;
    return listHeaders.first().nDeclared;
}

QString ZuCheckSession::unframed(ZuCheckConnection *pConnection) const
{
    // The size test comes first, so the search for a header runs here only once more than 65536
    // unread bytes have piled up.
    const QByteArray &baStream = pConnection->received();
    if (baStream.size() - pConnection->nScan <= kMaxUnframed
        || !ZuCheckStream::headers(baStream, pConnection->nScan, 1).isEmpty())
        return QString();
    return QStringLiteral("%1 bytes came that begin no frame (%2): the library stops delivery "
                          "at the first byte that does not begin a frame; write nothing but "
                          "frames")
            .arg(baStream.size() - pConnection->nScan)
            .arg(ZuCheckStream::preview(baStream.mid(pConnection->nScan, 24), 24));
}

// Takes the next complete frame and moves nScan behind it. Without a header, or with a frame still
// incomplete, it returns false and leaves nScan in place, so the same bytes are looked at again
// when more have come.
bool ZuCheckSession::nextFrame(ZuCheckConnection *pConnection, ZuCheckAnswer &answer)
{
    const QByteArray &baStream = pConnection->received();
    // Where a frame ends shows at the next header, so two are enough.
    const QList<ZuCheckStream::Header> listHeaders =
            ZuCheckStream::headers(baStream, pConnection->nScan, 2);
    if (listHeaders.isEmpty())
        return false;
    const int nEnd = ZuCheckStream::frameEnd(baStream, listHeaders, 0, pConnection->isClosed());
    if (nEnd < 0)
        return false;
    // The payload runs to the end that frameEnd() found and not to the declared one, so a frame
    // with a wrong length can still be matched to its request. nStart and nEnd are offsets in the
    // stream, which noteReads() needs.
    const ZuCheckStream::Header &header = listHeaders.first();
    answer.nStart = header.nStart;
    answer.nEnd = nEnd;
    answer.baPayload = baStream.mid(header.nPayloadStart, nEnd - header.nPayloadStart);
    pConnection->nScan = nEnd;
    return true;
}

void ZuCheckSession::noteEncoding(const ZuCheckAnswer &answer)
{
    const int nAt = ZuCheckStream::invalidUtf8At(answer.baPayload);
    if (nAt < 0)
        return;
    // invalidUtf8At() counts from 0 and the message from 1, so index 3 reads "byte 4". The uchar
    // cast keeps bytes from 0x80 up positive when printed in hex.
    note(ZuCheckResult::fail(
            QStringLiteral("answer payload is not UTF-8 (byte %1 of %2 is 0x%3): the host "
                           "decodes it as UTF-8 and gets U+FFFD in its place")
                    .arg(nAt + 1)
                    .arg(answer.baPayload.size())
                    .arg(uchar(answer.baPayload.at(nAt)), 2, 16, QLatin1Char('0'))));
}

void ZuCheckSession::noteReads(ZuCheckConnection *pConnection, const ZuCheckAnswer &answer)
{
    const int nBytes = answer.nEnd - answer.nStart;
    m_nLargestAnswer = std::max(m_nLargestAnswer, nBytes);
    const int nReads = pConnection->readsBetween(answer.nStart, answer.nEnd);
    // Warns when a frame of at least 8 bytes came in pieces of two bytes or less on average: 20
    // bytes in 10 reads warn, in 9 they do not. The flag limits this to one warning a case.
    if (nBytes >= 8 && nReads * 2 >= nBytes && !m_bReadsNoted) {
        m_bReadsNoted = true;
        note(ZuCheckResult::warn(
                QStringLiteral("an answer of %1 bytes arrived in %2 reads: the library "
                               "copes, but pays a read per piece; write each frame "
                               "with one call")
                        .arg(nBytes)
                        .arg(nReads)));
    }
}

// Frames before the SYN-ACK are consumed without asking the ledger, so they are gone for a later
// await(). The answer is written only on success.
bool ZuCheckSession::awaitHandshake(ZuCheckConnection *pConnection, ZuCheckAnswer &answer,
                                    QString &strError)
{
    const bool bDone = pConnection->waitUntil(
            [&] {
                ZuCheckAnswer frame;
                while (nextFrame(pConnection, frame)) {
                    if (isHandshakeAnswer(frame.baPayload)) {
                        answer = frame;
                        return true;
                    }
                }
                return false;
            },
            m_options.nTimeoutMs);
    if (!bDone) {
        strError = pConnection->isClosed()
                ? QStringLiteral("the companion closed the connection instead of answering SYN")
                : QStringLiteral("no SYN-ACK frame within %1 ms").arg(m_options.nTimeoutMs);
    }
    return bDone;
}

// The map has to come in empty and the ids have to differ, because the wait is complete when the
// map holds as many answers as there are ids. On failure the map keeps the answers that did come.
bool ZuCheckSession::await(ZuCheckConnection *pConnection, const QList<int> &listIds,
                           QMap<int, ZuCheckAnswer> &mapAnswers, QString &strError, int nMs)
{
    const auto take = [&](int nId, const ZuCheckAnswer &frame) {
        noteEncoding(frame);
        mapAnswers.insert(nId, frame);
        ++pConnection->nAnswers;
        noteReads(pConnection, frame);
    };
    // Serves answers that an earlier wait met and put aside. If requests 3 and 4 are sent and the
    // wait for 3 meets 4 first, the later wait for 4 finds it here, as it will not come from the
    // stream again.
    for (int nId : listIds) {
        if (pConnection->mapEarly.contains(nId))
            take(nId, pConnection->mapEarly.take(nId));
    }
    QString strUnasked;
    qint64 nTooLarge = 0;
    // True means only that waiting can stop, not that the answers are there. The code after the
    // wait tells the cases apart by nTooLarge and strUnasked.
    auto bAll = [&] {
        ZuCheckAnswer frame;
        // A frame the library would refuse is not waited for: its rest may never come.
        nTooLarge = pendingTooLarge(pConnection);
        if (nTooLarge > 0)
            return true;
        strUnasked = unframed(pConnection);
        if (!strUnasked.isEmpty())
            return true;
        while (nextFrame(pConnection, frame)) {
            if (isHandshakeAnswer(frame.baPayload))
                continue;
            const ZuCheckLedger::Entry entry = pConnection->ledger.take(frame.baPayload);
            if (entry.kind == ZuCheckLedger::Kind::Unasked) {
                strUnasked = entry.strWhy;
                return true;
            }
            if (entry.kind == ZuCheckLedger::Kind::Late)
                continue;
            // An entry can match a request and still carry a complaint. The complaint fails the
            // case through the notes, but the frame counts as the answer, so the wait does not
            // also run into its timeout.
            if (!entry.strWhy.isEmpty())
                note(ZuCheckResult::fail(entry.strWhy));
            if (listIds.contains(entry.nId))
                take(entry.nId, frame);
            else
                pConnection->mapEarly.insert(entry.nId, frame);
        }
        return mapAnswers.size() == listIds.size();
    };
    const bool bDone = pConnection->waitUntil(bAll, nMs < 0 ? m_options.nTimeoutMs : nMs);
    // The special endings are tested before bDone, because the wait also reports done when it
    // stopped for an oversized frame or unasked bytes.
    if (pConnection->isCutOff()) {
        strError = cutOffText();
        return false;
    }
    if (nTooLarge > 0) {
        strError = QStringLiteral("an answer frame declares %1 bytes, more than the library's "
                                  "default limit of %2: the host reports FrameTooLarge and "
                                  "stops delivery on the connection")
                           .arg(nTooLarge)
                           .arg(kLibraryMaxFrame);
        return false;
    }
    if (!strUnasked.isEmpty()) {
        // Noted as well as returned, so the case fails even if it ignores the result of this wait,
        // as settle() does.
        m_bUnasked = true;
        note(ZuCheckResult::fail(strUnasked));
        strError = strUnasked;
        return false;
    }
    if (bDone)
        return true;

    // Each unanswered id is given up in the ledger, so that its answer, should it still come, is
    // skipped as late and not taken as unasked. The message names the first missing one in the
    // order of the list.
    int nMissing = -1;
    for (int nId : listIds) {
        if (!mapAnswers.contains(nId)) {
            pConnection->ledger.givenUp(nId);
            if (nMissing < 0)
                nMissing = nId;
        }
    }
    if (pConnection->isClosed()) {
        strError = QStringLiteral("the companion closed the connection after answer %1 of %2")
                           .arg(mapAnswers.size())
                           .arg(listIds.size());
        // The count before this covers only the current wait. The connection's total is added when
        // earlier waits had answers too, as it shows after how many the companion closes.
        if (pConnection->nAnswers > mapAnswers.size())
            strError +=
                    QStringLiteral(" (%1 answers on that connection)").arg(pConnection->nAnswers);
    } else {
        strError = QStringLiteral("no answer to request %1 within %2 ms")
                           .arg(ZuCheckEnvelope::wireId(nMissing))
                           .arg(nMs < 0 ? m_options.nTimeoutMs : nMs);
    }
    return false;
}

bool ZuCheckSession::roundTrip(const QByteArray &baText, ZuCheckAnswer &answer, QString &strError,
                               int nId)
{
    // A second try is made only if the companion closed the connection: ready() then sees it
    // closed and makes a new one. A timeout or a wrong answer on an open connection returns at
    // once, so a repeat cannot hide it.
    for (int nAttempt = 0; nAttempt < 2; ++nAttempt) {
        ZuCheckConnection *pConnection = ready(strError);
        if (!pConnection)
            return false;
        // Set anew on each try, since a new connection has its own counter. Ids go on from the
        // chosen one, so 511 is followed by 0.
        if (nId >= 0)
            pConnection->nNextId = nId;
        const int nSent = send(pConnection, baText);
        QMap<int, ZuCheckAnswer> mapAnswers;
        if (await(pConnection, {nSent}, mapAnswers, strError)) {
            answer = mapAnswers.value(nSent);
            return true;
        }
        if (!pConnection->isClosed())
            return false;
        ++m_nReconnects;
    }
    return false;
}

// Compares only the number of bytes received, so what came before the call does not count, and
// what comes during it stays unread for a later await(). A connection that closes without sending
// ends the wait early and counts as quiet.
bool ZuCheckSession::quiet(ZuCheckConnection *pConnection, int nMs)
{
    const int nBefore = pConnection->received().size();
    QElapsedTimer timer;
    timer.start();
    // The remaining time is worked out anew each round, because a wait may end before its time is
    // up.
    while (timer.elapsed() < nMs && !pConnection->isClosed())
        pConnection->waitForMore(int(nMs - timer.elapsed()));
    return pConnection->received().size() == nBefore;
}
