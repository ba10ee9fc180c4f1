#include <malloc.h>

#include "platform/memory.h"

namespace platform {

// The Windows heap has no per-thread arenas to cap.
void initMemory() {}

// The C runtime's heap gives its free blocks back to the system heap.
void returnFreeMemory() {
    _heapmin();
}

}  // namespace platform
