// Candidate gathering on a fake clock and fake lookups (sockets are real, on loopback
// and the wildcard address; nothing is sent: transmits are only collected).
#include "rtc/gatherer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <thread>

using namespace rtc;
using namespace std::chrono_literals;
using net::Family;
using net::IpAddress;
using net::SocketAddress;

namespace {

const GatherTime t0 = GatherTime{} + 1000s;

IpAddress ip(const char* t) {
    return *IpAddress::parse(t);
}

// A harness: fake interfaces, a table of lookup answers, lookups run when the test says.
struct Harness {
    std::vector<net::LocalAddress> interfaces;
    std::map<std::pair<std::string, Family>, IpAddress> dns;  // missing: lookup fails
    std::vector<std::function<void()>> lookups;               // started, not yet run
    int wakes = 0;
    uint8_t nextTid = 1;
    std::optional<uint16_t> fixedPort;  // bind every socket to this port (shared)

    GathererEnv env() {
        GathererEnv e;
        e.localAddresses = [this] { return Result<std::vector<net::LocalAddress>>(interfaces); };
        e.bindSocket = [this](const SocketAddress& a) {
            if (!fixedPort) return net::UdpSocket::bind(a);
            net::SocketOptions reuse;
            reuse.reuseAddress = true;
            return net::UdpSocket::bind(SocketAddress(a.ip(), *fixedPort), reuse);
        };
        auto table = dns;
        e.resolve = [table](const std::string& h, Family f) -> Result<std::vector<IpAddress>> {
            auto it = table.find({h, f});
            if (it == table.end()) return Error{"no such host"};
            return std::vector<IpAddress>{it->second};
        };
        e.runDetached = [this](std::function<void()> task) { lookups.push_back(std::move(task)); };
        e.newTransactionId = [this] {
            stun::TransactionId t{};
            t.fill(nextTid++);
            return t;
        };
        return e;
    }

    void runLookups() {
        auto todo = std::move(lookups);
        lookups.clear();
        for (auto& t : todo) t();
    }

