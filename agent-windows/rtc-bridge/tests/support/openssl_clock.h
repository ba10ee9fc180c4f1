// OpenSSL keeps its DTLS retransmission timer on the wall clock. Where the test program
// can stand in for that clock, DTLS timer tests run on fake time: seconds of silence pass
// in microseconds and retransmissions happen at exact instants.
#pragma once

#include <cstdint>
#include <optional>

namespace rtc::testing {

// Whether OpenSSL reads the fake wall clock on this platform.
bool opensslClockFaked();

// The wall time OpenSSL reads, in microseconds since the Unix epoch; std::nullopt gives
// it the real clock back.
void setOpensslWallClock(std::optional<int64_t> us);

}  // namespace rtc::testing
