// SPDX-License-Identifier: MIT
#ifndef ZURUNINTHREAD_H
#define ZURUNINTHREAD_H

#include <QtCore/QMetaObject>
#include <QtCore/QObject>
#include <QtCore/QThread>

#include <future>
#include <memory>
#include <utility>

// Runs fn in pContext's thread and returns once it has run there; at once
// when that is the calling thread. fn may use the caller's locals: they are
// ordered for ThreadSanitizer before this returns. Not Qt's blocking queued
// call, which on Qt 5 reads an argument array on the caller's stack after fn
// has run, ordered only inside uninstrumented Qt, so that the caller's next
// use of that stack looks like a race. Here the posted functor owns fn and the
// promise, and keeping the promise is the last it does with anything of the
// caller's; the wait is unbounded, as fn may hold references into this frame.
template <typename Fn> void zuRunInThread(QObject *pContext, Fn fn)
{
    if (pContext->thread() == QThread::currentThread()) {
        fn();
        return;
    }
    auto pDone = std::make_shared<std::promise<void>>();
    std::future<void> done = pDone->get_future();
    QMetaObject::invokeMethod(
            pContext,
            [fn = std::move(fn), pDone]() mutable {
                fn();
                pDone->set_value();
            },
            Qt::QueuedConnection);
    done.wait();
}

#endif // ZURUNINTHREAD_H
