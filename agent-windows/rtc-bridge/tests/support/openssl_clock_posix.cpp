// OpenSSL reads the wall clock with gettimeofday(). An ELF executable's definition wins
// over libc's, also for the shared OpenSSL, so a test program linking this file decides
// what OpenSSL sees.
#include <sys/time.h>
#include <time.h>

#include <atomic>

#include "tests/support/openssl_clock.h"

namespace {
std::atomic<bool> fakeWall{false};
std::atomic<int64_t> fakeWallUs{0};
}  // namespace

extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict) noexcept {
    int64_t us;
    if (fakeWall.load()) {
        us = fakeWallUs.load();
    } else {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        us = int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
    }
    tv->tv_sec = static_cast<time_t>(us / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
    return 0;
}

namespace rtc::testing {

bool opensslClockFaked() {
    return true;
}

void setOpensslWallClock(std::optional<int64_t> us) {
    if (us) fakeWallUs = *us;
    fakeWall = us.has_value();
}

}  // namespace rtc::testing
