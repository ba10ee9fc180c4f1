#include "rtc/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/latch.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;
// Generous bound for waits on a loaded 2-core machine; never a sleep.
constexpr auto kWait = 20s;

// Posts a marker and waits until every earlier task of q has run.
bool drain(SerialQueue& q) {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    if (!q.post([done] { done->set_value(); })) return false;
    return f.wait_for(kWait) == std::future_status::ready;
}

TEST(SerialQueue, RunsTasksOneAtATimeInPostingOrder) {
    auto pool = ExecutorPool::create(4);
    auto q = SerialQueue::create(pool);
    std::vector<int> seen;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    constexpr int kTasks = 2000;
    // Post from two threads in turn under a lock, so the expected order is known and
    // posting races with running.
    std::mutex postMu;
    int next = 0;
    auto poster = [&] {
        for (;;) {
            std::lock_guard lk(postMu);
            if (next == kTasks) return;
            int i = next++;
            ASSERT_TRUE(q->post([&, i] {
                if (running.fetch_add(1) != 0) overlapped = true;
                seen.push_back(i);  // unsynchronised on purpose: serial tasks need no lock
                running.fetch_sub(1);
            }));
        }
    };
    std::thread a(poster), b(poster);
    a.join();
    b.join();
    ASSERT_TRUE(drain(*q));
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(seen.size(), static_cast<size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i) ASSERT_EQ(seen[i], i);
}

