// How the process's heap is set up, before any thread starts.
#pragma once

#include <cstddef>

namespace platform {

// Blocks of at least this size get a mapping of their own, returned to the system on
// free. glibc's default threshold slides up to the size of each such block freed, so
// after the first connection closed, every later connection's large buffers (two 1 MiB
// receive slabs and the send queue's) came from the heap instead, and each new one
// touched pages the heap then kept: under phones re-offering every 20 s the resident size
// climbed about 22 KB per connection, 24 to 30 MB in 14 minutes, with nothing leaked.
// Fixed at 1 MiB, the size of a receive slab. What a frame's burst grows the buffers of
// the send path to, and the frame's own text, stay in the heap: mapping and unmapping
// them for every frame cost 8 to 17% more CPU per GB at 128 KiB and 15 to 18% (with a
// third more context switches) at 512 KiB.
inline constexpr std::size_t kOwnMappingBytes = 1024 * 1024;

// Sets that threshold and caps the allocator's per-thread arenas where the C library has
// them. Each connection runs on a thread of its own that lives only as long as the
// connection, and glibc would otherwise give a new thread an arena of its own (up to
// eight per core) whenever the others are busy: over hours of phones coming and going
// the process collects arenas, each keeping its free memory, and its resident size
// climbs in steps with no leak behind it. Two arenas serve two cores; each thread's own
// cache still takes most small allocations without a lock. Elsewhere this does nothing.
void initMemory();

// Hands the heap's free pages back to the system. A connection that ends frees its
// buffers, but the allocator keeps the pages they used, so after a crowd of phones has
// come and gone the process would stay as large as it was at its busiest. Called when a
// connection lets go of what it held; it costs a walk over the heap, so not on any hot
// path.
void returnFreeMemory();

}  // namespace platform
