// A heap of its own for what the process keeps for good: the phone records and the part
// of each connection that stays in its record after the connection has ended.
//
// Why: a connection's working memory (sockets' buffers, DTLS and SCTP state, packets,
// the offer) comes and goes in the general heap, and the few small blocks a connection
// keeps once it has ended used to sit among those pages. After a crowd of phones had come
// and gone, every ended connection's blocks kept the pages around them resident: 204
// failed connections kept about 9 MB after all the rest had been freed, for under 2 MB of
// blocks. Kept apart, those blocks fill a few pages of their own and the general heap can
// give back everything the connections used.
//
// What goes here: every allocation that operator new makes on a thread while a
// RecordScope is open on it, up to kMaxRecordBlock bytes (larger ones, and all of malloc,
// stay in the general heap). Blocks of the same size class sit together in runs of
// kRecordRun bytes; a freed block is reused by the next one of its class. operator delete
// tells the two heaps apart by address, so a block may be freed anywhere, in or out of a
// scope, from any thread. Where operator new is not ours (sanitizer builds, which bring
// their own), a scope does nothing and every block comes from the general heap.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

inline constexpr std::size_t kMaxRecordBlock = 512;
inline constexpr std::size_t kRecordRun = 64 * 1024;
// Address space set aside at the first scope (nothing of it is resident until used).
// Far beyond what records take (a phone's few hundred bytes); when it is full, blocks
// come from the general heap again.
inline constexpr std::size_t kRecordHeapBytes = 64 * 1024 * 1024;

// While one is open on a thread, that thread's operator new takes its blocks from the
// record heap. Scopes nest. Open one only around building what is kept: everything made
// inside, temporaries included, lands there.
class RecordScope {
  public:
    RecordScope();
    ~RecordScope();
    RecordScope(const RecordScope&) = delete;
    RecordScope& operator=(const RecordScope&) = delete;
};

// Whether this build's operator new is the one that serves scopes.
bool recordHeapInUse();

// The heap itself, for operator new and for tests. recordAllocate() returns nullptr for a
// size above kMaxRecordBlock or when the heap is full; recordFree() takes back a block of
// this heap and returns false for any other pointer (nullptr included).
void* recordAllocate(std::size_t size) noexcept;
bool recordFree(void* p) noexcept;
bool isRecordBlock(const void* p) noexcept;

struct RecordHeapStats {
    std::size_t blocksInUse = 0;
    std::size_t bytesInUse = 0;  // rounded up to the size classes
    std::size_t runsStarted = 0;
};
RecordHeapStats recordHeapStats();

// The platform's side: address space reserved without memory behind it, and memory
// committed to parts of it as they are first used. Both return false/nullptr on failure.
void* reserveAddressSpace(std::size_t bytes) noexcept;
bool commitAddressSpace(void* at, std::size_t bytes) noexcept;

}  // namespace platform
