// SPDX-License-Identifier: MIT
#ifndef ZUADMISSIONROWS_H
#define ZUADMISSIONROWS_H

#include "ZuLogCapture.h"
#include "ZuSocketClient.h"
#include "platform/ZuPeerCredentials.h"

#include <QtTest/QtTest>

// The admission's cases, one table for every caller: a peer of the host's
// user, of another user, and one whose user cannot be learned (played by the
// credentials look-ups' own pretence, with a peer of the host's user).
namespace ZuAdmissionRows {

enum class Owner { Host, Other, Unknown };

constexpr uint kOtherUid = 65534;

// From here on, no peer's user can be learned, for the rows that say so;
// each test's cleanup() ends the pretence.
inline void hideOwner(Owner nOwner)
{
    if (nOwner == Owner::Unknown)
        ZuPeerCredentialsForTests::pretendMissing(ZuPeerCredentialsForTests::Missing::Credentials);
}

inline void showOwner()
{
    ZuPeerCredentialsForTests::pretendMissing(ZuPeerCredentialsForTests::Missing::Nothing);
}

// Whether a warning that begins with strStart was logged.
inline bool loggedStarting(const QString &strStart)
{
    for (const ZuLogCapture::Entry &entry : ZuLogCapture::entries()) {
        if (entry.type == QtWarningMsg && entry.strMessage.startsWith(strStart))
            return true;
    }
    return false;
}

// strRefusal: what a refused connection's text says after "refused: ";
// strLog: how the server's refusal line begins.
inline void addRows()
{
    QTest::addColumn<Owner>("nOwner");
    QTest::addColumn<ZuPeer::Policy>("nPolicy");
    QTest::addColumn<bool>("bAdmitted");
    QTest::addColumn<QString>("strRefusal");
    QTest::addColumn<QString>("strLog");
    const QString strUnknown = QStringLiteral("the peer's user cannot be learned");
    QTest::newRow("same user, SameUser: admitted")
            << Owner::Host << ZuPeer::SameUser << true << QString() << QString();
    QTest::newRow("other user, SameUser: refused")
            << Owner::Other << ZuPeer::SameUser << false
            << QStringLiteral("the peer is user %1").arg(kOtherUid)
            << QStringLiteral("Connection from user %1 refused: not the host's user")
                       .arg(kOtherUid);
    QTest::newRow("other user, AnyLocalUser: admitted")
            << Owner::Other << ZuPeer::AnyLocalUser << true << QString() << QString();
    QTest::newRow("owner unknown, SameUser: refused")
            << Owner::Unknown << ZuPeer::SameUser << false << strUnknown
            << QStringLiteral("Connection refused: ") + strUnknown;
    QTest::newRow("owner unknown, AnyLocalUser: admitted")
            << Owner::Unknown << ZuPeer::AnyLocalUser << true << QString() << QString();
}

} // namespace ZuAdmissionRows

Q_DECLARE_METATYPE(ZuAdmissionRows::Owner)

#endif // ZUADMISSIONROWS_H
