// SPDX-License-Identifier: MIT
#ifndef ZUMUTEXLOCKER_H
#define ZUMUTEXLOCKER_H

#include <QtCore/QMutex>
#include <QtCore/QWaitCondition>

#include <climits>

// QMutexLocker, plus lock and unlock for the places that hold a QMutex
// without a scope. Qt's libraries are not instrumented, so under
// ThreadSanitizer QMutex's slow path is invisible and every access it orders
// would look like a race; these helpers tell ThreadSanitizer about each lock
// and unlock. In any other build they are QMutex's own calls.

#if defined(__has_feature)
#  if __has_feature(thread_sanitizer)
#    define ZU_TSAN_MUTEX 1
#  endif
#endif
#if !defined(ZU_TSAN_MUTEX) && defined(__SANITIZE_THREAD__)
#  define ZU_TSAN_MUTEX 1
#endif

#if defined(ZU_TSAN_MUTEX)
#  include <sanitizer/tsan_interface.h>
#endif

inline void zuLock(QMutex *pMutex)
{
#if defined(ZU_TSAN_MUTEX)
    __tsan_mutex_pre_lock(pMutex, 0);
    pMutex->lock();
    __tsan_mutex_post_lock(pMutex, 0, 0);
#else
    pMutex->lock();
#endif
}

inline void zuUnlock(QMutex *pMutex)
{
#if defined(ZU_TSAN_MUTEX)
    __tsan_mutex_pre_unlock(pMutex, 0);
    pMutex->unlock();
    __tsan_mutex_post_unlock(pMutex, 0);
#else
    pMutex->unlock();
#endif
}

// QWaitCondition::wait, whose release and retaking of the mutex inside Qt
// ThreadSanitizer would not see either.
inline bool zuWait(QWaitCondition *pCondition, QMutex *pMutex, unsigned long nMsecs = ULONG_MAX)
{
#if defined(ZU_TSAN_MUTEX)
    __tsan_mutex_pre_unlock(pMutex, 0);
    __tsan_mutex_post_unlock(pMutex, 0);
    const bool bWoken = pCondition->wait(pMutex, nMsecs);
    __tsan_mutex_pre_lock(pMutex, 0);
    __tsan_mutex_post_lock(pMutex, 0, 0);
    return bWoken;
#else
    return pCondition->wait(pMutex, nMsecs);
#endif
}

// An ordering that Qt establishes out of ThreadSanitizer's sight, such as a
// finished thread before the return of QThread::wait: the thread calls
// zuHappensBefore(p) last, the waiter zuHappensAfter(p) once it has waited.
inline void zuHappensBefore(void *pAddress)
{
#if defined(ZU_TSAN_MUTEX)
    __tsan_release(pAddress);
#else
    Q_UNUSED(pAddress);
#endif
}

inline void zuHappensAfter(void *pAddress)
{
#if defined(ZU_TSAN_MUTEX)
    __tsan_acquire(pAddress);
#else
    Q_UNUSED(pAddress);
#endif
}

class ZuMutexLocker
{
public:
    explicit ZuMutexLocker(QMutex *pMutex)
        : m_pMutex(pMutex)
    {
        if (m_pMutex) {
            zuLock(m_pMutex);
            m_bLocked = true;
        }
    }
    ~ZuMutexLocker() { unlock(); }

    ZuMutexLocker(const ZuMutexLocker &) = delete;
    ZuMutexLocker &operator=(const ZuMutexLocker &) = delete;

    void unlock()
    {
        if (m_bLocked) {
            m_bLocked = false;
            zuUnlock(m_pMutex);
        }
    }

    void relock()
    {
        if (m_pMutex && !m_bLocked) {
            zuLock(m_pMutex);
            m_bLocked = true;
        }
    }

    QMutex *mutex() const { return m_pMutex; }

private:
    QMutex *m_pMutex;
    bool m_bLocked = false;
};

#endif // ZUMUTEXLOCKER_H
