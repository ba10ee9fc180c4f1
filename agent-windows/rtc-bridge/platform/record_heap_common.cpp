#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "platform/record_heap.h"

// Sanitizers replace operator new themselves and must see every block to do their work;
// there the record heap stays unused (scopes do nothing).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LOXEN_NO_OWN_OPERATOR_NEW 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define LOXEN_NO_OWN_OPERATOR_NEW 1
#endif
#endif

namespace platform {
namespace {

constexpr std::size_t kGrain = 16;

// The heap's lock: held for a few instructions, taken only by scoped allocations and by
// frees of the heap's own blocks, both rare (a phone's offer, a connection's end).
class SpinLock {
  public:
    void lock() {
        while (flag_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    void unlock() { flag_.clear(std::memory_order_release); }

  private:
    std::atomic_flag flag_;
};
constexpr std::size_t kClasses = kMaxRecordBlock / kGrain;
constexpr std::size_t kRuns = kRecordHeapBytes / kRecordRun;

struct SizeClass {
    char* next = nullptr;   // the next never-used block of the class's current run
    char* limit = nullptr;  // the end of that run
    void* freed = nullptr;  // freed blocks, each holding the address of the next
};

// Constant-initialised, so it serves operator new before any constructor of the program
// has run.
struct Heap {
    SpinLock mu;
    std::atomic<std::uintptr_t> base{0};  // published once the space is reserved
    bool reserveTried = false;
    std::size_t runsStarted = 0;
    unsigned char runClass[kRuns] = {};
    SizeClass classes[kClasses] = {};
    std::size_t blocksInUse = 0;
    std::size_t bytesInUse = 0;
};
constinit Heap heap;

// Threads with a scope open; operator new reads only this on its usual path.
constinit std::atomic<int> threadsInScope{0};
constinit thread_local int scopeDepth = 0;

std::size_t classOf(std::size_t size) { return size == 0 ? 0 : (size - 1) / kGrain; }

}  // namespace

RecordScope::RecordScope() {
    if (scopeDepth++ == 0) threadsInScope.fetch_add(1, std::memory_order_relaxed);
}

RecordScope::~RecordScope() {
    if (--scopeDepth == 0) threadsInScope.fetch_sub(1, std::memory_order_relaxed);
}

bool recordHeapInUse() {
#if defined(LOXEN_NO_OWN_OPERATOR_NEW)
    return false;
#else
    return true;
#endif
}

bool isRecordBlock(const void* p) noexcept {
    const std::uintptr_t b = heap.base.load(std::memory_order_acquire);
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    return b != 0 && a >= b && a - b < kRecordHeapBytes;
}

void* recordAllocate(std::size_t size) noexcept {
    if (size > kMaxRecordBlock) return nullptr;
    const std::size_t c = classOf(size);
    const std::size_t blockBytes = (c + 1) * kGrain;
    std::lock_guard lock(heap.mu);
    if (!heap.reserveTried) {
        heap.reserveTried = true;
        if (void* at = reserveAddressSpace(kRecordHeapBytes))
            heap.base.store(reinterpret_cast<std::uintptr_t>(at), std::memory_order_release);
    }
    const std::uintptr_t base = heap.base.load(std::memory_order_relaxed);
    if (base == 0) return nullptr;
    SizeClass& sc = heap.classes[c];
    void* p = sc.freed;
    if (p != nullptr) {
        sc.freed = *static_cast<void**>(p);
    } else {
        if (sc.next == nullptr || sc.limit - sc.next < std::ptrdiff_t(blockBytes)) {
            if (heap.runsStarted == kRuns) return nullptr;
            char* run = reinterpret_cast<char*>(base) + heap.runsStarted * kRecordRun;
            if (!commitAddressSpace(run, kRecordRun)) return nullptr;
            heap.runClass[heap.runsStarted++] = static_cast<unsigned char>(c);
            sc.next = run;
            sc.limit = run + kRecordRun;
        }
        p = sc.next;
        sc.next += blockBytes;
    }
    ++heap.blocksInUse;
    heap.bytesInUse += blockBytes;
    return p;
}

bool recordFree(void* p) noexcept {
    if (!isRecordBlock(p)) return false;
    const std::uintptr_t base = heap.base.load(std::memory_order_relaxed);
    const std::size_t run = (reinterpret_cast<std::uintptr_t>(p) - base) / kRecordRun;
    std::lock_guard lock(heap.mu);
    SizeClass& sc = heap.classes[heap.runClass[run]];
    *static_cast<void**>(p) = sc.freed;
    sc.freed = p;
    --heap.blocksInUse;
    heap.bytesInUse -= (std::size_t(heap.runClass[run]) + 1) * kGrain;
    return true;
}

RecordHeapStats recordHeapStats() {
    std::lock_guard lock(heap.mu);
    return {heap.blocksInUse, heap.bytesInUse, heap.runsStarted};
}

}  // namespace platform

#if !defined(LOXEN_NO_OWN_OPERATOR_NEW)

namespace {

void* allocate(std::size_t size) {
    if (platform::threadsInScope.load(std::memory_order_relaxed) != 0 &&
        platform::scopeDepth != 0) {
        if (void* p = platform::recordAllocate(size)) return p;
    }
    if (size == 0) size = 1;
    for (;;) {
        if (void* p = std::malloc(size)) return p;
        std::new_handler h = std::get_new_handler();
        if (h == nullptr) throw std::bad_alloc();
        h();
    }
}

void release(void* p) noexcept {
    if (!platform::recordFree(p)) std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

#endif
