#ifndef ZUDESCRIPTORS_H
#define ZUDESCRIPTORS_H

// Whether the process can still open descriptors: a worker whose event loop
// cannot create its wake-up makes Qt abort the whole process.
namespace ZuDescriptors {

// Descriptors a worker thread takes besides its socket (its event loop's wake-up), with a margin.
constexpr int kPerWorker = 2;
// Kept free for the host, which has files and sockets of its own to open.
constexpr int kHostReserve = 16;

// True when nNeeded more descriptors fit under the process limit with the host's reserve left.
bool haveRoomFor(int nNeeded);

} // namespace ZuDescriptors

#endif // ZUDESCRIPTORS_H
