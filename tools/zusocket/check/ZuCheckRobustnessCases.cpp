// SPDX-License-Identifier: MIT
#include "ZuCheckCase.h"
#include "ZuCheckSession.h"
#include "ZuCheckStream.h"

#include <QtCore/QMap>

namespace {

// Long enough that each byte reaches the companion in a read of its own.
constexpr int kByteGapMs = 10;
// The case table spells these three counts out as words, so a change here needs its texts changed
// too.
constexpr int kConnectionsAtOnce = 3;
constexpr int kLinesInOneWrite = 3;
constexpr int kLockStepRequests = 3;

// Sends a line in single bytes and holds back its "\n", which allows two checks: nothing may come
// while the line is unfinished, and the answer must come once it is ended.
ZuCheckResult splitLine(ZuCheckSession &session)
{
    QString strError;
    ZuCheckConnection *pConnection = session.ready(strError);
    if (!pConnection)
        return ZuCheckResult::fail(strError);
    int nId = -1;
    const QByteArray baLine = session.line(pConnection, "one byte at a time", nId);
    // Taken before the first byte goes out; whatever lies behind this position before the "\n" is
    // sent came too early.
    const int nBefore = pConnection->received().size();
    // The last byte of the line is its "\n", so a line of 25 bytes goes out here as 24 writes and
    // is completed further down.
    pConnection->sendBytewise(baLine.left(baLine.size() - 1), kByteGapMs);
    // Takes in what has arrived by now without a further wait, so that the early check sees it.
    pConnection->waitForMore(0);
    // Nothing was asked until the "\n": an answer now answers part of a line.
    const QByteArray baEarly = pConnection->received().mid(nBefore);
    if (!baEarly.isEmpty()) {
        return ZuCheckResult::fail(
                QStringLiteral("%1 byte(s) came before the line's \"\\n\" was sent (%2): the "
                               "companion answered a request line that had not ended; a line "
                               "ends only at \"\\n\"")
                        .arg(baEarly.size())
                        .arg(ZuCheckStream::preview(baEarly, 32)));
    }
    pConnection->send("\n");
    QMap<int, ZuCheckAnswer> mapAnswers;
    if (!session.await(pConnection, {nId}, mapAnswers, strError)) {
        // An unasked frame has its own explanation in strError; the advice on keeping bytes would
        // point to the wrong cause.
        if (session.cameUnasked())
            return ZuCheckResult::fail(strError);
        return ZuCheckResult::fail(
                QStringLiteral("a request line sent one byte per write got no answer: %1; "
                               "a line may arrive in any number of reads, so keep the "
                               "bytes until \"\\n\"")
                        .arg(strError));
    }
    return ZuCheckResult::pass();
}

// Joins three lines into one buffer and waits for all their ids together, so a companion that
// handles only the first line of a read fails.
ZuCheckResult linesInOneWrite(ZuCheckSession &session)
{
    QString strError;
    ZuCheckConnection *pConnection = session.ready(strError);
    if (!pConnection)
        return ZuCheckResult::fail(strError);
    QByteArray baLines;
    QList<int> listIds;
    for (int i = 0; i < kLinesInOneWrite; ++i) {
        int nId = -1;
        // Called before anything is sent, so each line needs an id of its own; the ids are
        // collected because the wait below is for the whole list.
        baLines += session.line(pConnection, "line " + QByteArray::number(i + 1), nId);
        listIds.append(nId);
    }
    pConnection->send(baLines);
    QMap<int, ZuCheckAnswer> mapAnswers;
    // The ids are awaited as a set, so the order of the answers does not matter, and their content
    // is not compared here.
    if (!session.await(pConnection, listIds, mapAnswers, strError)) {
        return ZuCheckResult::fail(QStringLiteral("%1 request lines in one write: %2")
                                           .arg(kLinesInOneWrite)
                                           .arg(strError));
    }
    return ZuCheckResult::pass();
}

// Shared by the cases that need just one request and its answer; strWhat goes in front of the
// error to tell which request it was.
ZuCheckResult answered(ZuCheckSession &session, const QByteArray &baText, const QString &strWhat)
{
    QString strError;
    ZuCheckAnswer answer;
    if (!session.roundTrip(baText, answer, strError))
        return ZuCheckResult::fail(strWhat + QStringLiteral(": ") + strError);
    return ZuCheckResult::pass();
}

// The line holds only the id and its separator, so a companion that takes an empty text for no
// request fails here.
ZuCheckResult emptyText(ZuCheckSession &session)
{
    return answered(session, QByteArray(), QStringLiteral("an empty request text"));
}

ZuCheckResult largeText(ZuCheckSession &session)
{
    // 16 characters repeated 4096 times make 65536 bytes, more than one read may deliver, so the
    // companion has to gather the line.
    return answered(session, QByteArray("0123456789abcdef").repeated(4096),
                    QStringLiteral("a 64 KiB request text"));
}

// The first request is never waited for: its id is dropped and the connection closed. The verdict
// comes only from the request after it, which shows whether the companion survived losing a peer
// it still had to answer.
ZuCheckResult closedAfterRequest(ZuCheckSession &session)
{
    QString strError;
    ZuCheckConnection *pConnection = session.ready(strError);
    if (!pConnection)
        return ZuCheckResult::fail(strError);
    session.send(pConnection, "closed right away");
    pConnection->close();
    return answered(session, "after a closed connection",
                    QStringLiteral("the next connection after one closed right after its request"));
}

// Sends each request only after the one before was answered, so a companion that closes after its
// answer is caught at the next request.
ZuCheckResult staysOpen(ZuCheckSession &session)
{
    QString strError;
    ZuCheckConnection *pConnection = session.ready(strError);
    if (!pConnection)
        return ZuCheckResult::fail(strError);
    for (int i = 0; i < kLockStepRequests; ++i) {
        const int nId = session.send(pConnection, "request " + QByteArray::number(i + 1));
        QMap<int, ZuCheckAnswer> mapAnswers;
        // The answer's content is not needed; its arrival is enough to go on.
        if (session.await(pConnection, {nId}, mapAnswers, strError))
            continue;
        // Asked only after a failed wait, to tell a closed connection from a slow or wrong answer.
        // At that point i is the number of answers received: a close after the first answer fails
        // the second request with i = 1.
        if (pConnection->isClosed()) {
            return ZuCheckResult::fail(
                    QStringLiteral("the companion closes the connection after %1 answer(s): "
                                   "the library sends all its requests over one "
                                   "connection and does not reconnect")
                            .arg(i));
        }
        return ZuCheckResult::fail(QStringLiteral("request %1 of %2: %3")
                                           .arg(i + 1)
                                           .arg(kLockStepRequests)
                                           .arg(strError));
    }
    return ZuCheckResult::pass();
}

// Works in three passes: open all connections, send on all, then wait on each. All three requests
// are thus under way before the first wait, and a companion that serves one connection until it
// closes cannot pass. The ids start at 0x100, 0x101 and 0x102, one per connection.
ZuCheckResult connectionsAtOnce(ZuCheckSession &session)
{
    QString strError;
    QList<ZuCheckConnection *> listConnections;
    for (int i = 0; i < kConnectionsAtOnce; ++i) {
        ZuCheckConnection *pConnection = session.another(strError);
        if (!pConnection)
            return ZuCheckResult::fail(QStringLiteral("connection %1 of %2: %3")
                                               .arg(i + 1)
                                               .arg(kConnectionsAtOnce)
                                               .arg(strError));
        // Different ids on each, so that an answer on the wrong connection shows.
        pConnection->nNextId = 0x100 + i;
        listConnections.append(pConnection);
    }
    // Filled in the order of listConnections, because the wait below pairs connection and id by
    // their index.
    QList<int> listIds;
    for (ZuCheckConnection *pConnection : listConnections)
        listIds.append(session.send(pConnection, "one of several connections"));
    // The waits follow the order of opening, not of answering.
    for (int i = 0; i < listConnections.size(); ++i) {
        QMap<int, ZuCheckAnswer> mapAnswers;
        if (!session.await(listConnections.at(i), {listIds.at(i)}, mapAnswers, strError)) {
            return ZuCheckResult::fail(QStringLiteral("connection %1 of %2 open at once: %3")
                                               .arg(i + 1)
                                               .arg(kConnectionsAtOnce)
                                               .arg(strError));
        }
    }
    return ZuCheckResult::pass();
}

} // namespace

