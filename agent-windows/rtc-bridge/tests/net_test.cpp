/*
 * Checks address text, the interface filter, UDP sockets, the waker and name resolution, using
 * fixed tables and loopback traffic. The tables walk rows of input and expected result, where a
 * null expectation means refusal, and put the input into failure messages so that the failing row
 * can be told. Socket tests bind to port 0 so that runs do not collide on a port, and read the
 * port back where a second socket needs it. Data then goes through sendTo(), waitReadable() and
 * recvFrom(). ASSERT guards results that later lines dereference, because EXPECT would carry on
 * into an empty value.
 */
#include "rtc/net.h"

#include <gtest/gtest.h>

#include <thread>

using namespace rtc::net;

namespace {

// Shared by both text tables. The expected text is the canonical form, so it may differ from the
// input: FD00::2 comes back as fd00::2.
struct TextCase {
    const char* in;
    const char* out;  // nullptr: refused
};

TEST(IpAddressText, ParseAndFormatTable) {
    const TextCase cases[] = {
        {"192.0.2.1", "192.0.2.1"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"256.1.1.1", nullptr},
        {"1.2.3", nullptr},
        {"1.2.3.4.5", nullptr},
        {"01.2.3.4", nullptr},
        {"1.2.3.4 ", nullptr},
        {"", nullptr},
        {"::", "::"},
        {"::1", "::1"},
        {"FD00::2", "fd00::2"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of equal runs
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a lone zero is not compressed
        {"fe80::1:2", "fe80::1:2"},
        {"1::", "1::"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
        {"fe80::1%eth0", nullptr},  // zones never appear in candidates
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"1::2::3", nullptr},
        {":1::", nullptr},
        {"1:", nullptr},
        {"12345::", nullptr},
        {"g::1", nullptr},
        {"::1.2.3", nullptr},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
    };
    for (const auto& c : cases) {
        auto a = IpAddress::parse(c.in);
        if (c.out == nullptr) {
            EXPECT_FALSE(a.has_value()) << c.in;
        } else {
            ASSERT_TRUE(a.has_value()) << c.in;
            EXPECT_EQ(a->toString(), c.out) << c.in;
            // The canonical text parses back to the same address.
            auto again = IpAddress::parse(a->toString());
            // Guards against a formatter that prints something the parser refuses or reads as
            // another address, which comparing text alone would not show.
            ASSERT_TRUE(again.has_value()) << c.in;
            EXPECT_EQ(*again, *a) << c.in;
        }
    }
}

// Brackets are what separates an IPv6 address from its port: fd00::2:5349 is itself a valid
// address whose last group is 5349, so it is refused here. IPv4 must come without brackets. Port 0
// is valid, and 65536 is the first value that no longer fits 16 bits.
TEST(IpAddressText, SocketAddressTable) {
    const TextCase cases[] = {
        {"192.0.2.1:3478", "192.0.2.1:3478"},
        {"[fd00::2]:5349", "[fd00::2]:5349"},
        {"[::1]:0", "[::1]:0"},
        {"fd00::2:5349", nullptr},
        {"192.0.2.1:65536", nullptr},
        {"192.0.2.1:", nullptr},
        {"[fd00::2]", nullptr},
        {"[192.0.2.1]:1", nullptr},
        {"host:1", nullptr},
    };
    for (const auto& c : cases) {
        auto a = SocketAddress::parse(c.in);
        if (c.out == nullptr) {
            EXPECT_FALSE(a.has_value()) << c.in;
        } else {
            ASSERT_TRUE(a.has_value()) << c.in;
            EXPECT_EQ(a->toString(), c.out) << c.in;
        }
    }
}

// The rows sit on the edges of the prefixes. Link-local is fe80::/10, so it runs up to febf; fec0
// differs in the tenth bit and starts the site-local range, which ends at feff.
TEST(IpAddressText, Classification) {
    // Dereferences without a check, so pass only literals that parse.
    auto p = [](const char* t) { return *IpAddress::parse(t); };
    EXPECT_TRUE(p("fe80::1").isLinkLocal());
    EXPECT_TRUE(p("febf::1").isLinkLocal());
    EXPECT_FALSE(p("fec0::1").isLinkLocal());
    EXPECT_TRUE(p("fec0::1").isSiteLocalV6());
    EXPECT_TRUE(p("feff::1").isSiteLocalV6());
    EXPECT_TRUE(p("::1").isLoopback());
    EXPECT_TRUE(p("127.3.0.1").isLoopback());
    EXPECT_TRUE(p("::1.2.3.4").hasZeroPrefix96());
    EXPECT_FALSE(p("::ffff:1.2.3.4").hasZeroPrefix96());
    EXPECT_TRUE(p("224.0.0.251").isMulticast());
    EXPECT_TRUE(p("ff02::fb").isMulticast());
    EXPECT_TRUE(IpAddress::any(Family::V6).isUnspecified());
    EXPECT_EQ(IpAddress::any(Family::V4).toString(), "0.0.0.0");
    EXPECT_EQ(IpAddress::loopback(Family::V6).toString(), "::1");
    EXPECT_STREQ(networkName(Family::V4), "udp4");
    EXPECT_STREQ(networkName(Family::V6), "udp6");
}

// The gathering filter over interface records: which survive and which are flagged.
TEST(InterfaceFilter, RulesTable) {
    struct Row {
        const char* addr;
        bool up;
        bool loopback;
        bool kept;
        bool linkLocal;
    };
    const Row rows[] = {
        {"192.0.2.2", true, false, true, false},
        {"169.254.1.1", true, false, true, false},  // all IPv4 addresses count
        {"10.0.0.1", false, false, false, false},   // interface down
        {"127.0.0.1", true, true, false, false},    // loopback interface
        {"::1", true, true, false, false},
        {"fd00::2", true, false, true, false},
        {"2001:db8::5", true, false, true, false},
        {"fe80::1234", true, false, true, true},     // gathered, flagged never-signal
        {"fec0::1", true, false, false, false},      // site-local
        {"::192.0.2.9", true, false, false, false},  // first 96 bits zero
        {"::", true, false, false, false},
        {"::ffff:192.0.2.9", true, false, true, false},
        {"fd00::9", false, false, false, false},
    };
    std::vector<InterfaceRecord> records;
    // Starts at 1 because 0 means no particular interface. Each row gets its own name and index,
    // so a result paired with the wrong record shows up below.
    uint32_t index = 1;
    for (const auto& r : rows) {
        InterfaceRecord rec;
        rec.name = "if" + std::to_string(index);
        rec.index = index++;
        rec.up = r.up;
        rec.loopback = r.loopback;
        rec.address = *IpAddress::parse(r.addr);
        records.push_back(rec);
    }
    auto usable = usableAddresses(records);
    // Survivors must keep the order of the records. `i` walks the rows and `next` the results, and
    // a dropped row advances only `i`: after rows 2 to 4 are dropped, row 5 (fd00::2) is compared
    // with usable[2].
    size_t next = 0;
    for (size_t i = 0; i < std::size(rows); ++i) {
        if (!rows[i].kept) continue;
        ASSERT_LT(next, usable.size()) << rows[i].addr;
        const auto& u = usable[next++];
        // The text leaves the scope out: fe80::1234 carries scope 8 here and still prints without
        // a zone.
        EXPECT_EQ(u.address.toString(), rows[i].addr);
        EXPECT_EQ(u.interfaceIndex, records[i].index);
        EXPECT_EQ(u.interfaceName, records[i].name);
        EXPECT_EQ(u.linkLocal, rows[i].linkLocal) << rows[i].addr;
        // A link-local address must stay bindable: it carries its interface.
        EXPECT_EQ(u.address.scopeId(), rows[i].linkLocal ? records[i].index : 0u);
    }
    // Catches addresses that should have been dropped but trail the last kept row, which the loop
    // never looks at.
    EXPECT_EQ(next, usable.size());
}

// Runs the same filter on this machine's own interfaces. The usable list may be empty, so only
// what must be absent from it is checked.
TEST(InterfaceFilter, RealInterfacesFollowTheRules) {
    auto all = listInterfaces();
    ASSERT_TRUE(all.isOk()) << all.message();
    bool sawLoopback = false;
    // Wants one record where the interface flag and the address agree, so a flag set on the wrong
    // interface does not count.
    for (const auto& r : *all) sawLoopback |= r.loopback && r.address.isLoopback();
    EXPECT_TRUE(sawLoopback) << "lo should be listed";
    auto usable = localAddresses();
    ASSERT_TRUE(usable.isOk());
    for (const auto& u : *usable) {
        EXPECT_FALSE(u.address.isLoopback()) << u.address.toString();
        EXPECT_FALSE(u.address.hasZeroPrefix96());
    }
}

TEST(UdpSocket, LoopbackRoundTripBothFamilies) {
    for (Family f : {Family::V4, Family::V6}) {
        auto a = UdpSocket::bind(SocketAddress(IpAddress::loopback(f), 0));
        // The skip leaves the whole test, not just this round. IPv4 comes first in the list, so it
        // has been checked by then.
        if (f == Family::V6 && !a) GTEST_SKIP() << "no IPv6 loopback: " << a.message();
        ASSERT_TRUE(a.isOk()) << a.message();
        auto b = UdpSocket::bind(SocketAddress(IpAddress::loopback(f), 0));
        ASSERT_TRUE(b.isOk()) << b.message();
        auto aAddr = a->localAddress();
        auto bAddr = b->localAddress();
        ASSERT_TRUE(aAddr && bAddr);
        EXPECT_NE(aAddr->port(), 0);
        EXPECT_EQ(aAddr->ip(), IpAddress::loopback(f));

        uint8_t buf[64];
        // Nothing waiting: non-blocking read answers "none".
        auto none = b->recvFrom(buf);
        // An empty queue is a success without a value, not an error; callers tell the two apart
        // this way.
        ASSERT_TRUE(none.isOk());
        EXPECT_FALSE(none->has_value());

        const uint8_t msg[] = {1, 2, 3, 4, 5};
        ASSERT_TRUE(a->sendTo(msg, *bAddr).isOk());
        // The sender is in the set too, to show that readiness is reported per item and not for
        // the set as a whole.
        PollItem items[] = {{&*a, false}, {&*b, false}};
        auto w = waitReadable(items, nullptr, std::chrono::milliseconds(5000));
        ASSERT_TRUE(w.isOk());
        EXPECT_FALSE(items[0].readable);
        EXPECT_TRUE(items[1].readable);
        auto got = b->recvFrom(buf);
        ASSERT_TRUE(got.isOk() && got->has_value());
        EXPECT_EQ((*got)->size, 5u);
        EXPECT_EQ((*got)->from, *aAddr);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), std::vector<uint8_t>(msg, msg + 5));
    }
}

