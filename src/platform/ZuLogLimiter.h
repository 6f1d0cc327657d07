// SPDX-License-Identifier: MIT
#ifndef ZULOGLIMITER_H
#define ZULOGLIMITER_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QtGlobal>

#include <functional>
#include <vector>

// Keeps a peer that repeats one fault from flooding the log: of the lines of
// one kind, at most kLinesPerWindow are let through per kWindowMs, and the
// rest are counted. A count is written as "<label> ... 1,234 more" just before
// the next line of its kind that is let through, and by finish() (or the
// destructor) when the connection it watches ends, so that a flood which
// stops is still accounted for. One limiter per connection, used from one
// thread; it decides about lines, and the caller still reports every event.
class ZuLogLimiter
{
public:
    static constexpr int kLinesPerWindow = 5;
    static constexpr qint64 kWindowMs = 1000;

    // Milliseconds from any fixed start; tests pass one they advance by hand.
    using Clock = std::function<qint64()>;

    // Notes are logged under pTag at nLevel, which the caller's lines use too.
    ZuLogLimiter(const char *pTag, int nLevel, Clock fnClock = Clock());
    // Writes the counts not yet written, as finish() does.
    ~ZuLogLimiter();

    ZuLogLimiter(const ZuLogLimiter &) = delete;
    ZuLogLimiter &operator=(const ZuLogLimiter &) = delete;

    // Whether the caller should log its line of nKind now. Before saying yes
    // it writes the note for the lines of nKind held back since the last one;
    // pLabel names the kind in such a note.
    bool admit(int nKind, const char *pLabel);
    // As admit, but the note owed goes to *pNote (empty when none) for the
    // caller to write once it has released the lock that guards this limiter.
    bool admit(int nKind, const char *pLabel, QByteArray *pNote);
    // Writes the notes still owed and starts afresh, as for a new connection.
    void finish();
    // As finish, but returns the notes instead of writing them.
    QList<QByteArray> takeNotes();

    // "1,234,567": the count as the notes write it, the same in every locale.
    static QByteArray grouped(quint64 nCount);

private:
    struct Entry {
        int nKind;
        qint64 nWindowStart;
        int nLetThrough;  // lines let through in the current window
        qint64 nHeldBack; // lines held back since the last one let through
        QByteArray baLabel;
    };

    void writeNote(const Entry &entry) const;
    // "<label> ... 1,234 more", empty when nothing was held back.
    static QByteArray note(const Entry &entry);

    const char *m_pTag;
    int m_nLevel;
    Clock m_fnClock;
    std::vector<Entry> m_vecEntries; // one per kind seen; a handful at most
};

#endif // ZULOGLIMITER_H
