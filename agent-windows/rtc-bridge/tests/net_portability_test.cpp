// Socket behaviours where Winsock and POSIX differ by default and net.h promises one
// behaviour: oversized datagrams, ICMP errors of earlier sends, closed sockets in a wait,
// a wait on nothing, piled-up wakes, interface indexes. The same tests run on Linux and,
// cross-built, on Windows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "rtc/net.h"
#include "tests/support/udp_loopback.h"

namespace rtc::net {
namespace {

using std::chrono::milliseconds;

using namespace testutil;  // loopbackSocket(), waitFor(), kWait

TEST(NetPortability, OversizedDatagramIsTruncatedAndTheNextOneIsWhole) {
    UdpSocket a = loopbackSocket();
    UdpSocket b = loopbackSocket();
    const SocketAddress to = *b.localAddress();
    std::vector<uint8_t> big(1500);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    const std::vector<uint8_t> small = {9, 8, 7};
    ASSERT_TRUE(a.sendTo(big, to).isOk());
    ASSERT_TRUE(a.sendTo(small, to).isOk());

    uint8_t buf[100];
    ASSERT_TRUE(waitFor(b));
    auto first = b.recvFrom(buf);
    ASSERT_TRUE(first.isOk()) << first.message();  // Winsock fails it with WSAEMSGSIZE
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ((*first)->size, sizeof buf);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + sizeof buf),
              std::vector<uint8_t>(big.begin(), big.begin() + sizeof buf));
    EXPECT_EQ((*first)->from, *a.localAddress());

    // The rest of the big datagram is gone; the next read is the next datagram.
    ASSERT_TRUE(waitFor(b));
    auto second = b.recvFrom(buf);
    ASSERT_TRUE(second.isOk() && second->has_value());
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + (*second)->size), small);
}

TEST(NetPortability, UnreachablePeerDoesNotFailLaterReads) {
    UdpSocket a = loopbackSocket();
    SocketAddress gone;
    {
        UdpSocket c = loopbackSocket();
        gone = *c.localAddress();
    }  // closed: datagrams to its port draw an ICMP port unreachable
    const std::vector<uint8_t> probe = {1};
    for (int i = 0; i < 3; ++i) (void)a.sendTo(probe, gone);

    UdpSocket b = loopbackSocket();
    const std::vector<uint8_t> hello = {'h', 'i'};
    ASSERT_TRUE(b.sendTo(hello, *a.localAddress()).isOk());
    uint8_t buf[16];
    // Skip nothing: every read until the peer's datagram arrives must succeed.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(waitFor(a));
        auto got = a.recvFrom(buf);
        ASSERT_TRUE(got.isOk()) << got.message();
        if (got->has_value()) {
            EXPECT_EQ((*got)->from, *b.localAddress());
            EXPECT_EQ(std::vector<uint8_t>(buf, buf + (*got)->size), hello);
            return;
        }
    }
    FAIL() << "the datagram never arrived";
}

TEST(NetPortability, ClosedSocketInAWaitIsIgnored) {
    UdpSocket closed = loopbackSocket();
    closed.close();
    UdpSocket a = loopbackSocket();
    UdpSocket b = loopbackSocket();
    const std::vector<uint8_t> msg = {5};
    ASSERT_TRUE(a.sendTo(msg, *b.localAddress()).isOk());
    PollItem items[] = {{&closed, true}, {&b, false}, {nullptr, true}};
    auto w = waitReadable(items, nullptr, kWait);
    ASSERT_TRUE(w.isOk()) << w.message();
    EXPECT_FALSE(*w);
    EXPECT_FALSE(items[0].readable);
    EXPECT_TRUE(items[1].readable);
    EXPECT_FALSE(items[2].readable);
}

TEST(NetPortability, WaitOnNothingTimesOut) {
    std::vector<PollItem> none;
    auto w = waitReadable(none, nullptr, milliseconds(1));
    ASSERT_TRUE(w.isOk()) << w.message();  // WSAPoll refuses an empty set
    EXPECT_FALSE(*w);
    Waker waker;
    ASSERT_TRUE(waker.isOpen());
    w = waitReadable(none, &waker, milliseconds(1));
    ASSERT_TRUE(w.isOk()) << w.message();
    EXPECT_FALSE(*w);
}

TEST(NetPortability, PiledUpWakesAreOneWakeAndDrainEmptiesThem) {
    Waker waker;
    ASSERT_TRUE(waker.isOpen());
    std::vector<PollItem> none;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 3000; ++i) waker.wake();
        auto w = waitReadable(none, &waker, kWait);
        ASSERT_TRUE(w.isOk()) << w.message();
        EXPECT_TRUE(*w) << "round " << round;
        w = waitReadable(none, &waker, milliseconds(0));
        ASSERT_TRUE(w.isOk());
        EXPECT_FALSE(*w) << "round " << round;
    }
}

// Gathering binds link-local IPv6 addresses with their interface index as scope, and
// joins multicast groups by index: an index of 0 would mean "any interface".
TEST(NetPortability, UsableAddressesCarryTheirInterfaceIndex) {
    auto list = localAddresses();
    ASSERT_TRUE(list.isOk()) << list.message();
    for (const auto& a : *list) {
        EXPECT_NE(a.interfaceIndex, 0u) << a.interfaceName << " " << a.address.toString();
        if (a.linkLocal && a.address.isV6()) {
            EXPECT_EQ(a.address.scopeId(), a.interfaceIndex) << a.address.toString();
            auto s = UdpSocket::bind(SocketAddress(a.address, 0));
            EXPECT_TRUE(s.isOk()) << a.address.toString() << ": " << s.message();
        }
    }
}

}  // namespace
}  // namespace rtc::net