// After the move the source must count as closed, or two objects would own one handle and close it
// twice. Reading a closed socket is an error, unlike reading an open one with nothing queued.
TEST(UdpSocket, MoveTransfersOwnership) {
    auto a = UdpSocket::bind(SocketAddress(IpAddress::loopback(Family::V4), 0));
    ASSERT_TRUE(a.isOk());
    UdpSocket moved = std::move(*a);
    EXPECT_TRUE(moved.isOpen());
    EXPECT_FALSE(a->isOpen());
    moved.close();
    EXPECT_FALSE(moved.isOpen());
    uint8_t buf[4];
    EXPECT_FALSE(moved.recvFrom(buf).isOk());
}

TEST(UdpSocket, ReuseAddressLetsTwoSocketsShareAPort) {
    SocketOptions reuse;
    reuse.reuseAddress = true;
    auto a = UdpSocket::bind(SocketAddress(IpAddress::any(Family::V4), 0), reuse);
    ASSERT_TRUE(a.isOk()) << a.message();
    // Port 0 made the system choose, so the others must ask for this number; with 0 again they
    // would get ports of their own and prove nothing.
    uint16_t port = a->localAddress()->port();
    auto b = UdpSocket::bind(SocketAddress(IpAddress::any(Family::V4), port), reuse);
    EXPECT_TRUE(b.isOk()) << b.message();
    // Sharing needs the option on every socket: this one does not ask for it and is refused,
    // although both holders of the port did.
    auto c = UdpSocket::bind(SocketAddress(IpAddress::any(Family::V4), port));
    EXPECT_FALSE(c.isOk());
}