TEST(SerialQueue, NeverRunsATaskInsideThePostCall) {
    auto pool = ExecutorPool::create(2);
    auto q = SerialQueue::create(pool);
    const auto caller = std::this_thread::get_id();
    std::promise<std::thread::id> ranOn;
    std::promise<bool> innerSawOuterDone;
    std::atomic<bool> outerDone{false};
    ASSERT_TRUE(q->post([&] {
        ranOn.set_value(std::this_thread::get_id());
        // Posting from a task of the same queue must queue too, behind this task.
        ASSERT_TRUE(q->isCurrent());
        q->post([&] { innerSawOuterDone.set_value(outerDone.load()); });
        outerDone = true;
    }));
    auto tid = ranOn.get_future();
    ASSERT_EQ(tid.wait_for(kWait), std::future_status::ready);
    EXPECT_NE(tid.get(), caller);
    auto inner = innerSawOuterDone.get_future();
    ASSERT_EQ(inner.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(inner.get());
    EXPECT_FALSE(q->isCurrent());
}

TEST(SerialQueue, StopDoesNotWaitForTheRunningTaskAndKeepsQueuedOnes) {
    auto pool = ExecutorPool::create(2);
    auto q = SerialQueue::create(pool);
    ::rtc::testing::Latch started(1), release(1);
    std::atomic<int> laterRan{0};
    std::promise<void> laterDone;
    ASSERT_TRUE(q->post([&] {
        started.count_down();
        release.wait();
    }));
    ASSERT_TRUE(q->post([&] {
        ++laterRan;
        laterDone.set_value();
    }));
    started.wait();
    q->stop();  // returns although the first task is still blocked
    EXPECT_FALSE(q->accepting());
    EXPECT_FALSE(q->post([&] { laterRan += 100; }));
    release.count_down();
    // The task queued before stop() still runs; the refused one never does.
    ASSERT_EQ(laterDone.get_future().wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(laterRan.load(), 1);
}

TEST(SerialQueue, StopAndDiscardDropsQueuedTasksAndWorksFromInsideATask) {
    auto pool = ExecutorPool::create(2);
    auto q = SerialQueue::create(pool);
    ::rtc::testing::Latch started(1), release(1);
    std::atomic<int> ran{0};
    std::promise<void> firstDone;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    ASSERT_TRUE(q->post([&] {
        started.count_down();
        release.wait();
        q->stopAndDiscard();  // from inside: must not deadlock on the queue's own lock
        ++ran;
        firstDone.set_value();
    }));
    ASSERT_TRUE(q->post([&, token] { ran += 10; }));
    token.reset();
    started.wait();
    release.count_down();
    ASSERT_EQ(firstDone.get_future().wait_for(kWait), std::future_status::ready);
    auto other = SerialQueue::create(pool);
    ASSERT_TRUE(drain(*other));  // the pool still runs other queues, and the dropped task
    ASSERT_TRUE(drain(*other));  // had its turn long ago had it not been dropped
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(q->pending(), 0u);
    EXPECT_TRUE(watch.expired());  // the dropped task's captures were released
}

TEST(ExecutorPool, ManyQueuesShareABoundedNumberOfThreads) {
    constexpr size_t kMax = 3;
    auto pool = ExecutorPool::create(kMax);
    std::vector<std::shared_ptr<SerialQueue>> queues;
    std::vector<std::vector<int>> seen(500);
    for (size_t i = 0; i < seen.size(); ++i) queues.push_back(SerialQueue::create(pool));
    for (int round = 0; round < 20; ++round)
        for (size_t i = 0; i < queues.size(); ++i)
            ASSERT_TRUE(queues[i]->post([&seen, i, round] { seen[i].push_back(round); }));
    for (auto& q : queues) ASSERT_TRUE(drain(*q));
    EXPECT_LE(pool->workerCount(), kMax);
    EXPECT_GE(pool->workerCount(), 1u);
    for (auto& s : seen) {
        ASSERT_EQ(s.size(), 20u);
        for (int r = 0; r < 20; ++r) ASSERT_EQ(s[r], r);
    }
}

TEST(ExecutorPool, ABlockedQueueDoesNotStallOtherQueues) {
    auto pool = ExecutorPool::create(2);
    auto blocked = SerialQueue::create(pool);
    auto other = SerialQueue::create(pool);
    ::rtc::testing::Latch started(1), release(1);
    ASSERT_TRUE(blocked->post([&] {
        started.count_down();
        release.wait();
    }));
    started.wait();
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(drain(*other));
    release.count_down();
    ASSERT_TRUE(drain(*blocked));
}

TEST(ExecutorPool, AnIdlePoolDoesNotGrow) {
    auto pool = ExecutorPool::create(8);
    auto q = SerialQueue::create(pool);
    // Strictly sequential work never keeps every worker busy; a worker still finishing
    // its previous task can make the pool start another in a race (seen under TSan's
    // slowdown), but 2000 tasks in a row stay far below the bound of 8.
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(drain(*q));
    EXPECT_LE(pool->workerCount(), 4u);
}

// Workers that have had nothing to do for the idle time end, all of them, and work that
// comes later starts a worker again; a queue scheduled just as workers end is not lost.
TEST(ExecutorPool, IdleWorkersEndAndWorkStartsOneAgain) {
    auto pool = ExecutorPool::create(3, 30ms);
    std::vector<std::shared_ptr<SerialQueue>> queues;
    for (int i = 0; i < 3; ++i) queues.push_back(SerialQueue::create(pool));
    for (int round = 0; round < 3; ++round) {
        // Three queues blocked at once need three workers.
        ::rtc::testing::Latch started(3), release(1);
        for (auto& q : queues) {
            ASSERT_TRUE(q->post([&] {
                started.count_down();
                release.wait();
            }));
        }
        started.wait();
        EXPECT_EQ(pool->workerCount(), 3u);
        release.count_down();
        for (auto& q : queues) ASSERT_TRUE(drain(*q));
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (pool->workerCount() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(pool->workerCount(), 0u) << "round " << round;
    }
    // Posts racing with the idle workers' end: every task still runs.
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(drain(*queues[size_t(i) % queues.size()]));
        if (i % 20 == 0) std::this_thread::sleep_for(30ms);
    }
}

TEST(ExecutorPool, LastReferenceDroppedByItsOwnTaskIsSafe) {
    auto pool = ExecutorPool::create(2);
    auto q = SerialQueue::create(pool);
    std::promise<void> done;
    auto qHolder = std::make_shared<std::shared_ptr<SerialQueue>>(q);
    pool.reset();
    q.reset();
    // The queue (and through it the pool) is now owned only by the posted task's
    // capture and the ready list; the pool is destroyed on its own worker.
    ASSERT_TRUE((*qHolder)->post([qHolder, &done] {
        qHolder->reset();
        done.set_value();
    }));
    ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
}

TEST(ExecutorPool, AManualPoolRunsTasksOnlyInRunReadyOnTheCallersThreadInOrder) {
    auto pool = ExecutorPool::createManual();
    auto a = SerialQueue::create(pool);
    auto b = SerialQueue::create(pool);
    std::vector<std::string> ran;
    std::vector<std::thread::id> threads;
    auto task = [&](std::string name) {
        return [&, name] {
            ran.push_back(name);
            threads.push_back(std::this_thread::get_id());
        };
    };
    ASSERT_TRUE(a->post(task("a1")));
    ASSERT_TRUE(a->post(task("a2")));
    ASSERT_TRUE(b->post(task("b1")));
    // A task that posts more: it runs within the same runReady() call, after its queue's
    // earlier tasks.
    ASSERT_TRUE(b->post([&] { b->post(task("b3")); }));
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(a->pending(), 2u);
    EXPECT_EQ(pool->workerCount(), 0u);
    EXPECT_GT(pool->runReady(), 0u);
    // One task per queue per turn, each queue in its own order.
    EXPECT_EQ(ran, (std::vector<std::string>{"a1", "b1", "a2", "b3"}));
    for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_EQ(pool->runReady(), 0u);
    EXPECT_EQ(pool->workerCount(), 0u);
    // A private pool with workers is not driven by hand.
    auto threaded = ExecutorPool::create(1);
    auto q = SerialQueue::create(threaded);
    EXPECT_EQ(threaded->runReady(), 0u);
    ASSERT_TRUE(drain(*q));
}

TEST(ExecutorPool, SharedPoolIsOneInstance) {
    EXPECT_EQ(ExecutorPool::shared().get(), ExecutorPool::shared().get());
    auto q = SerialQueue::create();
    ASSERT_TRUE(drain(*q));
    EXPECT_LE(ExecutorPool::shared()->workerCount(), ExecutorPool::kMaxSharedWorkers);
}

}  // namespace
}  // namespace rtc
