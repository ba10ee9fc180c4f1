/*
 * Limits glibc's malloc to two arenas; elsewhere the function is empty.
 */
#include "platform/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

void initMemory() {
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace platform