// Asked buffer sizes are applied to the right option and read back: Windows grants them
// as asked, Linux doubles them (all sizes here are under its default cap). Different
// sizes per direction show the two options are not crossed.
TEST(UdpSocket, BufferSizesAreAppliedAndReadBack) {
    struct Case {
        int receive, send;
    };
    // The accepted ranges cannot overlap: 40000 allows 40000 to 80000, and 120000 allows 120000 to
    // 240000. Crossed options therefore fail in either case, doubled or not.
    const Case cases[] = {{40000, 120000}, {120000, 40000}};
    for (Family f : {Family::V4, Family::V6}) {
        for (const Case& c : cases) {
            SocketOptions opts;
            opts.receiveBuffer = c.receive;
            opts.sendBuffer = c.send;
            auto s = UdpSocket::bind(SocketAddress(IpAddress::loopback(f), 0), opts);
            if (f == Family::V6 && !s) GTEST_SKIP() << "no IPv6 loopback: " << s.message();
            ASSERT_TRUE(s.isOk()) << s.message();
            auto got = s->bufferSizes();
            ASSERT_TRUE(got.isOk()) << got.message();
            EXPECT_GE(got->receive, c.receive);
            EXPECT_LE(got->receive, 2 * c.receive);
            EXPECT_GE(got->send, c.send);
            EXPECT_LE(got->send, 2 * c.send);
        }
    }
    // Without a request the system's defaults stand, and are reported.
    auto plain = UdpSocket::bind(SocketAddress(IpAddress::loopback(Family::V4), 0));
    ASSERT_TRUE(plain.isOk());
    auto got = plain->bufferSizes();
    ASSERT_TRUE(got.isOk()) << got.message();
    EXPECT_GT(got->receive, 0);
    EXPECT_GT(got->send, 0);
}

