#include <windows.h>

#include "platform/record_heap.h"

namespace platform {

void* reserveAddressSpace(std::size_t bytes) noexcept {
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS);
}

bool commitAddressSpace(void* at, std::size_t bytes) noexcept {
    return VirtualAlloc(at, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

}  // namespace platform
