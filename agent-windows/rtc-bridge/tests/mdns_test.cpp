#include "rtc/mdns.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <utility>

using namespace rtc;
using namespace rtc::mdns;
using namespace std::chrono_literals;

namespace {

const Time t0 = Time{} + 100s;

// A response builder for tests: header, then raw sections appended by hand.
struct Packet {
    std::vector<uint8_t> b;
    explicit Packet(uint16_t flags = 0x8400, uint16_t qd = 0, uint16_t an = 0, uint16_t ns = 0,
                    uint16_t ar = 0) {
        u16(0);
        u16(flags);
        u16(qd);
        u16(an);
        u16(ns);
        u16(ar);
    }
    Packet& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    Packet& u16(uint16_t v) { return u8(uint8_t(v >> 8)).u8(uint8_t(v)); }
    Packet& u32(uint32_t v) { return u16(uint16_t(v >> 16)).u16(uint16_t(v)); }
    Packet& name(std::string_view n) {
        size_t start = 0;
        while (start < n.size()) {
            size_t dot = n.find('.', start);
            if (dot == n.npos) dot = n.size();
            u8(uint8_t(dot - start));
            for (size_t i = start; i < dot; ++i) u8(uint8_t(n[i]));
            start = dot + 1;
        }
        return u8(0);
    }
    Packet& ptr(uint16_t off) { return u16(uint16_t(0xc000 | off)); }
    Packet& a(uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3, uint32_t ttl = 120,
              uint16_t cls = 0x8001) {
        return u16(1).u16(cls).u32(ttl).u16(4).u8(a0).u8(a1).u8(a2).u8(a3);
    }
};

const char* kName = "1f0e5b3a-7c1d-4d2e-9a8b-0c1d2e3f4a5b.local";

TEST(MdnsWire, QueryLayout) {
    auto q = buildQuery("host.local");
    ASSERT_TRUE(q.has_value());
    const std::vector<uint8_t> expect = {
        0,    0,   0,   0,                                        // ID 0, flags 0: a standard query
        0,    2,   0,   0,   0,   0, 0,   0,                      // two questions
        4,    'h', 'o', 's', 't', 5, 'l', 'o', 'c', 'a', 'l', 0,  // host.local
        0,    1,   0,   1,                                        // A, IN (QM)
        0xc0, 12,                                                 // pointer to the first name
        0,    28,  0,   1,                                        // AAAA, IN
    };
    EXPECT_EQ(*q, expect);
    // A final dot is the same name.
    EXPECT_EQ(buildQuery("host.local."), q);
}

TEST(MdnsWire, InvalidNamesAreNotQueried) {
    const std::string longLabel(64, 'a');
    std::string longName;
    while (longName.size() < 250) longName += "abcdefghi.";
    longName += "local";
    const std::string cases[] = {"", ".", "a..local", ".local", longLabel + ".local", longName};
    for (const auto& n : cases) EXPECT_FALSE(buildQuery(n).has_value()) << n;
    EXPECT_TRUE(buildQuery(std::string(63, 'a') + ".local").has_value());
}

TEST(MdnsWire, ParsesAnswersWithCompression) {
    // Question host.local (A), answer by pointer, additional AAAA by pointer.
    Packet p(0x8400, 1, 1, 0, 1);
    p.name("host.local").u16(1).u16(1);
    p.ptr(12).a(192, 0, 2, 7);
    p.ptr(12).u16(28).u16(0x8001).u32(120).u16(16);
    for (int i = 0; i < 15; ++i) p.u8(i == 0 ? 0xfd : 0);
    p.u8(9);
    auto r = parseResponse(p.b);
    ASSERT_TRUE(r.isOk()) << r.message();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].name, "host.local");
    EXPECT_EQ((*r)[0].address.toString(), "192.0.2.7");
    EXPECT_EQ((*r)[0].ttl, 120u);
    EXPECT_EQ((*r)[1].address.toString(), "fd00::9");
}

TEST(MdnsWire, SkipsOtherRecordTypesAndClasses) {
    Packet p(0x8400, 0, 3);
    p.name("x.local").u16(16).u16(1).u32(120).u16(3).u8(2).u8('h').u8('i');  // TXT
    p.ptr(12).a(10, 0, 0, 1, 120, 3);                                        // class CH
    p.ptr(12).a(10, 0, 0, 2);
    auto r = parseResponse(p.b);
    ASSERT_TRUE(r.isOk()) << r.message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].address.toString(), "10.0.0.2");
}

