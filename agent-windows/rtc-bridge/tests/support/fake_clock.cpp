#include "fake_clock.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace bridge::testing {

namespace {
// Real time a test may wait for the bridge's threads to settle: generous for a loaded
// two-core machine, and only ever reached when something is stuck.
constexpr auto kIdleBound = std::chrono::seconds(20);
// Set on the threads that spawn() starts; only they may sleep, or the busy count breaks.
thread_local bool tracked = false;
}  // namespace

// A fixed, arbitrary origin far from zero, so no code can pass by reading raw zero.
FakeClock::FakeClock() : now_(Clock::time_point(std::chrono::hours(1000))) {}

FakeClock::~FakeClock() {
    shutdown();
}

FakeClock::Clock::time_point FakeClock::now() const {
    std::lock_guard<std::mutex> lock(clockMu_);
    return now_;
}

bool FakeClock::sleepUntil(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(clockMu_);
    if (stopping_) return false;
    if (deadline <= now_) return true;
    if (!tracked) {
        ADD_FAILURE() << "a bridge thread the fake clock did not start tried to sleep";
        return false;
    }
    Sleeper self{deadline};
    sleepers_.push_back(&self);
    --busy_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return self.woken || stopping_; });
    if (!self.woken) {
        // shutdown() took this sleeper off the list and counted it busy again.
        return false;
    }
    return true;
}

void FakeClock::spawn(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(clockMu_);
    ++busy_;
    ++spawned_;
    threads_.emplace_back([this, fn = std::move(fn)] {
        tracked = true;
        fn();
        std::lock_guard<std::mutex> lock(clockMu_);
        --busy_;
        cv_.notify_all();
    });
}

void FakeClock::advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(clockMu_);
    now_ += std::chrono::duration_cast<Clock::duration>(d);
    auto it = std::partition(sleepers_.begin(), sleepers_.end(),
                             [&](Sleeper* s) { return s->deadline > now_; });
    for (auto w = it; w != sleepers_.end(); ++w) {
        (*w)->woken = true;
        ++busy_;
    }
    sleepers_.erase(it, sleepers_.end());
    cv_.notify_all();
}

void FakeClock::advanceAndSettle(std::chrono::nanoseconds d) {
    advance(d);
    waitIdle();
}

bool FakeClock::waitIdle() {
    std::unique_lock<std::mutex> lock(clockMu_);
    const bool idle = cv_.wait_for(lock, kIdleBound, [&] { return busy_ == 0; });
    if (!idle) ADD_FAILURE() << "bridge threads did not settle: " << busy_ << " still busy";
    return idle;
}

std::size_t FakeClock::sleepers() const {
    std::lock_guard<std::mutex> lock(clockMu_);
    return sleepers_.size();
}

std::size_t FakeClock::spawned() const {
    std::lock_guard<std::mutex> lock(clockMu_);
    return spawned_;
}

void FakeClock::shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(clockMu_);
        stopping_ = true;
        busy_ += sleepers_.size();
        sleepers_.clear();
        threads.swap(threads_);
        cv_.notify_all();
    }
    for (auto& t : threads) t.join();
}

}  // namespace bridge::testing
