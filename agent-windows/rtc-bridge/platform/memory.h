// How the process's heap is set up, before any thread starts.
#pragma once

namespace platform {

// Caps the allocator's per-thread arenas where the C library has them. Each connection
// runs on a thread of its own that lives only as long as the connection, and glibc
// would otherwise give a new thread an arena of its own (up to eight per core) whenever
// the others are busy: over hours of phones coming and going the process collects
// arenas, each keeping its free memory, and its resident size climbs in steps with no
// leak behind it. Two arenas serve two cores; each thread's own cache still takes most
// small allocations without a lock. Elsewhere this does nothing.
void initMemory();

}  // namespace platform
