#include <sys/mman.h>

#include "platform/record_heap.h"

namespace platform {

void* reserveAddressSpace(std::size_t bytes) noexcept {
    void* at = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return at == MAP_FAILED ? nullptr : at;
}

bool commitAddressSpace(void* at, std::size_t bytes) noexcept {
    return mprotect(at, bytes, PROT_READ | PROT_WRITE) == 0;
}

}  // namespace platform
