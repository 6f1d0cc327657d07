// SPDX-License-Identifier: MIT
#include "ZuCheckCase.h"
#include "ZuCheckChild.h"
#include "ZuCheckSession.h"

namespace {

// A host's stop() closes the connection and waits this long at most before it
// ends the child itself; a companion that leaves sooner makes the stop fast.
constexpr int kEndWithinMs = 2000;

// The child gathered what it printed while starting, so nothing is sent here. child() has to be
// non-null, which holds when the checker started the companion itself.
ZuCheckResult announcesOnce(ZuCheckSession &session)
{
    const QString strFault = session.child()->announcementFault();
    return strFault.isEmpty() ? ZuCheckResult::pass() : ZuCheckResult::fail(strFault);
}

ZuCheckResult endsWhenClosed(ZuCheckSession &session)
{
    ZuCheckChild *pChild = session.child();
    // This also releases the connection held since start(). Until that one is closed the companion
    // has a reason to go on running, and the wait below would run out.
    session.closeAll();
    if (!pChild->waitForExit(kEndWithinMs))
        return ZuCheckResult::fail(
                QStringLiteral("the companion still runs %1 ms after the checker closed its last "
                               "connection: started with ZUSOCKET_ROLE=listen in its environment, "
                               "end (exit status 0) once you have accepted a connection and none "
                               "is open any more, so that the host's stop does not wait out its "
                               "grace period")
                        .arg(kEndWithinMs));
    // Asked only after the exit was seen. A negative code is reported as a signal and a positive
    // one with its number.
    if (pChild->exitCode() != 0)
        return ZuCheckResult::fail(
                QStringLiteral("the companion ended with %1 once its connections closed: end "
                               "with exit status 0 then, since it is the normal end of a "
                               "companion a host started")
                        .arg(pChild->exitCode() < 0
                                     ? QStringLiteral("a signal")
                                     : QStringLiteral("exit status %1").arg(pChild->exitCode())));
    return ZuCheckResult::pass();
}

} // namespace

QList<ZuCheckCase> zuCheckStartCases()
{
    // 6.2 leaves no companion running, so it has to stay behind each case that still needs the
    // started one. 6.1 only reads what the child object recorded.
    return {
            {"6.1", "announces where it listens, once, first",
             "nothing: reads the companion's standard output",
             "exactly one {\"listening\":PORT} or {\"listening\":\"PATH\"} line, the first one, "
             "naming the port or the very path it was given",
             ZuCheckRoles::Started, announcesOnce},
            {"6.2", "ends once every connection has closed",
             "closes every connection, the one held open for the whole run included",
             "the companion ends with exit status 0 within 2 s", ZuCheckRoles::Started,
             endsWhenClosed},
    };
}
