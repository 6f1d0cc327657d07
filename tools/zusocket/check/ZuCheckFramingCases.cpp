// SPDX-License-Identifier: MIT
#include "ZuCheckCase.h"
#include "ZuCheckSession.h"
#include "ZuCheckStream.h"

#include <QtCore/QMap>

namespace {

// Every answer's real end is where the next frame begins, so each connection
// gets one more request after the measured ones.
constexpr char kTrailer[] = "raw:end of measurement";

// The size is the prefix plus nUnits times the bytes of one unit: "raw:" with 42 two-byte
// characters makes 88 bytes. A count below 1 leaves the prefix alone.
QByteArray filled(const char *pPrefix, const QByteArray &baUnit, int nUnits)
{
    return QByteArray(pPrefix) + baUnit.repeated(nUnits);
}

// Sends each text, then measures every frame that came back on each connection used.
ZuCheckResult measure(ZuCheckSession &session, const QList<QByteArray> &listTexts)
{
    // A connection and the offset from which its bytes belong to this case; what lies before nFrom
    // came from earlier ones. The pointers are used again after all texts are sent, so the session
    // must keep even closed connections alive until then.
    struct Use {
        ZuCheckConnection *pConnection;
        int nFrom;
    };
    QList<Use> listUses;
    // Must run before the send, while nScan still marks the end of what earlier cases looked at. A
    // connection used again keeps its first offset, so none of its frames is skipped.
    auto useOf = [&](ZuCheckConnection *pConnection) {
        for (const Use &use : listUses) {
            if (use.pConnection == pConnection)
                return;
        }
        listUses.append({pConnection, pConnection->nScan});
    };

    QString strError;
    for (const QByteArray &baText : listTexts) {
        bool bAnswered = false;
        // The second attempt is for a companion that closed the connection instead of answering;
        // ready() is then asked again. A request left unanswered on an open connection is not
        // repeated.
        for (int nAttempt = 0; nAttempt < 2 && !bAnswered; ++nAttempt) {
            ZuCheckConnection *pConnection = session.ready(strError);
            if (!pConnection)
                return ZuCheckResult::fail(strError);
            useOf(pConnection);
            const int nId = session.send(pConnection, baText);
            QMap<int, ZuCheckAnswer> mapAnswers;
            bAnswered = session.await(pConnection, {nId}, mapAnswers, strError);
            if (!bAnswered && !pConnection->isClosed())
                break;
        }
        if (!bAnswered) {
            return ZuCheckResult::fail(
                    QStringLiteral("request of %1 bytes: %2").arg(baText.size()).arg(strError));
        }
    }

    ZuCheckResult result;
    int nWrong = 0;
    for (const Use &use : listUses) {
        ZuCheckConnection *pConnection = use.pConnection;
        // No frame starts at -1, so without an answered trailer the loop below runs through all
        // frames, the last one included.
        int nTrailerStart = -1;
        if (!pConnection->isClosed()) {
            const int nId = session.send(pConnection, kTrailer);
            QMap<int, ZuCheckAnswer> mapAnswers;
            // A missing answer to the trailer is no failure in itself; only the texts of the case
            // have to be answered.
            if (session.await(pConnection, {nId}, mapAnswers, strError))
                nTrailerStart = mapAnswers.value(nId).nStart;
        }
        const QByteArray &baStream = pConnection->received();
        const auto listHeaders = ZuCheckStream::headers(baStream, use.nFrom);
        // Looks only at the gap before the first frame: with nFrom 40 and the first header at 42,
        // two bytes are stray. A stream without any header is not reported here.
        if (!listHeaders.isEmpty() && listHeaders.first().nStart > use.nFrom) {
            const int nStray = listHeaders.first().nStart - use.nFrom;
            result.merge(ZuCheckResult::fail(
                    QStringLiteral("%1 stray byte(s) before a frame: the library stops "
                                   "reading at a byte that does not begin a frame")
                            .arg(nStray)));
        }
        for (int i = 0; i < listHeaders.size(); ++i) {
            const ZuCheckStream::Header &header = listHeaders.at(i);
            // The trailer's answer only marks where the frame before it ends and is not measured
            // itself.
            if (header.nStart == nTrailerStart)
                break;
            const int nEnd = ZuCheckStream::frameEnd(baStream, listHeaders, i, true);
            // Hands over exactly the bytes the frame really took, to be compared with the length
            // its header declares: a frame from 10 to 25 goes in as 15 bytes.
            const ZuCheckResult frame = ZuCheckStream::checkLength(
                    baStream.mid(header.nStart, nEnd - header.nStart), header);
            // Keeps the first message of the gravest verdict and counts later ones of the same
            // verdict. Two warnings and then two failures end as the first failure with "1 more".
            // This relies on the verdicts being ordered from mild to grave.
            if (frame.verdict >= result.verdict && frame.verdict != ZuCheckVerdict::Pass) {
                if (frame.verdict == result.verdict) {
                    ++nWrong;
                } else {
                    result = frame;
                    nWrong = 0;
                }
            }
        }
    }
    if (nWrong > 0)
        result.strMessage += QStringLiteral(" (and %1 more frame(s) like it)").arg(nWrong);
    return result;
}

// "raw:" alone covers the empty text. The last one has 16 bytes and no marker, so a companion that
// answers plain requests differently is measured as well.
ZuCheckResult asciiFrames(ZuCheckSession &session)
{
    return measure(session, {"raw:", "raw:a", "raw:ab", "plain ASCII text"});
}

ZuCheckResult multiByteFrames(ZuCheckSession &session)
{
    // Mixes ASCII with characters of two bytes (ü, ß), three (the dash and the two ideographs) and
    // four (the emoji), so a count of characters comes out too small.
    const QByteArray baText =
            QStringLiteral("Gr\u00fc\u00dfe aus Z\u00fcrich \u2014 \u6771\u4eac \U0001F642")
                    .toUtf8();
    return measure(session, {"raw:" + baText, baText});
}

ZuCheckResult frames100(ZuCheckSession &session)
{
    QList<QByteArray> listTexts;
    // An echoed "raw:" request of n filler bytes makes a payload of n + 4 bytes and the envelope.
    const int nOverhead = 4 + session.envelopeBytes();
    // With an envelope of five bytes the overhead is 9, so 92 payload bytes need 83 fillers and
    // 100 need 91. The range starts below 100 because the declared length also counts the marker
    // and its own digits, and so reaches three digits earlier than the payload.
    for (int nPayload = 92; nPayload <= 100; ++nPayload)
        listTexts.append(filled("raw:", "x", nPayload - nOverhead));
    return measure(session, listTexts);
}

ZuCheckResult frames1000(ZuCheckSession &session)
{
    QList<QByteArray> listTexts;
    const int nOverhead = 4 + session.envelopeBytes();
    // Same sum as in frames100(): with an overhead of 9, the fillers run from 981 to 991.
    for (int nPayload = 990; nPayload <= 1000; ++nPayload)
        listTexts.append(filled("raw:", "x", nPayload - nOverhead));
    return measure(session, listTexts);
}

ZuCheckResult multiByteBoundaries(ZuCheckSession &session)
{
    QList<QByteArray> listTexts;
    const QByteArray baTwo = QStringLiteral("\u00e9").toUtf8();
    const QByteArray baThree = QStringLiteral("\u20ac").toUtf8();
    // Without an envelope the same payload sizes need a few more characters.
    const int nMissing = 5 - session.envelopeBytes();
    // With a five-byte envelope the payloads run from 93 to 101 bytes in steps of two. Without
    // one, nMissing is 5 and rounds up to three more characters, which gives 94 to 102.
    for (int nUnits = 42; nUnits <= 46; ++nUnits)
        listTexts.append(filled("raw:", baTwo, nUnits + (nMissing + 1) / 2));
    // Here the payloads run from 990 to 1002 bytes in steps of three, though they hold only some
    // 330 characters. Without an envelope two more characters make up for it, giving 991 to 1003.
    for (int nUnits = 327; nUnits <= 331; ++nUnits)
        listTexts.append(filled("raw:", baThree, nUnits + (nMissing + 2) / 3));
    return measure(session, listTexts);
}

} // namespace

