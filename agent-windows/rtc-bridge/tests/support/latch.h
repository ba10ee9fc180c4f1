// A one-shot countdown for handing off between test threads. std::latch's atomic wait
// can miss its wake-up with GCC 12's libstdc++ on Windows, which hangs the test (not the
// code under test); a mutex and a condition variable work everywhere.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace rtc::testing {

class Latch {
  public:
    explicit Latch(std::ptrdiff_t count) : count_(count) {}
    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;

    void count_down() {
        std::lock_guard lock(mu_);
        if (count_ > 0 && --count_ == 0) cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return count_ == 0; });
    }
    void arrive_and_wait() {
        count_down();
        wait();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::ptrdiff_t count_;
};

}  // namespace rtc::testing
