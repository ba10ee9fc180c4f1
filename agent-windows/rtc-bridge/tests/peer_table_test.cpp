// The peer table's look-ups, the run-once guard and the runtime swap.
#include "peer_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/latch.h"

namespace bridge {
namespace {

// The table is shared by the whole process. Resetting before a test drops what others left, and
// resetting after it leaves nothing behind. A lock taken in a test body is released before
// TearDown runs.
class PeerTableTest : public ::testing::Test {
  protected:
    void SetUp() override { resetPeerTableForTests(); }
    void TearDown() override { resetPeerTableForTests(); }
};

TEST_F(PeerTableTest, NewPeerHasFramesEnabledAndEverythingElseEmpty) {
    // Held for the whole body, because the records are used through references and pointers into
    // the shared table.
    std::lock_guard<std::mutex> lock(peersMu);
    EXPECT_EQ(findPeer("p1"), nullptr);
    Peer& p = findOrCreatePeer("p1");
    EXPECT_EQ(p.phoneID, "p1");
    EXPECT_FALSE(p.pc);
    EXPECT_FALSE(p.dcFrames || p.dcCtl || p.dcLoxen);
    EXPECT_TRUE(p.framesEnabled);
    EXPECT_EQ(p.framesSent, 0);
    EXPECT_FALSE(p.fallen);
    EXPECT_EQ(p.gen, 0);
    EXPECT_TRUE(p.pending.empty());
    // Compares addresses, so a look-up that returned a copy would fail.
    EXPECT_EQ(findPeer("p1"), &p);
}

TEST_F(PeerTableTest, RecordsKeepTheirAddressAsTheTableGrows) {
    std::lock_guard<std::mutex> lock(peersMu);
    Peer* first = &findOrCreatePeer("first");
    first->gen = 7;
    // Enough insertions to make a container that relocates its elements do so, which would leave
    // `first` dangling.
    for (int i = 0; i < 1000; ++i) findOrCreatePeer("phone-" + std::to_string(i));
    EXPECT_EQ(&findOrCreatePeer("first"), first);
    EXPECT_EQ(first->gen, 7) << "look-up or create never resets an existing record";
    // IDs compare byte for byte: case and prefixes name other phones.
    EXPECT_EQ(findPeer("FIRST"), nullptr);
    EXPECT_EQ(findPeer("firs"), nullptr);
}

TEST(RunOnce, RunsOnceAmongConcurrentCallersUntilRearmed) {
    RunOnce once;
    std::atomic<int> runs{0};
    ::rtc::testing::Latch start(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            once.call([&] { ++runs; });
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs.load(), 1);
    // Done after the joins, so no call can be under way while the guard is re-armed.
    once.rearmForTests();
    once.call([&] { ++runs; });
    EXPECT_EQ(runs.load(), 2);
}

TEST(RuntimeSwap, ThreadsKeepTheRuntimeTheyCopied) {
    auto fake = std::make_shared<Runtime>();
    fake->now = [] { return Runtime::Clock::time_point(std::chrono::seconds(42)); };
    setRuntime(fake);
    RuntimePtr held = currentRuntime();
    EXPECT_EQ(held, fake);
    // Null brings the production runtime back, also for later tests. `held` keeps the fake alive
    // and its clock at 42 seconds.
    setRuntime(nullptr);
    RuntimePtr production = currentRuntime();
    EXPECT_NE(production, fake);
    EXPECT_EQ(held->now(), Runtime::Clock::time_point(std::chrono::seconds(42)));
    ASSERT_TRUE(production->now && production->sleepUntil && production->spawnThread &&
                production->createConnection && production->prepareConnections);
    // The production sleep returns at once for a deadline already passed.
    EXPECT_TRUE(production->sleepUntil(production->now() - std::chrono::seconds(1)));
}

}  // namespace
}  // namespace bridge
