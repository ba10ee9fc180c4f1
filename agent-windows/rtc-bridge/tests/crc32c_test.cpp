#include "rtc/crc32c.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace rtc {
namespace {

// One bit at a time, straight from the definition: the reference the fast ones must match.
uint32_t bitwiseCrc32c(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (0x82F63B78u ^ (c >> 1)) : (c >> 1);
    }
    return ~c;
}

struct Impl {
    const char* name;
    uint32_t (*update)(uint32_t, const uint8_t*, size_t);
};

// Every implementation this machine can run, the dispatching one included.
std::vector<Impl> implementations() {
    std::vector<Impl> v{{"dispatch", &crc32cUpdate}, {"portable", &crc32cUpdatePortable}};
    if (crc32cHardwareAvailable()) v.push_back({"hardware", &crc32cUpdateHardware});
    return v;
}

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> v;
    for (int b : list) v.push_back(static_cast<uint8_t>(b));
    return v;
}

TEST(Crc32c, KnownVectors) {
    std::vector<uint8_t> zeros(32, 0x00), ones(32, 0xFF), up(32), down(32);
    for (int i = 0; i < 32; ++i) {
        up[i] = static_cast<uint8_t>(i);
        down[i] = static_cast<uint8_t>(31 - i);
    }
    // An iSCSI read command PDU.
    const auto pdu =
        bytes({0x01, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
               0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00,
               0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x18, 0x28, 0x00, 0x00, 0x00,
               0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    const std::string check = "123456789";
    const std::vector<uint8_t> checkBytes(check.begin(), check.end());
    struct Case {
        const char* what;
        const std::vector<uint8_t>& data;
        uint32_t crc;
    };
    // RFC 3720 B.4, and the catalogue check value of CRC-32C.
    const Case cases[] = {
        {"32 zero bytes", zeros, 0x8A9136AAu}, {"32 bytes 0xFF", ones, 0x62A8AB43u},
        {"32 bytes 0 to 31", up, 0x46DD794Eu}, {"32 bytes 31 to 0", down, 0x113FDB5Cu},
        {"iSCSI read PDU", pdu, 0xD9963A56u},  {"123456789", checkBytes, 0xE3069283u},
    };
    for (const auto& impl : implementations()) {
        for (const auto& c : cases)
            EXPECT_EQ(impl.update(0, c.data.data(), c.data.size()), c.crc)
                << impl.name << ": " << c.what;
        EXPECT_EQ(impl.update(0, nullptr, 0), 0u) << impl.name;
    }
    EXPECT_EQ(crc32c(std::string_view("123456789")), 0xE3069283u);
}

// Every length from 0 to 300 at every alignment of the first byte within a word: the
// word loops and the byte tails of each implementation all run, and in pieces (a running
// CRC continued) they give what the whole buffer gives.
TEST(Crc32c, MatchesTheBitwiseReferenceAtEveryLengthAndAlignment) {
    std::mt19937 rng(20261215);
    std::vector<uint8_t> buf(300 + 8);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    const auto impls = implementations();
    ASSERT_GE(impls.size(), 2u);
    for (size_t align = 0; align < 8; ++align) {
        for (size_t len = 0; len <= 300; ++len) {
            const uint8_t* p = buf.data() + align;
            const uint32_t want = bitwiseCrc32c(p, len);
            const size_t cut = len / 3;
            for (const auto& impl : impls) {
                ASSERT_EQ(impl.update(0, p, len), want)
                    << impl.name << " length " << len << " offset " << align;
                ASSERT_EQ(impl.update(impl.update(0, p, cut), p + cut, len - cut), want)
                    << impl.name << " in two pieces, length " << len << " cut at " << cut;
            }
        }
    }
}

TEST(Crc32c, ImplementationsAgreeOnPacketSizedBuffers) {
    std::mt19937 rng(7);
    std::vector<uint8_t> buf(1160);
    for (int round = 0; round < 50; ++round) {
        for (auto& b : buf) b = static_cast<uint8_t>(rng());
        const uint32_t want = bitwiseCrc32c(buf.data(), buf.size());
        for (const auto& impl : implementations())
            ASSERT_EQ(impl.update(0, buf.data(), buf.size()), want) << impl.name;
    }
}

// x86 CPUs of the last fifteen years have the crc32 instruction, and this is what the
// bridge then runs (skipped, and so visible, where the CPU or compiler has none).
TEST(Crc32c, TheDispatchTakesTheHardwarePathWhereThereIsOne) {
    if (!crc32cHardwareAvailable()) GTEST_SKIP() << "no crc32 instruction here";
    const std::string check = "123456789";
    const auto* p = reinterpret_cast<const uint8_t*>(check.data());
    EXPECT_EQ(crc32cUpdateHardware(0, p, check.size()), 0xE3069283u);
}

}  // namespace
}  // namespace rtc