    void addInterface(const char* addr, bool linkLocal = false) {
        net::LocalAddress la;
        la.interfaceName = "lo";
        la.interfaceIndex = 1;
        la.address = ip(addr);
        la.linkLocal = linkLocal;
        interfaces.push_back(la);
    }
};

std::vector<GatherEvent> drainEvents(Gatherer& g) {
    std::vector<GatherEvent> out;
    while (auto e = g.pollEvent()) out.push_back(std::move(*e));
    return out;
}

std::vector<GatherTransmit> drainTransmits(Gatherer& g) {
    std::vector<GatherTransmit> out;
    while (auto t = g.pollTransmit()) out.push_back(std::move(*t));
    return out;
}

std::vector<uint8_t> successResponse(const stun::TransactionId& tid, const SocketAddress& mapped) {
    stun::Message m;
    m.cls = stun::MessageClass::SuccessResponse;
    m.transactionId = tid;
    stun::Address a;
    a.ipv6 = mapped.ip().isV6();
    std::copy(mapped.ip().bytes().begin(), mapped.ip().bytes().end(), a.ip.begin());
    a.port = mapped.port();
    m.mappedAddress = a;
    return stun::serialize(m, std::nullopt);
}

stun::TransactionId tidOf(const GatherTransmit& t) {
    auto m = stun::parse(t.bytes);
    EXPECT_TRUE(m.isOk());
    EXPECT_EQ(m->cls, stun::MessageClass::Request);
    EXPECT_EQ(m->method, stun::kMethodBinding);
    return m->transactionId;
}

TEST(StunUrl, ParseTable) {
    struct Row {
        const char* url;
        const char* host;  // nullptr: not ours / malformed
        uint16_t port;
    };
    const Row rows[] = {
        {"stun:localhost:3478", "localhost", 3478},
        {"stun:stun.example.org", "stun.example.org", 3478},
        {"STUN:h:5349", "h", 5349},
        {"stun:[fd00::1]:5349", "fd00::1", 5349},
        {"stun:[fd00::1]", "fd00::1", 3478},
        {"stun:192.0.2.1:19302?transport=udp", "192.0.2.1", 19302},
        {"stun:fd00::1:5349", nullptr, 0},
        {"turn:h:3478", nullptr, 0},
        {"stuns:h:5349", nullptr, 0},
        {"stun:", nullptr, 0},
        {"stun::3478", nullptr, 0},
        {"stun:h:", nullptr, 0},
        {"stun:h:0", nullptr, 0},
        {"stun:h:65536", nullptr, 0},
        {"stun:h:34x", nullptr, 0},
        {"stun:[]:1", nullptr, 0},
    };
    for (const auto& r : rows) {
        auto s = parseStunUrl(r.url);
        if (r.host == nullptr) {
            EXPECT_FALSE(s.has_value()) << r.url;
        } else {
            ASSERT_TRUE(s.has_value()) << r.url;
            EXPECT_EQ(s->host, r.host) << r.url;
            EXPECT_EQ(s->port, r.port) << r.url;
        }
    }
}

// Host candidates come at once, one socket each, in interface order; a link-local one
// is used but flagged never to be signalled.
TEST(Gatherer, HostCandidatesThenCompletionWithoutStun) {
    Harness h;
    h.addInterface("127.0.0.1");
    h.addInterface("::1", /*linkLocal=*/true);  // stands in for fe80::/10, which needs a scope
    h.addInterface("192.0.2.254");              // not ours: cannot bind, skipped
    Gatherer g(
        {}, [] {}, h.env());
    g.start(t0);
    auto ev = drainEvents(g);
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_FALSE(ev.back().candidate.has_value());
    const bool expectSignal[] = {true, false};
    const char* expectIp[] = {"127.0.0.1", "::1"};
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(ev[i].candidate.has_value());
        const auto& c = *ev[i].candidate;
        EXPECT_EQ(c.type, CandidateType::Host);
        EXPECT_EQ(c.address.ip(), ip(expectIp[i]));
        EXPECT_NE(c.address.port(), 0);
        EXPECT_FALSE(c.related.has_value());
        EXPECT_EQ(c.signal, expectSignal[i]);
        ASSERT_LT(c.base, g.baseCount());
        EXPECT_TRUE(g.base(c.base).host);
        EXPECT_EQ(g.base(c.base).local, c.address);
        EXPECT_TRUE(g.base(c.base).socket.isOpen());
    }
    EXPECT_EQ(g.baseCount(), 2);
    EXPECT_TRUE(g.isComplete());
    EXPECT_FALSE(g.pollTimeout().has_value());
    EXPECT_FALSE(g.pollTransmit().has_value());
}

// The real sockets of a connection (host and server-reflexive alike) ask for larger
// kernel buffers than the system's defaults: a burst of SACKs from a phone must not
// overflow them while the owner thread is sending a frame.
TEST(Gatherer, ConnectionSocketsGetLargerBuffers) {
    Harness h;
    h.addInterface("127.0.0.1");
    h.dns[{"stun.test", Family::V4}] = ip("127.0.0.1");
    GathererEnv env = h.env();
    env.bindSocket = nullptr;  // the real one
    Gatherer g(
        {"stun:stun.test:3478"}, [] {}, env);
    g.start(t0);
    h.runLookups();
    g.handleTimeout(t0);
    ASSERT_EQ(g.baseCount(), 2);  // the host socket and the IPv4 STUN socket
    EXPECT_TRUE(g.base(0).host);
    EXPECT_FALSE(g.base(1).host);

    auto plain = net::UdpSocket::bind(SocketAddress(ip("127.0.0.1"), 0));
    ASSERT_TRUE(plain.isOk());
    auto defaults = plain->bufferSizes();
    ASSERT_TRUE(defaults.isOk()) << defaults.message();
    for (int i = 0; i < g.baseCount(); ++i) {
        auto got = g.base(i).socket.bufferSizes();
        ASSERT_TRUE(got.isOk()) << got.message();
        EXPECT_GT(got->receive, defaults->receive) << "base " << i;
        EXPECT_GT(got->send, defaults->send) << "base " << i;
        EXPECT_LE(got->receive, 2 * kConnectionReceiveBuffer) << "base " << i;
        EXPECT_LE(got->send, 2 * kConnectionSendBuffer) << "base " << i;
    }
}