// Malformed packets are errors, never a crash or an endless loop.
TEST(MdnsWire, MalformedTable) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"short header", std::vector<uint8_t>(11, 0)});
    {
        Packet p(0x0000, 0, 1);  // a query, not a response
        p.name("a.local").a(1, 2, 3, 4);
        cases.push_back({"query", p.b});
    }
    {
        Packet p(0x8400 | (5 << 11), 0, 0);
        cases.push_back({"opcode", p.b});
    }
    {
        Packet p(0x8400, 0, 1);
        p.ptr(12).a(1, 2, 3, 4);  // points at itself
        cases.push_back({"self pointer", p.b});
    }
    {
        Packet p(0x8400, 0, 1);
        p.u8(1).u8('a').ptr(12).a(1, 2, 3, 4);  // label, then pointer back to the label
        cases.push_back({"pointer loop", p.b});
    }
    {
        Packet p(0x8400, 0, 1);
        p.ptr(200).a(1, 2, 3, 4);  // forward, past the end
        cases.push_back({"forward pointer", p.b});
    }
    {
        Packet p(0x8400, 0, 1);
        p.u8(0xc0);  // pointer cut in half
        cases.push_back({"half pointer", p.b});
    }
    {
        Packet p(0x8400, 0, 1);
        p.u8(10).u8('a');  // label past the end
        cases.push_back({"label past end", p.b});
    }
    {
        Packet p(0x8400, 0, 1);
        p.u8(0x40).u8(0);  // extended label type
        cases.push_back({"label type", p.b});
    }
    {
        Packet p(0x8400, 0, 1);
        p.name("a.local").u16(1).u16(1).u32(120).u16(5).u8(1).u8(2).u8(3).u8(4).u8(5);
        cases.push_back({"A of 5 bytes", p.b});
    }
    {
        Packet p(0x8400, 0, 1);
        p.name("a.local").u16(28).u16(1).u32(120).u16(4).u8(1).u8(2).u8(3).u8(4);
        cases.push_back({"AAAA of 4 bytes", p.b});
    }
    {
        Packet p(0x8400, 0, 1);
        p.name("a.local").u16(1).u16(1).u32(120).u16(40).u8(1);
        cases.push_back({"rdata past end", p.b});
    }
    {
        Packet p(0x8400, 0, 1);
        p.name("a.local").u16(1).u16(1);
        cases.push_back({"record header cut", p.b});
    }
    {
        Packet p(0x8400, 0, 2);
        p.name("a.local").a(1, 2, 3, 4);
        cases.push_back({"count beyond records", p.b});
    }
    {
        Packet p(0x8400, 1, 0);
        p.name("a.local").u16(1);
        cases.push_back({"question cut", p.b});
    }
    {
        // A name over 255 bytes, built from pointers to a 63-byte label chain.
        Packet p(0x8400, 0, 1);
        for (int i = 0; i < 5; ++i) {
            p.u8(63);
            for (int j = 0; j < 63; ++j) p.u8('a');
        }
        p.u8(0).a(1, 2, 3, 4);
        cases.push_back({"name too long", p.b});
    }
    {
        // A long backward chain: each name is one label then a pointer to the previous.
        Packet p(0x8400, 0, 1);
        p.u8(1).u8('a').u8(0);
        uint16_t prev = 12;
        for (int i = 0; i < 300; ++i) {
            uint16_t here = uint16_t(p.b.size());
            p.ptr(prev);
            prev = here;
        }
        p.ptr(prev).a(1, 2, 3, 4);
        cases.push_back({"pointer chain", p.b});
    }
    for (const auto& c : cases) EXPECT_FALSE(parseResponse(c.bytes).isOk()) << c.what;

    // Every truncation of a valid response fails cleanly too.
    Packet good(0x8400, 1, 1);
    good.name("host.local").u16(1).u16(1).ptr(12).a(192, 0, 2, 1);
    ASSERT_TRUE(parseResponse(good.b).isOk());
    for (size_t n = 0; n < good.b.size(); ++n)
        EXPECT_FALSE(parseResponse(std::span(good.b.data(), n)).isOk()) << n;
}

// Random damage to valid responses: every outcome is an error or records that respect
// the limits (run under AddressSanitizer in CI, which also catches any read past the end).
TEST(MdnsWire, MutatedResponsesStayInBounds) {
    Packet base(0x8400, 1, 2, 0, 1);
    base.name("host.local").u16(1).u16(1);
    base.ptr(12).a(192, 0, 2, 1);
    base.u8(3).u8('s').u8('u').u8('b').ptr(12).a(192, 0, 2, 2);
    base.ptr(12).u16(28).u16(1).u32(120).u16(16);
    for (int i = 0; i < 16; ++i) base.u8(uint8_t(i));
    ASSERT_EQ(parseResponse(base.b)->size(), 3u);
    uint32_t rng = 12345;
    auto next = [&] {
        rng = rng * 1664525u + 1013904223u;
        return rng >> 8;
    };
    int ok = 0;
    for (int iter = 0; iter < 20000; ++iter) {
        std::vector<uint8_t> p = base.b;
        int flips = 1 + int(next() % 4);
        for (int f = 0; f < flips; ++f) p[next() % p.size()] = uint8_t(next());
        if (next() % 4 == 0) p.resize(next() % p.size());
        auto r = parseResponse(p);
        if (!r) continue;
        ++ok;
        EXPECT_LE(r->size() * 11, p.size()) << "each record needs at least 11 bytes";
        for (const auto& rec : *r) EXPECT_LE(rec.name.size(), kMaxNameLength);
    }
    EXPECT_GT(ok, 0) << "some damage (a changed address or TTL) still parses";
}

