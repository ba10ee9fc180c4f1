// Batched datagram sends and receives (net.h sendBatch/recvBatch): the rules that keep a
// batch whole and in order when the system takes only part of it, and the same batches
// over real loopback sockets. The same tests run on Linux and, cross-built, on Windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "rtc/net.h"
#include "tests/support/udp_loopback.h"

namespace rtc::net {
namespace {

using std::chrono::milliseconds;

using namespace testutil;  // loopbackSocket(), waitFor(), kWait

// ---------------------------------------------------------------------------------------
// The batching rules, over a scripted platform call.

// One step of the script: the call sends `sent` datagrams from the front of what it is
// given, or, with sent == 0, fails with `error`.
struct Step {
    size_t sent;
    int error;
};

struct BatchCase {
    std::string name;
    size_t datagrams;
    std::vector<Step> script;
    // Expected: the result, and the index of the first datagram each call was given.
    size_t done;
    size_t failed;
    BatchSendResult::Stop stop;
    std::vector<size_t> callStarts;
};

TEST(BatchSendRules, Table) {
    using Stop = BatchSendResult::Stop;
    const std::vector<BatchCase> cases = {
        {"all at once", 10, {{10, 0}}, 10, 0, Stop::None, {0}},
        {"partial sends go on where the call stopped",
         10,
         {{2, 0}, {3, 0}, {5, 0}},
         10,
         0,
         Stop::None,
         {0, 2, 5}},
        {"full buffer mid-batch keeps the rest",
         10,
         {{3, 0}, {0, EAGAIN}},
         3,
         0,
         Stop::WouldBlock,
         {0, 3}},
        {"full buffer at once", 4, {{0, EAGAIN}}, 0, 0, Stop::WouldBlock, {0}},
        {"buffer shortage keeps the rest",
         10,
         {{4, 0}, {0, ENOBUFS}},
         4,
         0,
         Stop::NoBuffers,
         {0, 4}},
        {"a refused datagram is skipped, the next ones go",
         6,
         {{2, 0}, {0, EMSGSIZE}, {3, 0}},
         6,
         1,
         Stop::None,
         {0, 2, 3}},
        {"every datagram refused",
         3,
         {{0, EMSGSIZE}, {0, EMSGSIZE}, {0, EMSGSIZE}},
         3,
         3,
         Stop::None,
         {0, 1, 2}},
        {"a call that does nothing and says nothing does not spin",
         2,
         {{0, 0}, {0, 0}},
         2,
         2,
         Stop::None,
         {0, 1}},
        {"empty batch makes no call", 0, {}, 0, 0, Stop::None, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<uint8_t>> payloads;
        std::vector<OutgoingDatagram> batch;
        for (size_t i = 0; i < c.datagrams; ++i) payloads.push_back({uint8_t(i)});
        for (const auto& p : payloads)
            batch.push_back({p, SocketAddress(IpAddress::loopback(Family::V4), 9)});
        size_t call = 0;
        std::vector<size_t> starts;
        auto r = detail::sendInBatches(batch, [&](std::span<const OutgoingDatagram> rest) {
            starts.push_back(rest.front().bytes[0]);
            EXPECT_LT(call, c.script.size()) << "more calls than scripted";
            if (call >= c.script.size()) return detail::SendSomeOutcome{0, EAGAIN};
            const Step s = c.script[call++];
            EXPECT_LE(s.sent, rest.size());
            return detail::SendSomeOutcome{s.sent, s.error};
        });
        EXPECT_EQ(r.done, c.done);
        EXPECT_EQ(r.failed, c.failed);
        EXPECT_EQ(r.stop, c.stop);
        EXPECT_EQ(starts, c.callStarts);
        EXPECT_EQ(call, c.script.size());
    }
}

// ---------------------------------------------------------------------------------------
// Which datagrams share one segmented message.

struct RunCase {
    std::string name;
    std::vector<size_t> sizes;
    std::vector<int> dests;  // index into the destinations below, per datagram; empty: all 0
    std::vector<size_t> runs;
    SegmentLimits limits = {};
};

TEST(SegmentRuns, Table) {
    const SocketAddress dest[] = {
        SocketAddress(IpAddress::loopback(Family::V4), 9),
        SocketAddress(IpAddress::loopback(Family::V4), 10),  // same address, another port
        SocketAddress(IpAddress::loopback(Family::V6), 9),
        SocketAddress(*IpAddress::parse("224.0.0.251"), 5353),
    };
    auto times = [](size_t n, size_t size) { return std::vector<size_t>(n, size); };
    auto cat = [](std::vector<size_t> a, const std::vector<size_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<RunCase> cases = {
        {"empty batch", {}, {}, {}},
        {"one datagram", {1200}, {}, {1}},
        {"equal sizes", times(5, 1200), {}, {5}},
        {"a shorter one ends the run", {1200, 1200, 700, 1200, 1200}, {}, {3, 2}},
        {"two shorter ones in a row", {1200, 700, 700}, {}, {2, 1}},
        {"a longer one breaks the run", {800, 800, 1200, 1200}, {}, {2, 2}},
        {"destination change", times(5, 1200), {0, 0, 1, 1, 0}, {2, 2, 1}},
        {"another family", times(3, 1200), {0, 2, 2}, {1, 2}},
        {"multicast goes alone", times(3, 100), {3, 3, 3}, {1, 1, 1}},
        {"64 segments", times(130, 100), {}, {64, 64, 2}},
        {"byte limit", times(60, 1200), {}, {54, 6}},
        {"a shorter last filling the byte limit exactly", cat(times(54, 1200), {707}), {}, {55}},
        {"a shorter last one byte over the limit", cat(times(54, 1200), {708}), {}, {54, 1}},
        {"largest segmented size", times(3, 1232), {}, {3}},
        {"too large to segment goes alone", times(3, 1233), {}, {1, 1, 1}},
        {"an empty datagram goes alone", {1200, 0, 1200, 1200}, {}, {1, 1, 2}},
        {"other limits", times(7, 300), {}, {3, 3, 1}, SegmentLimits{4, 1000, 400}},
        {"other segment size limit",
         {500, 500, 400, 400},
         {},
         {1, 1, 2},
         SegmentLimits{4, 1000, 400}},
    };
    std::vector<uint8_t> bytes(2000, 0xab);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<OutgoingDatagram> batch;
        for (size_t i = 0; i < c.sizes.size(); ++i)
            batch.push_back({std::span<const uint8_t>(bytes.data(), c.sizes[i]),
                             dest[c.dests.empty() ? 0 : c.dests[i]]});
        std::vector<size_t> runs;
        std::span<const OutgoingDatagram> rest = batch;
        while (!rest.empty() && runs.size() <= batch.size()) {
            const size_t n = detail::segmentRun(rest, c.limits);
            ASSERT_GE(n, 1u);
            ASSERT_LE(n, rest.size());
            runs.push_back(n);
            rest = rest.subspan(n);
        }
        EXPECT_EQ(runs, c.runs);
        EXPECT_EQ(detail::segmentRun(rest, c.limits), 0u);
    }
}

// ---------------------------------------------------------------------------------------
// Real sockets.

std::vector<uint8_t> numbered(uint32_t seq, size_t size) {
    std::vector<uint8_t> d(size, uint8_t(seq * 31));
    d[0] = uint8_t(seq >> 8);
    d[1] = uint8_t(seq);
    return d;
}

uint32_t seqOf(const uint8_t* p) {
    return uint32_t(p[0]) << 8 | p[1];
}

TEST(UdpSocketBatch, SendKeepsOrderAcrossCallsAndDestinations) {
    UdpSocket tx = loopbackSocket();
    UdpSocket rx[2] = {loopbackSocket(), loopbackSocket()};
    const SocketAddress to[2] = {*rx[0].localAddress(), *rx[1].localAddress()};
    // More than one system call's worth, in runs of 1 to 5 to each destination, sizes
    // varying so a datagram taken for its neighbour shows.
    constexpr uint32_t kCount = 3 * kMaxBatchDatagrams + 7;
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<OutgoingDatagram> batch;
    std::vector<uint32_t> expected[2];
    for (uint32_t i = 0; i < kCount; ++i) {
        const int dest = (i / (1 + i % 5)) % 2;
        payloads.push_back(numbered(i, 40 + (i * 37) % 1100));
        expected[dest].push_back(i);
    }
    for (uint32_t i = 0; i < kCount; ++i) {
        const int dest = (i / (1 + i % 5)) % 2;
        batch.push_back({payloads[i], to[dest]});
    }
    BatchSendResult r = tx.sendBatch(batch);
    ASSERT_EQ(r.done, kCount);
    EXPECT_EQ(r.failed, 0u);
    EXPECT_EQ(r.stop, BatchSendResult::Stop::None);

    std::vector<uint8_t> buf(2048);
    for (int d = 0; d < 2; ++d) {
        SCOPED_TRACE(d);
        for (uint32_t want : expected[d]) {
            ASSERT_TRUE(waitFor(rx[d])) << "datagram " << want << " never came";
            auto got = rx[d].recvFrom(buf);
            ASSERT_TRUE(got.isOk() && got.value()) << "datagram " << want;
            ASSERT_EQ(seqOf(buf.data()), want);
            ASSERT_EQ(got.value()->size, payloads[want].size());
            EXPECT_TRUE(std::equal(payloads[want].begin(), payloads[want].end(), buf.begin()));
            EXPECT_EQ(got.value()->from, *tx.localAddress());
        }
        auto none = rx[d].recvFrom(buf);
        ASSERT_TRUE(none.isOk());
        EXPECT_FALSE(none.value()) << "an extra datagram arrived";
    }
}

// Receives exactly `want` (sequence numbers into `payloads`) on `rx`, in order, each with
// its own size and bytes, from `from`, and then nothing more.
void expectArrivals(UdpSocket& rx, const std::vector<std::vector<uint8_t>>& payloads,
                    const std::vector<uint32_t>& want, const SocketAddress& from) {
    std::vector<uint8_t> buf(2048);
    for (uint32_t seq : want) {
        ASSERT_TRUE(waitFor(rx)) << "datagram " << seq << " never came";
        auto got = rx.recvFrom(buf);
        ASSERT_TRUE(got.isOk() && got.value()) << "datagram " << seq;
        ASSERT_EQ(seqOf(buf.data()), seq);
        ASSERT_EQ(got.value()->size, payloads[seq].size()) << "datagram " << seq;
        EXPECT_TRUE(std::equal(payloads[seq].begin(), payloads[seq].end(), buf.begin()));
        EXPECT_EQ(got.value()->from, from);
    }
    auto none = rx.recvFrom(buf);
    ASSERT_TRUE(none.isOk());
    EXPECT_FALSE(none.value()) << "an extra datagram arrived";
}

TEST(UdpSocketBatch, SendRefusesOneDatagramAndSendsTheRest) {
    UdpSocket tx = loopbackSocket();
    UdpSocket rx = loopbackSocket();
    const SocketAddress to = *rx.localAddress();
    // An IPv6 destination from an IPv4 socket can never go; the datagrams after it must,
    // and those before it must go once: runs of equal sizes around the refused ones, so
    // that a call stopping after a whole run of datagrams resumes right after it, and a
    // refused run loses only its own datagrams.
    const SocketAddress bad(IpAddress::loopback(Family::V6), to.port());
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<OutgoingDatagram> batch;
    std::vector<uint32_t> expected;
    const bool refused[] = {false, false, false, true, false, false,
                            false, true,  true,  true, false};
    for (uint32_t i = 0; i < std::size(refused); ++i) payloads.push_back(numbered(i, 100));
    for (uint32_t i = 0; i < std::size(refused); ++i) {
        batch.push_back({payloads[i], refused[i] ? bad : to});
        if (!refused[i]) expected.push_back(i);
    }
    BatchSendResult r = tx.sendBatch(batch);
    EXPECT_EQ(r.done, batch.size());
    EXPECT_EQ(r.failed, 4u);
    EXPECT_EQ(r.stop, BatchSendResult::Stop::None);
    expectArrivals(rx, payloads, expected, *tx.localAddress());
}

// Bursts as a frame makes them (runs of equal-sized datagrams, a shorter last) mixed with
// everything that must end a run, to two destinations, over IPv4 and IPv6: each datagram
// arrives as itself, in order.
TEST(UdpSocketBatch, RunsArriveAsTheirOwnDatagrams) {
    for (Family f : {Family::V4, Family::V6}) {
        SCOPED_TRACE(networkName(f));
        UdpSocket tx = loopbackSocket(f);
        // Room for the whole batch at once: nothing reads while it is sent.
        UdpSocket rx[2] = {loopbackSocket(f, 1 << 20), loopbackSocket(f, 1 << 20)};
        const SocketAddress to[2] = {*rx[0].localAddress(), *rx[1].localAddress()};
        std::vector<std::vector<uint8_t>> payloads;
        std::vector<int> dests;
        auto add = [&](size_t count, size_t size, int dest) {
            for (size_t i = 0; i < count; ++i) {
                payloads.push_back(numbered(uint32_t(payloads.size()), size));
                dests.push_back(dest);
            }
        };
        add(60, 1200, 0);  // more than one message's bytes
        add(1, 900, 0);    // shorter last
        add(100, 500, 1);  // more than one message's segments
        add(2, 1200, 0);
        add(1, 700, 0);  // a shorter one in the middle
        add(2, 1200, 0);
        add(2, 800, 1);
        add(2, 1200, 1);                                  // a longer one
        for (int i = 0; i < 6; ++i) add(1, 1200, i % 2);  // alternating destinations
        add(3, 1400, 0);                                  // too large to segment
        add(1, 1200, 1);
        add(1, 30, 0);
        std::vector<OutgoingDatagram> batch;
        std::vector<uint32_t> expected[2];
        for (size_t i = 0; i < payloads.size(); ++i) {
            batch.push_back({payloads[i], to[dests[i]]});
            expected[dests[i]].push_back(uint32_t(i));
        }
        const bool segmenting = tx.segmentsSends();
        BatchSendResult r = tx.sendBatch(batch);
        ASSERT_EQ(r.done, batch.size());
        EXPECT_EQ(r.failed, 0u);
        EXPECT_EQ(r.stop, BatchSendResult::Stop::None);
        // Where runs are segmented, none of them was one the kernel refuses.
        EXPECT_EQ(tx.segmentsSends(), segmenting);
        for (int d = 0; d < 2; ++d) {
            SCOPED_TRACE(d);
            expectArrivals(rx[d], payloads, expected[d], *tx.localAddress());
        }
    }
}

TEST(UdpSocketBatch, ReceiveTakesSourcesSizesAndTruncation) {
    UdpSocket rx = loopbackSocket();
    UdpSocket tx[2] = {loopbackSocket(), loopbackSocket()};
    const SocketAddress to = *rx.localAddress();
    const SocketAddress from[2] = {*tx[0].localAddress(), *tx[1].localAddress()};
    constexpr size_t kSlot = 600;
    // Ten datagrams from two senders, one of them larger than a slot.
    struct Sent {
        int sender;
        std::vector<uint8_t> bytes;
    };
    std::vector<Sent> sent;
    for (uint32_t i = 0; i < 10; ++i) {
        const int s = int(i % 3 == 0);
        const size_t size = i == 4 ? 1500 : 20 + i * 50;
        sent.push_back({s, numbered(i, size)});
        ASSERT_TRUE(tx[s].sendTo(sent.back().bytes, to).isOk());
    }
    // Taken in two calls of at most 6: the out span bounds a call.
    std::vector<uint8_t> slab(6 * kSlot);
    std::vector<ReceivedDatagram> info(6);
    size_t next = 0;
    for (int calls = 0; next < sent.size() && calls < 100; ++calls) {
        ASSERT_TRUE(waitFor(rx)) << "datagram " << next << " never came";
        auto got = rx.recvBatch(slab, kSlot, info);
        ASSERT_TRUE(got.isOk()) << got.message();
        ASSERT_LE(got.value(), info.size());
        for (size_t k = 0; k < got.value(); ++k, ++next) {
            SCOPED_TRACE(next);
            ASSERT_LT(next, sent.size());
            const Sent& s = sent[next];
            const uint8_t* slot = slab.data() + k * kSlot;
            EXPECT_EQ(info[k].from, from[s.sender]);
            EXPECT_EQ(seqOf(slot), next);
            const bool big = s.bytes.size() > kSlot;
            EXPECT_EQ(info[k].truncated, big);
            EXPECT_EQ(info[k].size, big ? kSlot : s.bytes.size());
            EXPECT_TRUE(std::equal(slot, slot + info[k].size, s.bytes.begin()));
        }
    }
    EXPECT_EQ(next, sent.size());
    auto none = rx.recvBatch(slab, kSlot, info);
    ASSERT_TRUE(none.isOk());
    EXPECT_EQ(none.value(), 0u);
}

TEST(UdpSocketBatch, WaitReportsRoomToSend) {
    UdpSocket s = loopbackSocket();
    PollItem items[] = {{&s}};
    items[0].wantWritable = true;
    auto w = waitReadable(items, nullptr, kWait);
    ASSERT_TRUE(w.isOk()) << w.message();
    EXPECT_TRUE(items[0].writable);
    EXPECT_FALSE(items[0].readable);
    // Not asked: never reported.
    items[0].wantWritable = false;
    w = waitReadable(items, nullptr, milliseconds(0));
    ASSERT_TRUE(w.isOk());
    EXPECT_FALSE(items[0].writable);
}

}  // namespace
}  // namespace rtc::net
