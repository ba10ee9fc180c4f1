// On Windows OpenSSL reads the system time through the Win32 API, which a test program
// cannot stand in for: DTLS timer tests that need the fake clock skip there.
#include "tests/support/openssl_clock.h"

namespace rtc::testing {

bool opensslClockFaked() {
    return false;
}

void setOpensslWallClock(std::optional<int64_t>) {}

}  // namespace rtc::testing