TEST(MdnsWire, NamesCompareWithoutCase) {
    EXPECT_TRUE(sameName("Host.LOCAL", "host.local."));
    EXPECT_FALSE(sameName("host.local", "host2.local"));
    EXPECT_FALSE(sameName("hosu.local", "host.local"));
}

Packet answerFor(const std::string& name, uint8_t last, uint32_t ttl = 120) {
    Packet p(0x8400, 0, 1);
    p.name(name).a(192, 0, 2, last, ttl);
    return p;
}

// Sent at 0, 1 and 3 s; given up at 5 s with no address.
TEST(MdnsQueries, ScheduleAndTimeout) {
    QueryTable t;
    uint64_t id = t.add(t0, kName);
    std::vector<std::chrono::milliseconds> sends;
    Time now = t0;
    std::vector<Resolution> done;
    for (int guard = 0; guard < 10 && done.empty(); ++guard) {
        done = t.handleTimeout(now);
        while (auto n = t.pollQuery()) {
            EXPECT_EQ(*n, kName);
            sends.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - t0));
        }
        if (!done.empty()) break;
        auto next = t.pollTimeout();
        ASSERT_TRUE(next.has_value());
        now = *next;
    }
    EXPECT_EQ(sends, (std::vector<std::chrono::milliseconds>{0ms, 1000ms, 3000ms}));
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].id, id);
    EXPECT_FALSE(done[0].address.has_value());
    EXPECT_EQ(now - t0, 5000ms);
    EXPECT_EQ(t.pending(), 0u);
    EXPECT_FALSE(t.pollTimeout().has_value());
}

TEST(MdnsQueries, AnswersResolveMatchingQueriesOnly) {
    QueryTable t;
    uint64_t a = t.add(t0, kName);
    uint64_t b = t.add(t0, "other.local");
    uint64_t c = t.add(t0, kName);  // a second connection asking for the same name
    t.handleTimeout(t0);
    // A goodbye (TTL 0) and a query packet answer nothing.
    EXPECT_TRUE(t.handleResponse(answerFor(kName, 5, 0).b).empty());
    Packet query(0x0000, 0, 1);
    query.name(kName).a(192, 0, 2, 5);
    EXPECT_TRUE(t.handleResponse(query.b).empty());
    std::string upper = kName;
    for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    auto done = t.handleResponse(answerFor(upper, 5).b);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].id, a);
    EXPECT_EQ(done[1].id, c);
    for (const auto& d : done) {
        EXPECT_EQ(d.address->toString(), "192.0.2.5");
        EXPECT_FALSE(d.last);
    }
    // The same answer again (another query's, a repeat) gives nothing new; the queries
    // stay until their window closes.
    EXPECT_TRUE(t.handleResponse(answerFor(kName, 5).b).empty());
    EXPECT_EQ(t.pending(), 3u);
    t.cancel(b);
    auto ended = t.handleTimeout(t0 + 10s);
    ASSERT_EQ(ended.size(), 2u);
    for (const auto& d : ended) {
        EXPECT_TRUE(d.last);
        EXPECT_FALSE(d.address.has_value());
    }
    EXPECT_EQ(t.pending(), 0u);
}

// Someone on the LAN who answers every question at once with its own address must not
// decide where the phone is: every address answered within the window is handed on, so
// the phone's own answer, coming later, is checked too. Answered, the query is not sent
// again.
TEST(MdnsQueries, EveryAnswerWithinTheWindowIsHandedOn) {
    QueryTable t;
    uint64_t id = t.add(t0, kName);
    t.handleTimeout(t0);
    ASSERT_EQ(t.pollQuery(), kName);
    auto first = t.handleResponse(answerFor(kName, 66).b);  // the stranger, at once
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].address->toString(), "192.0.2.66");
    auto second = t.handleResponse(answerFor(kName, 7).b);  // the phone, later
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].id, id);
    EXPECT_EQ(second[0].address->toString(), "192.0.2.7");
    for (Time now = t0; now < t0 + 4900ms; now += 100ms) {
        t.handleTimeout(now);
        EXPECT_FALSE(t.pollQuery().has_value()) << "repeated after an answer";
    }
    EXPECT_TRUE(t.handleResponse(answerFor(kName, 8).b).size() == 1u);
    auto ended = t.handleTimeout(t0 + 5s);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_TRUE(ended[0].last);
    EXPECT_TRUE(t.handleResponse(answerFor(kName, 9).b).empty()) << "answered after the window";
}