// The Binding request schedule: sent at 0, 0.5, 1.5 and 3.5 s after the first send, the
// same transaction each time; given up at 5 s; completion only then.
TEST(Gatherer, RetransmissionScheduleAndGiveUp) {
    Harness h;
    h.addInterface("127.0.0.1");
    h.dns[{"stun.test", Family::V4}] = ip("192.0.2.100");
    int wakes = 0;
    Gatherer g(
        {"stun:stun.test:3478"}, [&] { ++wakes; }, h.env());
    g.start(t0);
    auto ev = drainEvents(g);
    ASSERT_EQ(ev.size(), 1u);  // the host candidate; lookups still pending
    EXPECT_FALSE(g.pollTimeout().has_value());
    ASSERT_EQ(h.lookups.size(), 2u);  // IPv4 and IPv6 of the one URL

    const GatherTime resolvedAt = t0 + 40ms;
    h.runLookups();
    EXPECT_EQ(wakes, 2);
    g.handleTimeout(resolvedAt);

    std::vector<std::chrono::milliseconds> sendOffsets;
    std::optional<stun::TransactionId> tid;
    int base = -1;
    GatherTime now = resolvedAt;
    for (int guard = 0; guard < 20; ++guard) {
        for (auto& t : drainTransmits(g)) {
            sendOffsets.push_back(
                std::chrono::duration_cast<std::chrono::milliseconds>(now - resolvedAt));
            EXPECT_EQ(t.to, SocketAddress(ip("192.0.2.100"), 3478));
            auto id = tidOf(t);
            if (!tid) tid = id;
            EXPECT_EQ(id, *tid);
            if (base < 0) base = t.base;
            EXPECT_EQ(t.base, base);
        }
        ev = drainEvents(g);
        if (!ev.empty()) {
            ASSERT_EQ(ev.size(), 1u);
            EXPECT_FALSE(ev[0].candidate.has_value());
            break;
        }
        auto next = g.pollTimeout();
        ASSERT_TRUE(next.has_value());
        ASSERT_GT(*next, now);
        now = *next;
        g.handleTimeout(now);
    }
    EXPECT_EQ(sendOffsets, (std::vector<std::chrono::milliseconds>{0ms, 500ms, 1500ms, 3500ms}));
    EXPECT_EQ(now - resolvedAt, 5000ms);
    EXPECT_TRUE(g.isComplete());
    EXPECT_FALSE(g.pollTimeout().has_value());
    // The STUN socket is a wildcard base, kept for the ICE checks.
    ASSERT_GE(base, 0);
    EXPECT_FALSE(g.base(base).host);
    EXPECT_TRUE(g.base(base).local.ip().isUnspecified());
    EXPECT_TRUE(g.base(base).socket.isOpen());
}

// A late timer sends once, not a burst, and keeps the schedule.
TEST(Gatherer, LateTimerDoesNotBurst) {
    Harness h;
    h.dns[{"s", Family::V4}] = ip("192.0.2.1");
    Gatherer g(
        {"stun:s:3478"}, [] {}, h.env());
    g.start(t0);
    h.runLookups();
    g.handleTimeout(t0);
    EXPECT_EQ(drainTransmits(g).size(), 1u);
    g.handleTimeout(t0 + 1600ms);  // both the 0.5 s and 1.5 s sends are due
    EXPECT_EQ(drainTransmits(g).size(), 1u);
    EXPECT_EQ(g.pollTimeout(), t0 + 3500ms);
    g.handleTimeout(t0 + 4999ms);
    EXPECT_EQ(drainTransmits(g).size(), 1u);
    EXPECT_EQ(g.pollTimeout(), t0 + 5000ms);
    EXPECT_FALSE(g.isComplete());
    g.handleTimeout(t0 + 5000ms);
    EXPECT_TRUE(g.isComplete());
}

