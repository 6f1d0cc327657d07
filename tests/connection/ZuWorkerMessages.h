// SPDX-License-Identifier: MIT
#ifndef ZUWORKERMESSAGES_H
#define ZUWORKERMESSAGES_H

#include "connection/ZuSocketThread.h"

#include <QtCore/QObject>

// Takes a worker's messages through the sink the client uses, or with
// bText through the text sink the server uses, and shows each as
// sgMessage, so that a test can spy on them.
class ZuWorkerMessages : public QObject
{
    Q_OBJECT

public:
    explicit ZuWorkerMessages(ZuSocketThread *pWorker, bool bText = false)
    {
        if (bText) {
            pWorker->setTextSink(
                    [this](const QString &strText) { Q_EMIT sgMessage(strText, false); });
            return;
        }
        pWorker->setMessageSink([this](const ZuMessage &message, bool bHandedOver) {
            Q_EMIT sgMessage(message.text(), bHandedOver);
        });
    }

Q_SIGNALS:
    void sgMessage(const QString &strData, bool bHandedOver);
};

#endif // ZUWORKERMESSAGES_H
