// Batched datagram sends and receives (net.h sendBatch/recvBatch): the rules that keep a
// batch whole and in order when the system takes only part of it, and the same batches
// over real loopback sockets. The same tests run on Linux and, cross-built, on Windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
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

TEST(UdpSocketBatch, SendRefusesOneDatagramAndSendsTheRest) {
    UdpSocket tx = loopbackSocket();
    UdpSocket rx = loopbackSocket();
    const SocketAddress to = *rx.localAddress();
    // An IPv6 destination from an IPv4 socket can never go; the datagrams after it must.
    const SocketAddress bad(IpAddress::loopback(Family::V6), to.port());
    auto d0 = numbered(0, 100), d1 = numbered(1, 100), d2 = numbered(2, 100);
    std::vector<OutgoingDatagram> batch = {{d0, to}, {d1, bad}, {d2, to}};
    BatchSendResult r = tx.sendBatch(batch);
    EXPECT_EQ(r.done, 3u);
    EXPECT_EQ(r.failed, 1u);
    EXPECT_EQ(r.stop, BatchSendResult::Stop::None);
    std::vector<uint8_t> buf(256);
    for (uint32_t want : {0u, 2u}) {
        ASSERT_TRUE(waitFor(rx));
        auto got = rx.recvFrom(buf);
        ASSERT_TRUE(got.isOk() && got.value());
        EXPECT_EQ(seqOf(buf.data()), want);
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