TEST(Waker, WakesAWaitFromAnotherThreadAndDrains) {
    Waker waker;
    ASSERT_TRUE(waker.isOpen());
    auto s = UdpSocket::bind(SocketAddress(IpAddress::loopback(Family::V4), 0));
    ASSERT_TRUE(s.isOk());
    PollItem items[] = {{&*s, false}};
    // The wake may come before or after the wait begins, and either must end it. Declared after
    // the waker, the thread is joined before the waker is destroyed, even if an ASSERT returns
    // early.
    std::jthread t([&] { waker.wake(); });
    // Relies on -1 meaning no time limit; a short limit could run out before the thread is
    // scheduled.
    auto w = waitReadable(items, &waker, std::chrono::milliseconds(-1));
    ASSERT_TRUE(w.isOk());
    EXPECT_TRUE(*w);
    EXPECT_FALSE(items[0].readable);
    t.join();
    // Many wakes collapse; after draining, a wait times out.
    for (int i = 0; i < 10000; ++i) waker.wake();
    // The wakes are already pending, so a zero timeout must still report them. The wait itself
    // drains the waker, which is why the same call right after finds nothing.
    w = waitReadable(items, &waker, std::chrono::milliseconds(0));
    EXPECT_TRUE(*w);
    w = waitReadable(items, &waker, std::chrono::milliseconds(0));
    EXPECT_FALSE(*w);
}

// Names answered without the system resolver, so no test (and no build for this machine)
// ever sends a DNS query.
TEST(Resolve, SpecialNamesTable) {
    struct Row {
        const char* host;
        Family family;
        const char* first;  // nullptr: fails
    };
    const Row rows[] = {
        {"localhost", Family::V4, "127.0.0.1"},
        {"localhost", Family::V6, "::1"},
        {"LocalHost.", Family::V6, "::1"},
        {"stun.localhost", Family::V4, "127.0.0.1"},
        {"192.0.2.7", Family::V4, "192.0.2.7"},
        {"192.0.2.7", Family::V6, nullptr},
        {"[fd00::7]", Family::V6, "fd00::7"},
        {"fd00::7", Family::V4, nullptr},
        {"stun.invalid", Family::V4, nullptr},
        {"INVALID", Family::V6, nullptr},
        {"", Family::V4, nullptr},
    };
    for (const auto& r : rows) {
        auto got = resolveHost(r.host, r.family);
        if (r.first == nullptr) {
            ASSERT_FALSE(got.isOk()) << r.host;
            // The error must name the host, so that a log line is enough to tell which look-up
            // failed.
            EXPECT_NE(got.message().find(r.host), std::string::npos);
        } else {
            ASSERT_TRUE(got.isOk()) << r.host << ": " << got.message();
            EXPECT_EQ(got->front().toString(), r.first) << r.host;
            EXPECT_EQ(got->size(), 1u);
        }
    }
}

// The system resolver itself, through the hosts file only: a numeric address of the
// other family fails locally, and "localhost" is listed in /etc/hosts for IPv4.
TEST(Resolve, SystemResolverReadsHostsFile) {
    auto v4 = systemResolve("localhost", Family::V4);
    ASSERT_TRUE(v4.isOk()) << v4.message();
    // There may be several answers, and the family asked for must hold for each of them.
    for (const auto& a : *v4) EXPECT_TRUE(a.isV4());
    EXPECT_EQ(v4->front().toString(), "127.0.0.1");
    EXPECT_FALSE(systemResolve("127.0.0.1", Family::V6).isOk());
}

}  // namespace
