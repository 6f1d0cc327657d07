// SPDX-License-Identifier: MIT
#ifndef ZUCHECKCASE_H
#define ZUCHECKCASE_H

#include "ZuCheckResult.h"

#include <QtCore/QList>
#include <QtCore/QString>

class ZuCheckSession;

// Which runs a case belongs to: the request role is checked with --port, the
// server role with --listen.
enum class ZuCheckRoles {
    Both,
    RequestOnly,    // about the id envelope, which the server role does not have
    OwnConnections, // opens connections of its own, so the companion must listen
    ServerOnly,     // about echoing plain lines, which only the server role does
    Started,        // about the start convention, so the checker must start the companion
};

// One row of the checker's table: what it sends, what it expects, and the
// function that does it against a session.
struct ZuCheckCase {
    const char *id;    // "section.number", e.g. "2.3"
    const char *title; // shown for a pass and by --list
    const char *sends;
    const char *expects;
    ZuCheckRoles roles;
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
QList<ZuCheckCase> zuCheckStartCases();

#endif // ZUCHECKCASE_H
