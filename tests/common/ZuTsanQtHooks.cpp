// Linked into every test program of a ThreadSanitizer build. Qt hands queued
// signals to another thread under its own, uninstrumented locks, so without
// these hooks every argument of a cross-thread signal would be reported as a
// race. Each emission releases, and each event delivery acquires, one shared
// synchronisation object: coarse (it orders any emit before any later event in
// any thread), but it only hides orderings Qt's event queue really provides
// or that an event delivery follows anyway; races without events in between,
// such as calls from a plain thread, stay visible.

#include "ZuTsan.h"

#include <QtCore/QObject>
#include <QtCore/qnamespace.h>

#if defined(ZU_TSAN_ENABLED) && QT_VERSION < QT_VERSION_CHECK(6, 0, 0)

// Qt's private spy interface, as exported by QtCore 5.
struct QSignalSpyCallbackSet
{
    typedef void (*BeginCallback)(QObject *caller, int nIndex, void **argv);
    typedef void (*EndCallback)(QObject *caller, int nIndex);
    BeginCallback signal_begin_callback, slot_begin_callback;
    EndCallback signal_end_callback, slot_end_callback;
};
void Q_CORE_EXPORT qt_register_signal_spy_callbacks(QSignalSpyCallbackSet *callback_set);

namespace {

char s_cSync;

void signalBegin(QObject *, int, void **)
{
    ZU_TSAN_RELEASE(&s_cSync);
}

void signalEnd(QObject *, int)
{
    // A blocking queued emission returns once the receiver has run its slot.
    ZU_TSAN_ACQUIRE(&s_cSync);
}

void slotEnd(QObject *, int)
{
    ZU_TSAN_RELEASE(&s_cSync);
}

bool eventNotify(void **)
{
    ZU_TSAN_ACQUIRE(&s_cSync);
    return false; // the event is delivered as usual
}

struct ZuTsanQtHooks
{
    ZuTsanQtHooks()
    {
        static QSignalSpyCallbackSet callbacks = {signalBegin, nullptr, signalEnd, slotEnd};
        qt_register_signal_spy_callbacks(&callbacks);
        QInternal::registerCallback(QInternal::EventNotifyCallback, eventNotify);
    }
} s_hooks;

} // namespace

#endif
