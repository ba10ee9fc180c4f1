#include "platform/record_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

// The heap's own contract, whatever serves operator new: blocks up to the bound come from
// it, one size class packed together, a freed block serves the next of its class, and a
// block may be freed from another thread.
TEST(RecordHeap, BlocksOfAClassArePackedAndReused) {
    struct Case {
        std::size_t size;
        bool fromHeap;
    };
    const Case cases[] = {{0, true}, {1, true}, {16, true}, {17, true}, {200, true},
                          {kMaxRecordBlock, true}, {kMaxRecordBlock + 1, false}, {4096, false}};
    for (const Case& c : cases) {
        void* p = recordAllocate(c.size);
        EXPECT_EQ(p != nullptr, c.fromHeap) << c.size;
        if (!p) continue;
        EXPECT_TRUE(isRecordBlock(p));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u) << c.size;
        EXPECT_TRUE(recordFree(p));
    }

    // 300 blocks of one class fill whole runs one after another: no two more than the
    // class's span apart, whatever else the process allocated meanwhile.
    std::vector<void*> blocks;
    for (int i = 0; i < 300; ++i) {
        blocks.push_back(recordAllocate(40));
        ASSERT_NE(blocks.back(), nullptr);
        std::vector<char> noise(100 + i);  // general-heap traffic between them
        (void)noise;
    }
    auto [lo, hi] = std::minmax_element(blocks.begin(), blocks.end(), [](void* a, void* b) {
        return reinterpret_cast<std::uintptr_t>(a) < reinterpret_cast<std::uintptr_t>(b);
    });
    EXPECT_LT(reinterpret_cast<std::uintptr_t>(*hi) - reinterpret_cast<std::uintptr_t>(*lo),
              2 * kRecordRun);

    // A freed block is the next one of its class; freed on another thread, it still is.
    void* last = blocks.back();
    blocks.pop_back();
    std::thread([last] { EXPECT_TRUE(recordFree(last)); }).join();
    EXPECT_EQ(recordAllocate(33), last);  // 33 and 40 share the 48-byte class
    blocks.push_back(last);

    const auto before = recordHeapStats();
    for (void* p : blocks) EXPECT_TRUE(recordFree(p));
    const auto after = recordHeapStats();
    EXPECT_EQ(before.blocksInUse - after.blocksInUse, blocks.size());
    EXPECT_EQ(before.bytesInUse - after.bytesInUse, blocks.size() * 48);

    // Not the heap's: refused, and left alone.
    int onStack = 0;
    auto general = std::make_unique<int>(1);
    EXPECT_FALSE(recordFree(nullptr));
    EXPECT_FALSE(recordFree(&onStack));
    EXPECT_FALSE(isRecordBlock(general.get()));
}

// What is built inside a scope lands in the record heap (strings, handlers, shared
// objects alike), what is built outside does not, and either can be freed anywhere.
TEST(RecordHeap, ScopeSendsOperatorNewThere) {
    if (!recordHeapInUse()) GTEST_SKIP() << "a sanitizer serves operator new in this build";
    const std::string text(100, 'x');
    std::unique_ptr<std::string> kept;
    std::function<void()> handler;
    std::shared_ptr<std::vector<int>> shared;
    const auto before = recordHeapStats();
    {
        RecordScope keep;
        kept = std::make_unique<std::string>(text);
        {
            RecordScope nested;
            handler = [text] { (void)text.size(); };
        }
        shared = std::make_shared<std::vector<int>>(10, 7);
    }
    EXPECT_TRUE(isRecordBlock(kept.get()));
    EXPECT_TRUE(isRecordBlock(kept->data()));
    EXPECT_TRUE(isRecordBlock(shared.get()));
    EXPECT_TRUE(isRecordBlock(shared->data()));
    EXPECT_GE(recordHeapStats().blocksInUse, before.blocksInUse + 5);

    // After the scope, and on any other thread: the general heap.
    auto outside = std::make_unique<std::string>(text);
    EXPECT_FALSE(isRecordBlock(outside.get()));
    EXPECT_FALSE(isRecordBlock(outside->data()));
    std::thread([] {
        auto elsewhere = std::make_unique<int>(3);
        EXPECT_FALSE(isRecordBlock(elsewhere.get()));
    }).join();
    {
        RecordScope keep;
        std::thread([] {
            auto other = std::make_unique<int>(3);
            EXPECT_FALSE(isRecordBlock(other.get())) << "a scope is one thread's";
        }).join();
        // Too large for the record heap: the general heap, even in a scope.
        std::vector<char> big(kMaxRecordBlock + 1);
        EXPECT_FALSE(isRecordBlock(big.data()));
    }

    // Freed on another thread, outside any scope: back to the record heap.
    std::thread([&] {
        kept.reset();
        handler = nullptr;
        shared.reset();
    }).join();
    EXPECT_EQ(recordHeapStats().blocksInUse, before.blocksInUse);
}

}  // namespace
}  // namespace platform
