// SPDX-License-Identifier: MIT
#include "ZuCheckCase.h"
#include "ZuCheckSession.h"
#include "ZuCheckStream.h"

namespace {

// Long enough for a companion that answers ACK by mistake to be heard, short
// enough to keep a run brisk.
constexpr int kQuietMs = 300;

// Takes a connection nothing was sent on yet, so the first bytes received must be the answer to
// this SYN, and judges only the first frame in them. A wrong payload or stray bytes in front
// return at once, without an ACK. A wrong length still completes the handshake, and its verdict is
// returned at the end.
ZuCheckResult synAnswered(ZuCheckSession &session)
{
    QString strError;
    ZuCheckConnection *pConnection = session.fresh(strError);
    if (!pConnection)
        return ZuCheckResult::fail(strError);
    pConnection->send("SYN\n");
    // The outcome of the wait is not looked at: whether it ended by a full frame, by junk or by
    // the timeout, the bytes received so far decide the verdict below.
    pConnection->waitUntil(
            [&] {
                const QByteArray &baStream = pConnection->received();
                const auto listHeaders = ZuCheckStream::headers(baStream);
                // A negative end means the first frame is not complete yet, so the wait goes on.
                if (!listHeaders.isEmpty())
                    return ZuCheckStream::frameEnd(baStream, listHeaders, 0,
                                                   pConnection->isClosed())
                            >= 0;
                // Without a frame header, 64 bytes are enough to say that the answer is not a
                // frame, so a companion that sends plain text does not use up the whole timeout.
                return baStream.size() >= 64;
            },
            session.timeoutMs());

    // One copy for all that follows, so that the offsets in the headers and the slices cut with
    // them refer to the same bytes.
    const QByteArray baStream = pConnection->received();
    if (baStream.isEmpty()) {
        // Only silence on an open connection is noted on the session; a closed connection is an
        // answer of its own kind and just fails this case.
        if (!pConnection->isClosed())
            session.markGone(
                    QStringLiteral("no answer to SYN within %1 ms").arg(session.timeoutMs()));
        return ZuCheckResult::fail(
                pConnection->isClosed()
                        ? QStringLiteral(
                                "the companion closed the connection instead of answering SYN")
                        : QStringLiteral("no answer to SYN within %1 ms").arg(session.timeoutMs()));
    }
    const auto listHeaders = ZuCheckStream::headers(baStream);
    if (listHeaders.isEmpty())
        return ZuCheckResult::fail(QStringLiteral("the answer to SYN is not a frame: %1")
                                           .arg(ZuCheckStream::preview(baStream, 32)));
    const ZuCheckStream::Header &header = listHeaders.first();
    // With "hi" in front of the frame nStart is 2, and the preview shows just those two bytes.
    if (header.nStart > 0) {
        return ZuCheckResult::fail(
                QStringLiteral("%1 byte(s) before the handshake frame (%2): the library "
                               "stops reading at a byte that does not begin a frame")
                        .arg(header.nStart)
                        .arg(ZuCheckStream::preview(baStream.left(header.nStart), 32)));
    }
    // The wait is over, so the end is now asked for as final. For FCS13#SYN-ACK the payload starts
    // at 6 and ends at 13, which leaves the 7 bytes of SYN-ACK.
    const int nEnd = ZuCheckStream::frameEnd(baStream, listHeaders, 0, true);
    const QByteArray baPayload = baStream.mid(header.nPayloadStart, nEnd - header.nPayloadStart);
    // The declared number counts the header too: 6 bytes of "FCS13#" plus 7 of SYN-ACK make 13. A
    // payload of "SYN-ACK\n" under FCS13 therefore goes to the length check, although it is not
    // equal to SYN-ACK.
    ZuCheckResult result;
    // A frame that declares exactly SYN-ACK but has bytes behind it is a length mistake, not a wrong answer.
    const bool bStrayBehind = baPayload.startsWith("SYN-ACK")
            && header.nDeclared == header.nPayloadStart - header.nStart + 7;
    if (baPayload == "SYN-ACK" || bStrayBehind) {
        result = ZuCheckStream::checkLength(baStream.left(nEnd), header);
    } else if (baPayload.toUpper() == "SYN-ACK") {
        // The exact spelling was handled above, so what is left here is "syn-ack" or a mix such as
        // "Syn-Ack".
        const QString strCase = baPayload == "syn-ack" ? QStringLiteral("in lower case")
                                                       : QStringLiteral("in mixed case");
        return ZuCheckResult::fail(
                QStringLiteral("handshake answer is %1 (%2): the library completes the "
                               "handshake only on exactly SYN-ACK and takes anything "
                               "else as an ordinary message")
                        .arg(strCase, ZuCheckStream::preview(baPayload, 32)));
    } else {
        return ZuCheckResult::fail(
                QStringLiteral("SYN answered with the payload %1, expected SYN-ACK")
                        .arg(ZuCheckStream::preview(baPayload, 32)));
    }
    // The scan position moves past the handshake frame only when its length held; ackSilent counts
    // whatever lies behind that position as an answer to ACK.
    if (!result.isFail())
        pConnection->nScan = nEnd;
    // Sent after a length failure as well, so that the connection can still serve a case that
    // takes any connection.
    pConnection->send("ACK\n");
    pConnection->bHandshaken = true;
    return result;
}

// Checks two things in turn: no byte comes after ACK for a short while, and a request is still
// answered afterwards.
ZuCheckResult ackSilent(ZuCheckSession &session)
{
    QString strError;
    ZuCheckConnection *pConnection = session.any(strError);
    // The order of the tests matters: the null check guards the flag, and a handshake is made only
    // on a connection that has none yet. Either failing call leaves its reason in strError.
    if (!pConnection || (!pConnection->bHandshaken && !session.handshake(pConnection, strError)))
        return ZuCheckResult::fail(strError);
    // Read before the quiet wait, so that bytes which arrived earlier but lie behind the last
    // scanned frame count as extra too.
    const int nSeen = pConnection->nScan;
    // A session timeout below 300 ms shortens the wait: with 200 ms it lasts 200.
    session.quiet(pConnection, qMin(kQuietMs, session.timeoutMs()));
    const QByteArray baExtra = pConnection->received().mid(nSeen);
    if (!baExtra.isEmpty()) {
        return ZuCheckResult::fail(
                QStringLiteral("the companion answered ACK with %1 byte(s) (%2): ACK needs "
                               "no answer, and the library delivers any frame to its host")
                        .arg(baExtra.size())
                        .arg(ZuCheckStream::preview(baExtra, 32)));
    }
    // Silence alone would also fit a companion that has stopped working, so a request has to be
    // answered before the case passes.
    ZuCheckAnswer answer;
    if (!session.roundTrip("after ACK", answer, strError))
        return ZuCheckResult::fail(QStringLiteral("after ACK: ") + strError);
    return ZuCheckResult::pass();
}

// Repeats SYN on a connection whose handshake is already done; a missing answer fails, an answer
// with another payload only warns.
ZuCheckResult secondSyn(ZuCheckSession &session)
{
    QString strError;
    ZuCheckConnection *pConnection = session.ready(strError);
    if (!pConnection)
        return ZuCheckResult::fail(strError);
    pConnection->send("SYN\n");
    ZuCheckAnswer answer;
    if (!session.awaitHandshake(pConnection, answer, strError)) {
        return ZuCheckResult::fail(
                QStringLiteral("no answer to a second SYN on the same connection: %1; every "
                               "SYN is answered, there is no handshake state")
                        .arg(strError));
    }
    // Goes out before the payload is judged, so the second handshake is closed on the warning path
    // too.
    pConnection->send("ACK\n");
    // The spelling is the subject of synAnswered, which fails on it; here it is enough that some
    // handshake answer came.
    if (answer.baPayload != "SYN-ACK")
        return ZuCheckResult::warn(QStringLiteral("second SYN answered with %1 (see 1.1)")
                                           .arg(ZuCheckStream::preview(answer.baPayload, 32)));
    return ZuCheckResult::pass();
}

// The library may write request lines before its ACK, so between SYN and ACK
// a companion must already answer them.
ZuCheckResult requestBeforeAck(ZuCheckSession &session, bool bSameWrite)
{
    QString strError;
    ZuCheckConnection *pConnection = session.any(strError);
    if (!pConnection)
        return ZuCheckResult::fail(strError);
    int nId = -1;
    const QByteArray baLine = session.line(pConnection, "before ACK", nId);
    // Remembered before anything is sent, so that the search for SYN-ACK below does not take a
    // frame from an earlier handshake on this connection.
    const int nFrom = pConnection->nScan;
    // In one write the companion may find both lines in a single read; otherwise the request waits
    // until SYN-ACK has come.
    if (bSameWrite) {
        pConnection->send("SYN\n" + baLine);
    } else {
        pConnection->send("SYN\n");
        ZuCheckAnswer answer;
        if (!session.awaitHandshake(pConnection, answer, strError))
            return ZuCheckResult::fail(QStringLiteral("handshake: ") + strError);
        pConnection->send(baLine);
    }
    QMap<int, ZuCheckAnswer> mapAnswers;
    if (!session.await(pConnection, {nId}, mapAnswers, strError)) {
        // For a frame nobody asked for, strError already names the problem, and the text about a
        // missing answer would not fit.
        if (session.cameUnasked())
            return ZuCheckResult::fail(strError);
        return ZuCheckResult::fail(
                QStringLiteral("a request line between SYN and ACK got no answer: %1; the "
                               "library may send requests before its ACK")
                        .arg(strError));
    }
    // The two answers may come in either order, so SYN-ACK may already lie among the bytes
    // received while the request's answer was awaited.
    if (bSameWrite) {
        bool bHandshake = false;
        const QByteArray &baStream = pConnection->received();
        const auto listHeaders = ZuCheckStream::headers(baStream, nFrom);
        for (int i = 0; i < listHeaders.size(); ++i) {
            const int nEnd = ZuCheckStream::frameEnd(baStream, listHeaders, i, true);
            const QByteArray baPayload = baStream.mid(listHeaders.at(i).nPayloadStart,
                                                      nEnd - listHeaders.at(i).nPayloadStart);
            // Compared without regard to case or surrounding white space, so "syn-ack\n" counts:
            // this case asks only whether SYN was answered.
            bHandshake = bHandshake || baPayload.trimmed().toUpper() == "SYN-ACK";
        }
        ZuCheckAnswer answer;
        // Waits only when the search found nothing; otherwise it would wait for a second SYN-ACK
        // that no SYN asked for.
        if (!bHandshake && !session.awaitHandshake(pConnection, answer, strError))
            return ZuCheckResult::fail(QStringLiteral("SYN followed by a request in one write: ")
                                       + strError);
    }
    // Held back until the request was answered, since an earlier ACK would no longer show that the
    // companion answers without it.
    pConnection->send("ACK\n");
    pConnection->bHandshaken = true;
    return ZuCheckResult::pass();
}

ZuCheckResult requestAfterSynAck(ZuCheckSession &session)
{
    return requestBeforeAck(session, false);
}

ZuCheckResult requestWithSyn(ZuCheckSession &session)
{
    return requestBeforeAck(session, true);
}

} // namespace

