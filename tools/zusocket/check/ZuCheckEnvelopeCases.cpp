// SPDX-License-Identifier: MIT
#include "ZuCheckCase.h"
#include "ZuCheckEnvelope.h"
#include "ZuCheckSession.h"

namespace {

// Sends baText under the id the case chose and judges only the id part of the answer. When
// roundTrip() gets no usable answer, its own message becomes the failure.
ZuCheckResult idEchoed(ZuCheckSession &session, int nId, const QByteArray &baText)
{
    QString strError;
    ZuCheckAnswer answer;
    if (!session.roundTrip(baText, answer, strError, nId))
        return ZuCheckResult::fail(strError);
    return ZuCheckEnvelope::checkId(answer.baPayload, nId);
}

ZuCheckResult firstId(ZuCheckSession &session)
{
    return idEchoed(session, 1, "hello");
}

// 0 is also what the library makes of an id it cannot convert, so an answer starting "zzzz#"
// matches by value here and draws only checkId()'s warning about the spelling.
ZuCheckResult idZero(ZuCheckSession &session)
{
    return idEchoed(session, 0, "id zero");
}

// 0x1ff is 511. Its letters also bring out a companion that echoes ids in upper case, which id 1
// cannot show.
ZuCheckResult idLast(ZuCheckSession &session)
{
    return idEchoed(session, 0x1ff, "id 511");
}

ZuCheckResult idWrap(ZuCheckSession &session)
{
    // The second request is sent only if the first did not fail, so a failure is reported for the
    // step that caused it. Warnings from both steps are merged.
    ZuCheckResult result = idEchoed(session, 0x1ff, "before the wrap");
    if (!result.isFail())
        result.merge(idEchoed(session, 0, "after the wrap"));
    return result;
}

// Passes no id, so the session picks one, and the id in the answer is not judged here.
ZuCheckResult bodyOf(ZuCheckSession &session, const QByteArray &baText)
{
    QString strError;
    ZuCheckAnswer answer;
    if (!session.roundTrip(baText, answer, strError))
        return ZuCheckResult::fail(strError);
    return ZuCheckEnvelope::checkBody(answer.baPayload);
}

ZuCheckResult jsonBody(ZuCheckSession &session)
{
    return bodyOf(session, "hello");
}

// The answer need not be an echo: checkBody() takes JSON as well as "raw:" text, whichever form
// the request had.
ZuCheckResult rawBody(ZuCheckSession &session)
{
    return bodyOf(session, "raw:hello");
}

// The session compares every answer in the server role with its line; these
// texts are the ones a companion that guesses its role gets wrong.
ZuCheckResult sameText(ZuCheckSession &session)
{
    // In turn: a line that looks like a request with an id, a JSON object, plain ASCII, and a text
    // whose five characters take seven bytes in UTF-8.
    const QList<QByteArray> listTexts{"0001#looks like a request", "{\"a\":1}", "plain",
                                      QStringLiteral("gr\u00fc\u00dfe").toUtf8()};
    for (const QByteArray &baText : listTexts) {
        QString strError;
        ZuCheckAnswer answer;
        // The answer is not looked at again here; the first line that fails ends the case.
        if (!session.roundTrip(baText, answer, strError))
            return ZuCheckResult::fail(strError);
    }
    return ZuCheckResult::pass();
}

} // namespace

QList<ZuCheckCase> zuCheckEnvelopeCases()
{
    // The texts in a row only describe what is sent and expected. The bytes come from the function
    // at its end, so a change to one needs the same change in the other. The cases that read an id
    // or a body run in the request role only, because a server-role answer is just the line's
    // text.
    return {
            {"3.1", "the answer starts with the request's id and a separator", "\"0001#hello\\n\"",
             "a payload beginning \"0001#\"", ZuCheckRoles::RequestOnly, firstId},
            {"3.2", "id 0000 is echoed as 0000", "\"0000#id zero\\n\"",
             "a payload beginning \"0000#\"", ZuCheckRoles::RequestOnly, idZero},
            {"3.3", "id 01ff is echoed as 01ff", "\"01ff#id 511\\n\"",
             "a payload beginning \"01ff#\"", ZuCheckRoles::RequestOnly, idLast},
            {"3.4", "ids wrap from 01ff to 0000 on one connection",
             "\"01ff#...\\n\", then \"0000#...\\n\"", "answers beginning \"01ff#\" and \"0000#\"",
             ZuCheckRoles::RequestOnly, idWrap},
            {"3.5", "an answer body is \"raw:\" text or a JSON object or array",
             "\"0001#hello\\n\"", "a body that is a JSON object or array, or starts with \"raw:\"",
             ZuCheckRoles::RequestOnly, jsonBody},
            {"3.6", "the answer to a \"raw:\" request is valid too", "\"0001#raw:hello\\n\"",
             "a body that starts with \"raw:\", or a JSON object or array",
             ZuCheckRoles::RequestOnly, rawBody},
            {"3.7", "each plain line is answered with one frame of the same text",
             "\"0001#looks like a request\\n\", a JSON text, plain and UTF-8 lines",
             "for each line one frame whose payload is that line's text", ZuCheckRoles::ServerOnly,
             sameText},
    };
}