// Every URL and family in parallel; answers make server-reflexive candidates related to
// the wildcard address and the STUN socket's port; completion comes last.
TEST(Gatherer, ServerReflexiveFromEachAnswerCompletionLast) {
    Harness h;
    h.addInterface("127.0.0.1");
    h.dns[{"stun.test", Family::V4}] = ip("192.0.2.100");
    h.dns[{"stun.test", Family::V6}] = ip("2001:db8::100");
    Gatherer g(
        {"stun:stun.test:3478", "stun:stun.test:5349"}, [] {}, h.env());
    g.start(t0);
    drainEvents(g);
    h.runLookups();
    g.handleTimeout(t0 + 5ms);
    auto sent = drainTransmits(g);
    ASSERT_EQ(sent.size(), 4u);
    std::set<int> bases;
    for (auto& t : sent) bases.insert(t.base);
    EXPECT_EQ(bases.size(), 4u) << "a fresh socket per URL and family";

    // Answer all but the last; the last one is given up at 5 s.
    std::vector<SocketAddress> mapped;
    for (size_t i = 0; i + 1 < sent.size(); ++i) {
        auto& t = sent[i];
        SocketAddress m(t.to.ip().isV4() ? ip("203.0.113.7") : ip("2001:db8::7"),
                        uint16_t(40000 + i));
        mapped.push_back(m);
        auto resp = successResponse(tidOf(t), m);
        EXPECT_TRUE(g.handleDatagram(t0 + 20ms, t.base, t.to, resp));
        // The same answer again (to a retransmission) is no longer ours.
        EXPECT_FALSE(g.handleDatagram(t0 + 21ms, t.base, t.to, resp));
        auto ev = drainEvents(g);
        ASSERT_EQ(ev.size(), 1u);
        ASSERT_TRUE(ev[0].candidate.has_value());
        const auto& c = *ev[0].candidate;
        EXPECT_EQ(c.type, CandidateType::ServerReflexive);
        EXPECT_EQ(c.address, m);
        EXPECT_EQ(c.base, t.base);
        EXPECT_TRUE(c.signal);
        ASSERT_TRUE(c.related.has_value());
        EXPECT_TRUE(c.related->ip().isUnspecified());
        EXPECT_EQ(c.related->family(), t.to.family());
        EXPECT_EQ(c.related->port(), g.base(t.base).local.port());
    }
    EXPECT_FALSE(g.isComplete());
    g.handleTimeout(t0 + 5ms + 5000ms);
    auto ev = drainEvents(g);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_FALSE(ev[0].candidate.has_value());
}

// Datagrams that are not the answer to our request are left for the ICE agent.
TEST(Gatherer, ForeignDatagramsAreNotConsumed) {
    Harness h;
    h.dns[{"s", Family::V4}] = ip("192.0.2.1");
    Gatherer g(
        {"stun:s:3478"}, [] {}, h.env());
    g.start(t0);
    h.runLookups();
    g.handleTimeout(t0);
    auto t = drainTransmits(g).at(0);
    auto tid = tidOf(t);
    SocketAddress m(ip("203.0.113.9"), 1234);
    auto good = successResponse(tid, m);
    stun::TransactionId other = tid;
    other[0] ^= 0xff;
    struct Case {
        const char* what;
        int base;
        SocketAddress from;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> truncated(good.begin(), good.begin() + 19);
    std::vector<uint8_t> badLength = good;
    badLength[3] ^= 4;
    std::vector<uint8_t> dtls = good;
    dtls[0] = 22;
    const Case cases[] = {
        {"other transaction", t.base, t.to, successResponse(other, m)},
        {"other source port", t.base, SocketAddress(t.to.ip(), 3479), good},
        {"other source address", t.base, SocketAddress(ip("192.0.2.2"), 3478), good},
        {"other base", t.base + 1, t.to, good},
        {"truncated", t.base, t.to, truncated},
        {"bad length", t.base, t.to, badLength},
        {"not STUN", t.base, t.to, dtls},
        {"empty", t.base, t.to, {}},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(g.handleDatagram(t0 + 1ms, c.base, c.from, c.bytes)) << c.what;
        EXPECT_FALSE(g.pollEvent().has_value()) << c.what;
    }
    // An error response ends the attempt without a candidate.
    stun::Message err;
    err.cls = stun::MessageClass::ErrorResponse;
    err.transactionId = tid;
    err.errorCode = stun::ErrorCode{400, "Bad Request"};
    EXPECT_TRUE(g.handleDatagram(t0 + 2ms, t.base, t.to, stun::serialize(err, std::nullopt)));
    g.handleTimeout(t0 + 2ms);
    auto ev = drainEvents(g);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_FALSE(ev[0].candidate.has_value());
}

// A STUN host that does not resolve costs only the server-reflexive candidates.
TEST(Gatherer, UnresolvableHostGivesHostCandidatesAndCompletion) {
    Harness h;
    h.addInterface("127.0.0.1");
    Gatherer g(
        {"stun:nowhere.invalid:3478", "stun:nowhere.invalid:5349"}, [] {}, h.env());
    g.start(t0);
    ASSERT_EQ(h.lookups.size(), 4u);
    h.runLookups();
    g.handleTimeout(t0 + 1ms);
    auto ev = drainEvents(g);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].candidate->type, CandidateType::Host);
    EXPECT_FALSE(ev[1].candidate.has_value());
    EXPECT_FALSE(g.pollTransmit().has_value());
    EXPECT_EQ(g.baseCount(), 1);
}