// Each entry ends with the function that runs it, so the texts for what is sent and expected must
// be kept in step with that function by hand.
QList<ZuCheckCase> zuCheckHandshakeCases()
{
    return {
            {"1.1", "SYN is answered with exactly FCS13#SYN-ACK", "\"SYN\\n\" on a new connection",
             "the 13 bytes FCS13#SYN-ACK, nothing before them", ZuCheckRoles::Both, synAnswered},
            {"1.2", "ACK is accepted without an answer",
             "the handshake, then nothing for a moment, then a request",
             "silence after \"ACK\\n\", then the request's answer", ZuCheckRoles::Both, ackSilent},
            {"1.3", "a second SYN on the same connection is answered again",
             "\"SYN\\n\" after a completed handshake", "another SYN-ACK frame", ZuCheckRoles::Both,
             secondSyn},
            {"1.4", "a request between SYN-ACK and ACK is answered",
             "\"SYN\\n\", then after SYN-ACK a request line, then \"ACK\\n\"",
             "the request's answer before the ACK was sent", ZuCheckRoles::Both,
             requestAfterSynAck},
            {"1.5", "a request in the same write as SYN is answered",
             "\"SYN\\n\" and a request line in one write",
             "a SYN-ACK frame and the request's answer, in either order", ZuCheckRoles::Both,
             requestWithSyn},
    };
}