TEST(MdnsQueries, PrefersAnAddressUsableWithoutScope) {
    QueryTable t;
    t.add(t0, "h.local");
    Packet p(0x8400, 0, 3);
    p.name("h.local").u16(28).u16(0x8001).u32(120).u16(16);  // fe80::1 first
    p.u8(0xfe).u8(0x80);
    for (int i = 0; i < 13; ++i) p.u8(0);
    p.u8(1);
    p.ptr(12).a(192, 0, 2, 44);
    p.ptr(12).a(192, 0, 2, 45);
    auto done = t.handleResponse(p.b);
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[0].address->toString(), "192.0.2.44");
    EXPECT_EQ(done[1].address->toString(), "192.0.2.45");
    EXPECT_EQ(done[2].address->toString(), "fe80::1");

    // Link-local alone is still an answer.
    t = QueryTable();
    t.add(t0, "h.local");
    Packet only(0x8400, 0, 1);
    only.name("h.local").u16(28).u16(1).u32(120).u16(16).u8(0xfe).u8(0x80);
    for (int i = 0; i < 13; ++i) only.u8(0);
    only.u8(2);
    done = t.handleResponse(only.b);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].address->toString(), "fe80::2");
}

TEST(MdnsQueries, InvalidNameFailsAtOnce) {
    QueryTable t;
    uint64_t id = t.add(t0, "bad..local");
    EXPECT_EQ(t.pollTimeout(), t0);
    auto done = t.handleTimeout(t0);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].id, id);
    EXPECT_FALSE(done[0].address.has_value());
    EXPECT_FALSE(t.pollQuery().has_value());
}

// A real resolution over multicast. It needs a network of its own: the end-to-end test
// (tests/e2e/test_mdns.py) runs this binary inside a network namespace with a responder
// for LOXEN_MDNS_NAME answering LOXEN_MDNS_ADDR, and sets these variables.
TEST(MdnsResolver, ResolvesThroughResponderInNamespace) {
    const char* name = std::getenv("LOXEN_MDNS_NAME");
    const char* addr = std::getenv("LOXEN_MDNS_ADDR");
    if (name == nullptr || addr == nullptr)
        GTEST_SKIP() << "multicast only inside the namespace that tests/e2e/test_mdns.py builds";
    auto r1 = Resolver::acquire();
    ASSERT_NE(r1, nullptr) << "mDNS sockets did not open";
    auto r2 = Resolver::acquire();
    EXPECT_EQ(r1, r2) << "connections share one resolver";

    std::promise<std::optional<net::IpAddress>> got;
    bool first = true;  // later calls: the window's end
    r1->resolve(name, [&](std::optional<net::IpAddress> a) {
        if (std::exchange(first, false)) got.set_value(a);
    });
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto a = f.get();
    ASSERT_TRUE(a.has_value()) << "no answer within the query timeout";
    EXPECT_EQ(a->toString(), addr);

    // An unanswered name ends with no address; a cancelled one never calls back.
    std::promise<std::optional<net::IpAddress>> none;
    bool cancelledCalled = false;
    uint64_t cancelled = r2->resolve(
        "nobody-answers.local", [&](std::optional<net::IpAddress>) { cancelledCalled = true; });
    r2->resolve("nobody-answers.local", [&](std::optional<net::IpAddress> x) {
        EXPECT_FALSE(x.has_value());
        none.set_value(x);
    });
    r2->cancel(cancelled);
    auto nf = none.get_future();
    ASSERT_EQ(nf.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(nf.get().has_value());
    EXPECT_FALSE(cancelledCalled);

    // The last user closes the sockets.
    std::weak_ptr<Resolver> weak = r1;
    r1.reset();
    r2.reset();
    EXPECT_TRUE(weak.expired());
}

// With port 5353 held exclusively by another program, mDNS is off: no resolver, and the
// caller discards ".local" candidates. Run by tests/e2e/test_mdns.py in a namespace.
TEST(MdnsResolver, OffWhenPortIsHeld) {
    if (std::getenv("LOXEN_MDNS_EXPECT_OFF") == nullptr)
        GTEST_SKIP() << "only inside the namespace that tests/e2e/test_mdns.py builds";
    EXPECT_EQ(Resolver::acquire(), nullptr);
}

}  // namespace