// Same type, network, address, port and related address: reported once.
TEST(Gatherer, DuplicatesDropped) {
    Harness h;
    // Two interfaces listing the same address, and every socket on one shared port, so
    // the host candidates and the server-reflexive ones come out identical.
    auto probe = net::UdpSocket::bind(SocketAddress(ip("0.0.0.0"), 0));
    ASSERT_TRUE(probe.isOk());
    h.fixedPort = probe->localAddress()->port();
    probe->close();
    h.addInterface("127.0.0.1");
    h.addInterface("127.0.0.1");
    h.dns[{"s", Family::V4}] = ip("192.0.2.1");
    Gatherer g(
        {"stun:s:3478", "stun:s:5349"}, [] {}, h.env());
    g.start(t0);
    auto ev = drainEvents(g);
    ASSERT_EQ(ev.size(), 1u);
    h.runLookups();
    g.handleTimeout(t0);
    auto sent = drainTransmits(g);
    ASSERT_EQ(sent.size(), 2u);
    SocketAddress m(ip("203.0.113.1"), 5000);
    for (auto& t : sent)
        EXPECT_TRUE(g.handleDatagram(t0, t.base, t.to, successResponse(tidOf(t), m)));
    ev = drainEvents(g);
    ASSERT_EQ(ev.size(), 2u);  // one srflx, then completion
    EXPECT_EQ(ev[0].candidate->type, CandidateType::ServerReflexive);
    EXPECT_FALSE(ev[1].candidate.has_value());

    // A different related port makes a different candidate.
    Harness h2;
    h2.dns[{"s", Family::V4}] = ip("192.0.2.1");
    Gatherer g2(
        {"stun:s:3478", "stun:s:5349"}, [] {}, h2.env());
    g2.start(t0);
    h2.runLookups();
    g2.handleTimeout(t0);
    for (auto& t : drainTransmits(g2))
        EXPECT_TRUE(g2.handleDatagram(t0, t.base, t.to, successResponse(tidOf(t), m)));
    ev = drainEvents(g2);
    EXPECT_EQ(ev.size(), 3u);
}

// stop() never waits for a lookup; a lookup that ends later is discarded and wakes
// nobody, even after the gatherer is gone.
TEST(Gatherer, StopAbandonsLookupInProgress) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    std::vector<std::jthread> helpers;
    std::atomic<int> wakes{0};
    {
        GathererEnv env;
        env.localAddresses = [] {
            return Result<std::vector<net::LocalAddress>>(std::vector<net::LocalAddress>{});
        };
        auto enteredPtr = std::make_shared<std::promise<void>>(std::move(entered));
        auto enteredFuture = enteredPtr->get_future();
        env.resolve = [released, enteredPtr](const std::string&,
                                             Family f) -> Result<std::vector<IpAddress>> {
            if (f == Family::V4) enteredPtr->set_value();
            released.wait();  // a resolver that hangs
            return std::vector<IpAddress>{IpAddress::loopback(f)};
        };
        env.runDetached = [&](std::function<void()> task) {
            helpers.emplace_back(std::move(task));
        };
        auto g = std::make_unique<Gatherer>(
            std::vector<std::string>{"stun:slow:3478"}, [&] { ++wakes; }, env);
        g->start(t0);
        enteredFuture.wait();  // the lookup is in progress
        g->stop();             // returns while the lookup still hangs
        EXPECT_FALSE(g->isComplete());
        g.reset();
    }
    release.set_value();
    for (auto& t : helpers) t.join();
    EXPECT_EQ(wakes.load(), 0);
}

