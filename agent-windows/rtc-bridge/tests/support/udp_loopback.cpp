/*
 * Test sockets bound to loopback on a port the system picks, and a bounded poll that takes one
 * socket at a time.
 */
#include "udp_loopback.h"

#include <gtest/gtest.h>

#include <utility>

namespace rtc::net::testutil {

UdpSocket loopbackSocket(Family f, int receiveBuffer) {
    SocketOptions opts;
    opts.receiveBuffer = receiveBuffer;
    auto s = UdpSocket::bind(SocketAddress(IpAddress::loopback(f), 0), opts);
    EXPECT_TRUE(s.isOk()) << s.message();
    return std::move(*s);
}

bool waitFor(UdpSocket& s) {
    PollItem items[] = {{&s, false}};
    auto w = waitReadable(items, nullptr, kWait);
    // An error from the wait gives false, just as a timeout does.
    return w.isOk() && items[0].readable;
}

}  // namespace rtc::net::testutil
