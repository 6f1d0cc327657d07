// SPDX-License-Identifier: MIT
#include "ZuLogLimiter.h"

#include "ZuLog.h"

#include <QtCore/QElapsedTimer>

namespace {

// The timer starts at the first call and is shared by every limiter without a clock of its own;
// only differences between readings matter.
qint64 steadyMs()
{
    static const QElapsedTimer timer = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return timer.elapsed();
}

} // namespace

ZuLogLimiter::ZuLogLimiter(const char *pTag, int nLevel, Clock fnClock)
    : m_pTag(pTag)
    , m_nLevel(nLevel)
    , m_fnClock(fnClock ? std::move(fnClock) : Clock(&steadyMs))
{
}

ZuLogLimiter::~ZuLogLimiter()
{
    finish();
}

// The note is logged before returning, so it lands ahead of the line the caller then writes.
bool ZuLogLimiter::admit(int nKind, const char *pLabel)
{
    QByteArray baNote;
    const bool bAdmit = admit(nKind, pLabel, &baNote);
    if (!baNote.isEmpty())
        Log(m_pTag, m_nLevel, "%s", baNote.constData());
    return bAdmit;
}

// With five lines let through at 0 ms and seven more held back by 900 ms, a line at 1000 ms opens
// a new window, is let through and yields a note of "7 more".
bool ZuLogLimiter::admit(int nKind, const char *pLabel, QByteArray *pNote)
{
    pNote->clear();
    const qint64 nNow = m_fnClock();
    Entry *pEntry = nullptr;
    for (Entry &entry : m_vecEntries) {
        if (entry.nKind == nKind) {
            pEntry = &entry;
            break;
        }
    }
    if (!pEntry) {
        m_vecEntries.push_back(Entry{nKind, nNow, 0, 0, QByteArray()});
        // Taken after push_back, which may move the entries.
        pEntry = &m_vecEntries.back();
    } else if (nNow - pEntry->nWindowStart >= kWindowMs) {
        // A window starts at the line that opens it. nHeldBack is left alone here, as the note
        // below still needs it.
        pEntry->nWindowStart = nNow;
        pEntry->nLetThrough = 0;
    }

    if (pEntry->nLetThrough >= kLinesPerWindow) {
        ++pEntry->nHeldBack;
        return false;
    }
    ++pEntry->nLetThrough;
    *pNote = note(*pEntry);
    pEntry->nHeldBack = 0;
    // Stored only after the note is built, so a note carries the label of the last line let
    // through before the gap.
    pEntry->baLabel = pLabel;
    return true;
}

void ZuLogLimiter::finish()
{
    for (const Entry &entry : m_vecEntries)
        writeNote(entry);
    m_vecEntries.clear();
}

QList<QByteArray> ZuLogLimiter::takeNotes()
{
    QList<QByteArray> listNotes;
    for (const Entry &entry : m_vecEntries) {
        const QByteArray baNote = note(entry);
        if (!baNote.isEmpty())
            listNotes.append(baNote);
    }
    // Emptied so that the destructor does not log the same counts again.
    m_vecEntries.clear();
    return listNotes;
}

void ZuLogLimiter::writeNote(const Entry &entry) const
{
    const QByteArray baNote = note(entry);
    if (!baNote.isEmpty())
        Log(m_pTag, m_nLevel, "%s", baNote.constData());
}

QByteArray ZuLogLimiter::note(const Entry &entry)
{
    if (entry.nHeldBack <= 0)
        return QByteArray();
    return entry.baLabel + " ... " + grouped(entry.nHeldBack) + " more";
}

QByteArray ZuLogLimiter::grouped(quint64 nCount)
{
    const QByteArray baDigits = QByteArray::number(nCount);
    QByteArray baText;
    baText.reserve(baDigits.size() + baDigits.size() / 3);
    for (int i = 0; i < baDigits.size(); ++i) {
        // A comma goes where a multiple of three digits remains: 1234567 gets one at i = 1 (six
        // left) and i = 4 (three left). The i > 0 test keeps 123456 from starting with one.
        if (i > 0 && (baDigits.size() - i) % 3 == 0)
            baText += ',';
        baText += baDigits.at(i);
    }
    return baText;
}