// The default environment: real threads, a real wake across threads.
TEST(Gatherer, RealLookupThreadWakesOwner) {
    GathererEnv env = GathererEnv::real();
    env.localAddresses = [] {
        return Result<std::vector<net::LocalAddress>>(std::vector<net::LocalAddress>{});
    };
    net::Waker waker;
    Gatherer g(
        {"stun:localhost:3478"}, [&] { waker.wake(); }, env);
    g.start(GatherClock::now());
    int sends = 0;
    for (int i = 0; i < 100 && sends < 2; ++i) {
        auto w = net::waitReadable({}, &waker, std::chrono::milliseconds(10000));
        ASSERT_TRUE(w.isOk());
        ASSERT_TRUE(*w) << "no wake from the lookup thread";
        g.handleTimeout(GatherClock::now());
        while (auto t = g.pollTransmit()) {
            EXPECT_TRUE(t->to.ip().isLoopback());
            EXPECT_EQ(t->to.port(), 3478);
            ++sends;
        }
    }
    EXPECT_EQ(sends, 2);  // 127.0.0.1 and ::1
    g.stop();
}

// Live gathering against the test STUN server (tests/peers/stun_server.py). Run by
// tests/e2e/test_gathering.py, which starts the server and sets LOXEN_STUN_URLS (comma
// separated) and LOXEN_STUN_EXPECT_SRFLX (how many server-reflexive candidates).
TEST(GathererLive, AgainstLocalStunServer) {
    const char* urlsEnv = std::getenv("LOXEN_STUN_URLS");
    const char* expectEnv = std::getenv("LOXEN_STUN_EXPECT_SRFLX");
    if (urlsEnv == nullptr || expectEnv == nullptr)
        GTEST_SKIP() << "needs the STUN server that tests/e2e/test_gathering.py starts";
    std::vector<std::string> urls;
    std::string all = urlsEnv;
    for (size_t start = 0; start <= all.size();) {
        size_t comma = all.find(',', start);
        if (comma == all.npos) comma = all.size();
        if (comma > start) urls.push_back(all.substr(start, comma - start));
        start = comma + 1;
    }
    // Beyond the 5 s give-up plus lookups; a loaded machine still fits.
    auto run = runGathering(urls, 20s);
    ASSERT_TRUE(run.isOk()) << run.message();
    ASSERT_TRUE(run->complete);
    ASSERT_FALSE(run->events.empty());
    EXPECT_FALSE(run->events.back().candidate.has_value()) << "completion comes last";

    auto usable = net::localAddresses();
    ASSERT_TRUE(usable.isOk());
    size_t hosts = 0, srflx = 0;
    for (size_t i = 0; i + 1 < run->events.size(); ++i) {
        ASSERT_TRUE(run->events[i].candidate.has_value()) << "one completion only";
        const auto& c = *run->events[i].candidate;
        std::printf("candidate %s %s related %s signal %d\n", candidateTypeName(c.type),
                    c.address.toString().c_str(), c.related ? c.related->toString().c_str() : "-",
                    int(c.signal));
        if (c.type == CandidateType::Host) {
            ++hosts;
            bool listed = false;
            for (const auto& u : *usable)
                listed |= u.address.bytes().size() == c.address.ip().bytes().size() &&
                          std::ranges::equal(u.address.bytes(), c.address.ip().bytes());
            EXPECT_TRUE(listed) << c.address.toString();
            EXPECT_EQ(c.signal, !c.address.ip().isLinkLocal());
        } else {
            ASSERT_EQ(c.type, CandidateType::ServerReflexive);
            ++srflx;
            // The server sees the wildcard socket through loopback: the mapped port is the
            // socket's own, and the related address is the wildcard with that port.
            EXPECT_TRUE(c.address.ip().isLoopback()) << c.address.toString();
            ASSERT_TRUE(c.related.has_value());
            EXPECT_TRUE(c.related->ip().isUnspecified());
            EXPECT_EQ(c.related->family(), c.address.family());
            EXPECT_EQ(c.related->port(), c.address.port());
        }
    }
    EXPECT_EQ(hosts, usable->size());
    EXPECT_EQ(srflx, size_t(std::atoi(expectEnv)));
    std::printf("gathering took %lld us\n", static_cast<long long>(run->elapsed.count()));
}

}  // namespace
