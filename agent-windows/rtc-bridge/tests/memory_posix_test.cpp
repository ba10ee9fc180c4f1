#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

// A block the size of a connection's receive slab gets a mapping of its own every time,
// also after such a block was freed: with glibc's sliding threshold that free raised the
// threshold, and the next one came from the heap, which keeps the pages it touched. A
// frame's text, smaller, stays in the heap.
TEST(Memory, LargeBlocksAreMappedEvenAfterOneWasFreed) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "glibc's own allocator only (a sanitizer replaces it)";
#else
    platform::initMemory();
    const std::size_t slab = std::size_t{1} << 20;
    // Written to, so that the compiler cannot leave the pair out.
    volatile char* first = static_cast<volatile char*>(std::malloc(slab));
    ASSERT_NE(first, nullptr);
    first[0] = 1;
    std::free(const_cast<char*>(first));
    const auto before = mallinfo2().hblks;
    void* second = std::malloc(slab);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(mallinfo2().hblks, before + 1);
    std::free(second);
    EXPECT_EQ(mallinfo2().hblks, before);
    void* frame = std::malloc(platform::kOwnMappingBytes / 2);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(mallinfo2().hblks, before);
    std::free(frame);
#endif
}

}  // namespace
