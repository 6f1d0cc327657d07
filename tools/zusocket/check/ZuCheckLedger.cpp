// SPDX-License-Identifier: MIT
#include "ZuCheckLedger.h"

#include "ZuCheckEnvelope.h"
#include "ZuCheckStream.h"

namespace {

// Sorts each incoming payload into answer, late or unasked by comparing it with what was sent
// before. The role given at construction picks the rule: by id, where a map holds one state per
// request, or in the server role by order, where a queue holds the lines still waiting and the
// text is compared. A request has to be entered with sent() before take() can match a frame to it,
// and every match changes the state, so take() must see each frame once and in order of arrival.
constexpr int kShown = 24;

} // namespace

ZuCheckLedger::ZuCheckLedger(bool bServerRole)
    : m_bServerRole(bServerRole)
{
}

void ZuCheckLedger::sent(int nId, const QByteArray &baText)
{
    // In the request role, sending an id again sets it back to Sent, so it can be answered once
    // more.
    if (m_bServerRole)
        m_listUnanswered.append({nId, baText});
    else
        m_mapIds.insert(nId, State::Sent);
}

void ZuCheckLedger::givenUp(int nId)
{
    // An unknown id reads as Answered and so is left out of the map, and a request already
    // answered is not reopened.
    if (!m_bServerRole && m_mapIds.value(nId, State::Answered) == State::Sent)
        m_mapIds.insert(nId, State::GivenUp);
}

ZuCheckLedger::Entry ZuCheckLedger::take(const QByteArray &baPayload)
{
    return m_bServerRole ? takeLine(baPayload) : takeId(baPayload);
}

ZuCheckLedger::Entry ZuCheckLedger::takeId(const QByteArray &baPayload)
{
    // Read loosely, so that an id without its zero padding still finds its
    // request and fails the envelope cases rather than every case.
    const int nId = ZuCheckEnvelope::looseId(baPayload);
    const QString strShown = ZuCheckStream::preview(baPayload, kShown);
    if (nId < 0) {
        return {Kind::Unasked, -1,
                QStringLiteral("a frame without a request id came (%1): the host reports it "
                               "as UnexpectedAnswer")
                        .arg(strShown)};
    }
    const auto it = m_mapIds.find(nId);
    if (it == m_mapIds.end()) {
        return {Kind::Unasked, nId,
                QStringLiteral("an answer with id %1 came (%2), but no request on this "
                               "connection carries that id: the host reports it as "
                               "UnexpectedAnswer and still waits for its answer")
                        .arg(ZuCheckEnvelope::wireId(nId), strShown)};
    }
    // Sent and GivenUp both end in Answered, so a late answer is accepted once as well; the next
    // frame with that id falls through to Unasked.
    switch (it.value()) {
    case State::Sent:
        it.value() = State::Answered;
        return {Kind::Answer, nId, QString()};
    case State::GivenUp:
        it.value() = State::Answered;
        return {Kind::Late, nId, QString()};
    case State::Answered:
        break;
    }
    return {Kind::Unasked, nId,
            QStringLiteral("a second answer to request %1 came (%2): the host takes the first "
                           "and reports this one as UnexpectedAnswer; answer each request once")
                    .arg(ZuCheckEnvelope::wireId(nId), strShown)};
}

ZuCheckLedger::Entry ZuCheckLedger::takeLine(const QByteArray &baPayload)
{
    const QString strShown = ZuCheckStream::preview(baPayload, kShown);
    // A repeat of the frame before is a second frame for that line, even while
    // another line waits: taking it for that line would blame the wrong one.
    const bool bRepeat = m_bAnyAnswered && baPayload == m_baLastAnswered;
    // After lines "a" and "b", a second "a" is unasked and "b" stays in the queue. After two lines
    // "a", the second "a" answers the second line.
    if (bRepeat && (m_listUnanswered.isEmpty() || m_listUnanswered.first().second != baPayload)) {
        return {Kind::Unasked, -1,
                QStringLiteral("a second frame for the line %1 came: in the server role each "
                               "line gets exactly one frame")
                        .arg(strShown)};
    }
    if (m_listUnanswered.isEmpty()) {
        return {Kind::Unasked, -1,
                QStringLiteral("a frame came for no line (%1): in the server role each line "
                               "gets exactly one frame")
                        .arg(strShown)};
    }
    // The oldest line is used up even when the text differs, so that one wrong answer does not
    // shift all the later ones.
    const QPair<int, QByteArray> sent = m_listUnanswered.takeFirst();
    m_baLastAnswered = baPayload;
    // Tells an empty last answer from none at all.
    m_bAnyAnswered = true;
    QString strWhy;
    if (baPayload != sent.second) {
        strWhy = QStringLiteral("the line %1 was answered with %2: in the server role a "
                                "companion answers each line with one frame of the same text")
                         .arg(ZuCheckStream::preview(sent.second, kShown), strShown);
    }
    return {Kind::Answer, sent.first, strWhy};
}
