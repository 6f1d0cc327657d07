// SPDX-License-Identifier: MIT
#ifndef ZUDESCRIPTORS_H
#define ZUDESCRIPTORS_H

// Whether the process can still open descriptors: a worker whose event loop
// cannot create its wake-up makes Qt abort the whole process.
namespace ZuDescriptors {

// Descriptors a worker thread takes besides its socket (its event loop's wake-up), with a margin.
constexpr int kPerWorker = 2;
// Kept free for the host, which has files and sockets of its own to open.
constexpr int kHostReserve = 16;

// Promises nNeeded more descriptors to a worker about to start, when they fit
// under the process limit with the host's reserve left, and with every
// promise not yet kept counted as used. nJustOpened are descriptors opened
// since the caller's last check (an accepted socket). Any thread; cheap, as
// the open descriptors are counted again only now and then and near the limit.
bool reserve(int nNeeded, int nJustOpened = 0);
// The worker has opened what it was promised (or will never open it).
void fulfil(int nOpened);

} // namespace ZuDescriptors

#endif // ZUDESCRIPTORS_H
