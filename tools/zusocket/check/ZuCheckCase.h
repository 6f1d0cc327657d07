// SPDX-License-Identifier: MIT
#ifndef ZUCHECKCASE_H
#define ZUCHECKCASE_H

#include "ZuCheckResult.h"

#include <QtCore/QList>
#include <QtCore/QString>

class ZuCheckSession;

// One row of the checker's table: what it sends, what it expects, and the
// function that does it against a session.
struct ZuCheckCase {
    const char *id;    // "section.number", e.g. "2.3"
    const char *title; // shown for a pass and by --list
    const char *sends;
    const char *expects;
    // Cases that open connections of their own need a companion that listens.
    bool bNeedsListeningCompanion;
    ZuCheckResult (*run)(ZuCheckSession &session);
};

struct ZuCheckSection {
    const char *id;
    const char *title;
};

// Every case, in the order they run, and the sections they belong to.
QList<ZuCheckCase> zuCheckCases();
QList<ZuCheckSection> zuCheckSections();

// One list per section, each defined in the source of that section.
QList<ZuCheckCase> zuCheckHandshakeCases();
QList<ZuCheckCase> zuCheckFramingCases();
QList<ZuCheckCase> zuCheckEnvelopeCases();
QList<ZuCheckCase> zuCheckRobustnessCases();
QList<ZuCheckCase> zuCheckFigureCases();

#endif // ZUCHECKCASE_H