// Cases 4.5 and 4.7 are limited to OwnConnections because they need connections opened at a moment
// the checker chooses; the rest run in both roles.
QList<ZuCheckCase> zuCheckRobustnessCases()
{
    return {
            {"4.1", "a request line split into single bytes is answered",
             "one request line, one byte per write", "its answer", ZuCheckRoles::Both, splitLine},
            {"4.2", "several request lines in one write are all answered",
             "three request lines in a single write", "three answers, in any order",
             ZuCheckRoles::Both, linesInOneWrite},
            {"4.3", "an empty request text is answered", "\"0001#\\n\"", "an answer with id 0001",
             ZuCheckRoles::Both, emptyText},
            {"4.4", "a 64 KiB request text is answered", "a request line of 65536 text bytes",
             "its answer", ZuCheckRoles::Both, largeText},
            {"4.5", "the companion serves a new connection after one closed right after a request",
             "a request, then close; then a request on a new connection",
             "the second request's answer", ZuCheckRoles::OwnConnections, closedAfterRequest},
            {"4.6", "the connection stays open after an answer",
             "three requests one after another on one connection",
             "three answers, the connection still open", ZuCheckRoles::Both, staysOpen},
            {"4.7", "several connections at once are served",
             "a request on each of three connections open together",
             "each answer on its own connection", ZuCheckRoles::OwnConnections, connectionsAtOnce},
    };
}
