// SPDX-License-Identifier: MIT
// Linked into every test program of a ThreadSanitizer build. Qt hands queued
// calls to another thread under its own, uninstrumented locks, so without
// these hooks every argument of a cross-thread signal would be reported as a
// race. Emitting a signal and posting a functor (calls made from our
// instrumented code into Qt, so they can be wrapped here) release one shared
// synchronisation object, and each event delivery acquires it: coarse, since
// it orders any emission before any later event in any thread, but races
// without an event hand-over in between, such as calls from a plain thread,
// stay visible.

#include "ZuTsan.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QObject>
#include <QtCore/QThread>
#include <QtCore/qnamespace.h>

#if defined(ZU_TSAN_ENABLED) && QT_VERSION < QT_VERSION_CHECK(6, 0, 0)

#  include <dlfcn.h>

// Qt's private spy interface, as exported by QtCore 5: its begin callback runs
// in the emitting thread for every emission, Qt's own included (such as a
// finishing thread's QThread::finished).
struct QSignalSpyCallbackSet {
    typedef void (*BeginCallback)(QObject *caller, int nIndex, void **argv);
    typedef void (*EndCallback)(QObject *caller, int nIndex);
    BeginCallback signal_begin_callback, slot_begin_callback;
    EndCallback signal_end_callback, slot_end_callback;
};

void Q_CORE_EXPORT qt_register_signal_spy_callbacks(QSignalSpyCallbackSet *callback_set);

namespace {

char s_cSync;

template <typename Fn> Fn realFunction(const char *pName)
{
    void *pFunction = dlvsym(RTLD_NEXT, pName, "Qt_5");
    if (!pFunction)
        pFunction = dlsym(RTLD_NEXT, pName);
    return reinterpret_cast<Fn>(pFunction);
}

void signalBegin(QObject *, int, void **)
{
    ZU_TSAN_RELEASE(&s_cSync);
}

bool eventNotify(void **)
{
    ZU_TSAN_ACQUIRE(&s_cSync);
    return false; // the event is delivered as usual
}

struct ZuTsanQtHooks {
    ZuTsanQtHooks()
    {
        static QSignalSpyCallbackSet callbacks = {signalBegin, nullptr, nullptr, nullptr};
        qt_register_signal_spy_callbacks(&callbacks);
        QInternal::registerCallback(QInternal::EventNotifyCallback, eventNotify);
    }
} s_hooks;

} // namespace

// Qt's threads are detached and report their end under Qt's own lock, so a
// wait that saw the end acquires what the thread released when it finished.
bool QThread::wait(QDeadlineTimer deadline)
{
    using Fn = bool (*)(QThread *, QDeadlineTimer);
    static const Fn real = realFunction<Fn>("_ZN7QThread4waitE14QDeadlineTimer");
    const bool bEnded = real(this, deadline);
    ZU_TSAN_ACQUIRE(&s_cSync);
    return bEnded;
}

bool QThread::wait(unsigned long nMsecs)
{
    using Fn = bool (*)(QThread *, unsigned long);
    static const Fn real = realFunction<Fn>("_ZN7QThread4waitEm");
    const bool bEnded = real(this, nMsecs);
    ZU_TSAN_ACQUIRE(&s_cSync);
    return bEnded;
}

// What moc's signal functions call.
void QMetaObject::activate(QObject *sender, const QMetaObject *pMeta, int nIndex, void **argv)
{
    using Fn = void (*)(QObject *, const QMetaObject *, int, void **);
    static const Fn real = realFunction<Fn>("_ZN11QMetaObject8activateEP7QObjectPKS_iPPv");
    ZU_TSAN_RELEASE(&s_cSync);
    real(sender, pMeta, nIndex, argv);
    // A blocking queued connection returns only after its receiver has run.
    ZU_TSAN_ACQUIRE(&s_cSync);
}

// What QMetaObject::invokeMethod with a functor calls.
bool QMetaObject::invokeMethodImpl(QObject *pObject, QtPrivate::QSlotObjectBase *pSlot,
                                   Qt::ConnectionType type, void *pRet)
{
    using Fn = bool (*)(QObject *, QtPrivate::QSlotObjectBase *, Qt::ConnectionType, void *);
    static const Fn real = realFunction<Fn>("_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPriva"
                                            "te15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
    ZU_TSAN_RELEASE(&s_cSync);
    const bool bResult = real(pObject, pSlot, type, pRet);
    ZU_TSAN_ACQUIRE(&s_cSync);
    return bResult;
}

#endif
