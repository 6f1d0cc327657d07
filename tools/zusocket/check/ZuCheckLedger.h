// SPDX-License-Identifier: MIT
#ifndef ZUCHECKLEDGER_H
#define ZUCHECKLEDGER_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QPair>
#include <QtCore/QString>

// What one connection has asked and what came back for it, so that the rule
// for an answer no request asked for lives in one place. Pure bookkeeping on
// payloads: the session feeds it every frame that is not a handshake answer.
class ZuCheckLedger
{
public:
    enum class Kind {
        Answer,  // answers a request sent and not answered yet
        Late,    // answers a request whose wait had run out, as a host tolerates
        Unasked, // no request asked for it: a second answer, an id never sent, a frame for no line
    };

    struct Entry {
        Kind kind = Kind::Unasked;
        int nId = -1;
        // Unasked: what arrived, for a person. Answer in the server role: how the
        // frame differs from its line, empty when it is the same text.
        QString strWhy;
    };

    explicit ZuCheckLedger(bool bServerRole);

    // A request line with this id (the checker's own number in the server role) went out.
    void sent(int nId, const QByteArray &baText);
    // Its wait ran out; a frame for it later is late, not unasked.
    void givenUp(int nId);
    // What a frame with this payload is to the host.
    Entry take(const QByteArray &baPayload);

private:
    enum class State { Sent, Answered, GivenUp };

    Entry takeId(const QByteArray &baPayload);
    Entry takeLine(const QByteArray &baPayload);

    bool m_bServerRole;
    QMap<int, State> m_mapIds; // request role
    // Server role: the lines not answered yet, oldest first, with the checker's number.
    QList<QPair<int, QByteArray>> m_listUnanswered;
    QByteArray m_baLastAnswered;
    bool m_bAnyAnswered = false;
};

#endif // ZUCHECKLEDGER_H
