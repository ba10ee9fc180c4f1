// Segmented sends (UDP GSO) on Linux, seen from the kernel's side: a run really leaves as
// one segmented message, and a socket whose route refuses segmentation falls back to one
// datagram per message for good, losing and repeating nothing.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "rtc/net.h"
#include "tests/support/udp_loopback.h"

namespace rtc::net {
namespace {

using namespace testutil;  // loopbackSocket(), waitFor()

std::vector<uint8_t> numbered(uint32_t seq, size_t size) {
    std::vector<uint8_t> d(size, uint8_t(seq * 31 + 7));
    d[0] = uint8_t(seq >> 8);
    d[1] = uint8_t(seq);
    return d;
}

struct Burst {
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<OutgoingDatagram> batch;
};

// A frame's burst: `full` datagrams of 1,200 bytes and a shorter last one.
Burst frameBurst(const SocketAddress& to, size_t full, uint32_t firstSeq = 0) {
    Burst b;
    for (size_t i = 0; i <= full; ++i)
        b.payloads.push_back(numbered(firstSeq + uint32_t(i), i < full ? 1200 : 345));
    for (const auto& p : b.payloads) b.batch.push_back({p, to});
    return b;
}

// Reads datagrams one by one until `count` came or none comes for the test's wait.
std::vector<std::vector<uint8_t>> receive(UdpSocket& rx, size_t count) {
    std::vector<std::vector<uint8_t>> got;
    std::vector<uint8_t> buf(70000);
    while (got.size() < count + 1 && waitFor(rx)) {
        auto r = rx.recvFrom(buf);
        if (!r.isOk() || !r.value()) break;
        got.emplace_back(buf.begin(), buf.begin() + ptrdiff_t(r.value()->size));
        if (got.size() == count) {
            // Anything extra is already queued on loopback: one more non-waiting read.
            auto extra = rx.recvFrom(buf);
            if (extra.isOk() && extra.value())
                got.emplace_back(buf.begin(), buf.begin() + ptrdiff_t(extra.value()->size));
            break;
        }
    }
    return got;
}

TEST(SegmentedSends, RunLeavesAsOneMessage) {
    UdpSocket tx = loopbackSocket();
    ASSERT_TRUE(tx.segmentsSends()) << "this kernel has UDP GSO (4.18 and later)";
    UdpSocket rx = loopbackSocket(Family::V4, 1 << 20);
    // A receiver that takes segmented messages whole (UDP_GRO) sees how they were sent:
    // on loopback a segmented message arrives as one read, plain datagrams one by one.
    int on = 1;
    ASSERT_EQ(setsockopt(int(rx.nativeHandle()), SOL_UDP, UDP_GRO, &on, sizeof on), 0);
    Burst b = frameBurst(*rx.localAddress(), 20);
    BatchSendResult r = tx.sendBatch(b.batch);
    ASSERT_EQ(r.done, b.batch.size());
    EXPECT_EQ(r.failed, 0u);
    auto got = receive(rx, 1);
    ASSERT_EQ(got.size(), 1u) << "the run did not leave as one message";
    std::vector<uint8_t> whole;
    for (const auto& p : b.payloads) whole.insert(whole.end(), p.begin(), p.end());
    EXPECT_EQ(got[0], whole);
    EXPECT_TRUE(tx.segmentsSends());
}

// A socket without UDP checksums (SO_NO_CHECK, UDP_NO_CHECK6_TX) is one the kernel refuses
// to segment for (EINVAL), as a device without checksum offload is (EIO).
TEST(SegmentedSends, RefusalFallsBackForGoodLosingNothing) {
    for (Family f : {Family::V4, Family::V6}) {
        SCOPED_TRACE(networkName(f));
        UdpSocket tx = loopbackSocket(f);
        UdpSocket rx = loopbackSocket(f, 1 << 20);
        int on = 1;
        const int fd = int(tx.nativeHandle());
        if (f == Family::V4)
            ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
        else {
            ASSERT_EQ(setsockopt(fd, SOL_UDP, UDP_NO_CHECK6_TX, &on, sizeof on), 0);
            // IPv6 receivers drop datagrams without a checksum unless told otherwise.
            ASSERT_EQ(setsockopt(int(rx.nativeHandle()), SOL_UDP, UDP_NO_CHECK6_RX, &on, sizeof on),
                      0);
        }
        ASSERT_TRUE(tx.segmentsSends());
        const SocketAddress to = *rx.localAddress();
        // Plain datagrams first, then runs: the refusal comes after a partial send.
        std::vector<std::vector<uint8_t>> payloads;
        for (uint32_t i = 0; i < 3; ++i) payloads.push_back(numbered(i, 100 + 50 * i));
        Burst first = frameBurst(to, 70, 3);
        payloads.insert(payloads.end(), first.payloads.begin(), first.payloads.end());
        std::vector<OutgoingDatagram> batch;
        for (const auto& p : payloads) batch.push_back({p, to});
        BatchSendResult r = tx.sendBatch(batch);
        EXPECT_EQ(r.done, batch.size());
        EXPECT_EQ(r.failed, 0u);
        EXPECT_EQ(r.stop, BatchSendResult::Stop::None);
        EXPECT_FALSE(tx.segmentsSends()) << "the refusal did not turn segmentation off";
        // Later batches go one by one at once.
        Burst second = frameBurst(to, 10, uint32_t(payloads.size()));
        r = tx.sendBatch(second.batch);
        EXPECT_EQ(r.done, second.batch.size());
        EXPECT_EQ(r.failed, 0u);
        payloads.insert(payloads.end(), second.payloads.begin(), second.payloads.end());
        auto got = receive(rx, payloads.size());
        ASSERT_EQ(got.size(), payloads.size()) << "datagrams lost or repeated";
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], payloads[i]) << "datagram " << i;
    }
}

}  // namespace
}  // namespace rtc::net
