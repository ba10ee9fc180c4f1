// Loopback UDP sockets for the socket-layer tests: one bound to 127.0.0.1 or ::1 on a port
// the system picks, and a bounded wait for it to become readable.
#pragma once

#include <chrono>

#include "rtc/net.h"

namespace rtc::net::testutil {

// How long a test waits for a datagram on loopback before it counts as lost; generous
// for a loaded machine, and only ever reached when the test fails.
inline constexpr std::chrono::milliseconds kWait{5000};

// A socket bound to 127.0.0.1 (or ::1), port chosen by the system, asking for
// `receiveBuffer` bytes of receive buffer (0: the default). A failed bind fails the test.
UdpSocket loopbackSocket(Family f = Family::V4, int receiveBuffer = 0);

// Waits until `s` is readable; false when it never becomes so within kWait.
bool waitFor(UdpSocket& s);

}  // namespace rtc::net::testutil
