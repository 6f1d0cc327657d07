// SPDX-License-Identifier: MIT
#ifndef ZUMESSAGE_H
#define ZUMESSAGE_H

#include <QtCore/QByteArray>
#include <QtCore/QMetaType>
#include <QtCore/QString>

// One received payload on its way to the client: its bytes as they came when
// they are plain ASCII (no zero byte), so that a JSON answer is parsed
// without a detour through text; its text otherwise.
struct ZuMessage {
    QString strText;    // when !bAscii
    QByteArray baAscii; // when bAscii
    bool bAscii = false;

    // The payload as ZuFrameReader::payloadText() gives it.
    QString text() const { return bAscii ? QString::fromLatin1(baAscii) : strText; }
};

Q_DECLARE_METATYPE(ZuMessage)

#endif // ZUMESSAGE_H
