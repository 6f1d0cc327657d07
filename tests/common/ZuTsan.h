// SPDX-License-Identifier: MIT
#ifndef ZUTSAN_H
#define ZUTSAN_H

// Happens-before edges for ThreadSanitizer where the synchronisation lies
// inside uninstrumented Qt (queued events, QSemaphore); no-ops in other builds.

#if defined(__has_feature)
#  if __has_feature(thread_sanitizer)
#    define ZU_TSAN_ENABLED 1
#  endif
#endif
#if !defined(ZU_TSAN_ENABLED) && defined(__SANITIZE_THREAD__)
#  define ZU_TSAN_ENABLED 1
#endif

#if defined(ZU_TSAN_ENABLED)
#  include <sanitizer/tsan_interface.h>
#  define ZU_TSAN_RELEASE(address) __tsan_release(address)
#  define ZU_TSAN_ACQUIRE(address) __tsan_acquire(address)
#else
#  define ZU_TSAN_RELEASE(address) ((void)(address))
#  define ZU_TSAN_ACQUIRE(address) ((void)(address))
#endif

#endif // ZUTSAN_H
