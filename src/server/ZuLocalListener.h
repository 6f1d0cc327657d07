// SPDX-License-Identifier: MIT
#ifndef ZULOCALLISTENER_H
#define ZULOCALLISTENER_H

#include <QtNetwork/QLocalServer>

#include <functional>

// The listening local socket of a ZuSocketServer: created readable and
// writable by its user only, never on a path another user owns, and in place
// of a stale socket file only once nothing listens there. Hands every accepted
// descriptor on. Lives and is used only in its owner thread.
class ZuLocalListener : public QLocalServer
{
    Q_OBJECT

public:
    using Adopt = std::function<void(qintptr nDescriptor)>;

    ZuLocalListener(Adopt adopt, QObject *parent);

    // Listens on the local socket strName (see ZuLocalName); false with
    // lastError() saying why.
    bool open(const QString &strName);
    QString lastError() const { return m_strError; }
    // The name as the host gave it, empty when not listening.
    QString requestedName() const { return isListening() ? m_strName : QString(); }

protected:
    void incomingConnection(quintptr nDescriptor) override;

private:
    // Makes room for a socket at strPath; false with m_strError set when the
    // path is not ours to take.
    bool clearPath(const QString &strPath);

    Adopt m_adopt;
    QString m_strName;
    QString m_strError;
};

#endif // ZULOCALLISTENER_H
