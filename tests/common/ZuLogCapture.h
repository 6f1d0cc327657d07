// SPDX-License-Identifier: MIT
#ifndef ZULOGCAPTURE_H
#define ZULOGCAPTURE_H

#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QtGlobal>

#include <cstring>

// Records what the library logs through Qt's message handler in the "ZUSOCKET"
// category, from whichever thread logs it; everything else goes where it
// would go without the capture.
class ZuLogCapture
{
public:
    struct Entry {
        QtMsgType type;
        QString strMessage;

        bool operator==(const Entry &other) const
        {
            return type == other.type && strMessage == other.strMessage;
        }
    };

    // Call it once, before other threads log: previous is written without the mutex, and a second
    // call would store handler as its own predecessor, so that an unrelated message would recurse
    // without end.
    static void install() { state().previous = qInstallMessageHandler(&ZuLogCapture::handler); }

    static void clear()
    {
        QMutexLocker locker(&state().mutex);
        state().listEntries.clear();
        state().listWire.clear();
    }

    static QList<Entry> entries()
    {
        // The copy is made under the lock, so the caller can walk it while other threads go on
        // logging.
        QMutexLocker locker(&state().mutex);
        return state().listEntries;
    }

    // What the wire trace logged, in its own category.
    static QStringList wireMessages()
    {
        QMutexLocker locker(&state().mutex);
        return state().listWire;
    }

    static QStringList messages()
    {
        QStringList listMessages;
        // entries() takes the mutex itself and QMutex is not recursive by default, so this method
        // must not hold it; the loop runs on a copy.
        for (const Entry &entry : entries())
            listMessages.append(entry.strMessage);
        return listMessages;
    }

private:
    struct State {
        QMutex mutex;
        QList<Entry> listEntries;
        QStringList listWire;
        QtMessageHandler previous = nullptr;
    };

    static State &state()
    {
        // Built on first use, which C++ makes thread-safe, and shared by every source file that
        // includes this header.
        static State s;
        return s;
    }

    static void handler(QtMsgType type, const QMessageLogContext &context,
                        const QString &strMessage)
    {
        // The whole name has to match, so "ZUSOCKET.WIRE" falls through to the next test. The
        // category can be null, which strcmp must not be given.
        if (context.category && std::strcmp(context.category, "ZUSOCKET") == 0) {
            QMutexLocker locker(&state().mutex);
            state().listEntries.append(Entry{type, strMessage});
            return;
        }
        if (context.category && std::strcmp(context.category, "ZUSOCKET.WIRE") == 0) {
            QMutexLocker locker(&state().mutex);
            state().listWire.append(strMessage);
            return;
        }
        if (state().previous)
            state().previous(type, context, strMessage);
    }
};

// Qt Test finds this overload by the argument's type when a comparison fails, and frees the
// qstrdup copy with delete[]. A warning "x" shows as "other: x".
inline char *toString(const ZuLogCapture::Entry &entry)
{
    const char *pType = entry.type == QtDebugMsg ? "debug"
            : entry.type == QtInfoMsg            ? "info"
                                                 : "other";
    return qstrdup(
            qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(pType), entry.strMessage)));
}

#endif // ZULOGCAPTURE_H
