#include "platform/memory.h"

namespace platform {

// The Windows heap has no per-thread arenas to cap.
void initMemory() {}

}  // namespace platform