QList<ZuCheckCase> zuCheckFramingCases()
{
    // All of these run in both roles because measure() judges lengths and not ids or texts. Cases
    // 2.3 to 2.5 assume that the companion echoes the request; another answer is still measured,
    // but may miss the boundary.
    return {
            {"2.1", "frame lengths count the whole frame (ASCII)",
             "\"raw:\" and plain requests of 0 to 16 ASCII bytes",
             "each frame's declared length equals its bytes, marker and digits included",
             ZuCheckRoles::Both, asciiFrames},
            {"2.2", "frame lengths count bytes of multi-byte UTF-8",
             "a raw and a plain request with 2-, 3- and 4-byte characters",
             "each declared length counts UTF-8 bytes, not characters", ZuCheckRoles::Both,
             multiByteFrames},
            {"2.3", "frame lengths across the 99/100 boundary",
             "\"raw:\" requests whose echo has 92 to 100 payload bytes",
             "each declared length right where the length field grows to three digits",
             ZuCheckRoles::Both, frames100},
            {"2.4", "frame lengths across the 999/1000 boundary",
             "\"raw:\" requests whose echo has 990 to 1000 payload bytes",
             "each declared length right where the length field grows to four digits",
             ZuCheckRoles::Both, frames1000},
            {"2.5", "multi-byte frame lengths across digit boundaries",
             "\"raw:\" requests of 2- and 3-byte characters near 100 and 1000 bytes",
             "each declared length counts bytes where characters and bytes straddle a boundary",
             ZuCheckRoles::Both, multiByteBoundaries},
    };
}
