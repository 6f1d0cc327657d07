// SPDX-License-Identifier: MIT
#ifndef ZUTHREADID_H
#define ZUTHREADID_H

namespace ZuThreadId {

// The operating system's numeric id of the calling thread, as log lines print it.
int current();

} // namespace ZuThreadId

#endif // ZUTHREADID_H
