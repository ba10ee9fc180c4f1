// A fake clock and thread tracker for the bridge's Runtime: sleeps end only when the test
// advances time, and the test can wait until every thread it started is asleep or done.
// Timers of seconds thus run in microseconds and in a fixed order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "peer_table.h"

namespace bridge::testing {

class FakeClock {
  public:
    using Clock = Runtime::Clock;

    FakeClock();
    ~FakeClock();
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    Clock::time_point now() const;
    // Blocks the caller until the fake time reaches `deadline`; false after shutdown().
    bool sleepUntil(Clock::time_point deadline);
    // Starts a tracked thread.
    void spawn(std::function<void()> fn);

    // Moves time forward; every sleeper whose deadline is reached counts as busy again
    // before this returns, so a following waitIdle() waits for it.
    void advance(std::chrono::nanoseconds d);
    // Advances and waits for quiet, in one step.
    void advanceAndSettle(std::chrono::nanoseconds d);
    // Waits (bounded by real time) until every tracked thread sleeps or has ended.
    // Returns false, and fails the current test, when that does not happen.
    bool waitIdle();
    // Number of tracked threads asleep right now.
    std::size_t sleepers() const;
    // Number of tracked threads ever started.
    std::size_t spawned() const;

    // Wakes every sleeper with false and joins every tracked thread.
    void shutdown();

  private:
    struct Sleeper {
        Clock::time_point deadline;
        bool woken = false;
    };
    mutable std::mutex clockMu_;
    std::condition_variable cv_;
    Clock::time_point now_;
    std::vector<Sleeper*> sleepers_;
    std::size_t busy_ = 0;
    std::size_t spawned_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace bridge::testing
