/*
 * Holds the DCEP parser and serializer to hand-assembled bytes and to each other. Well-formed
 * OPENs go through parseDcep, are compared field by field and must serialize back to the same
 * bytes, while malformed, truncated and random input must come back as an error result. The
 * vectors from openVectors() are shared by position, so tests that take entry 0 or 1 depend on the
 * order of that list.
 */
#include "rtc/dcep.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace rtc {
namespace {

using namespace std::string_literals;

// Takes ints because a braced list of char would reject values such as 0xff as narrowing; the cast
// keeps the low eight bits.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(static_cast<char>(b));
    return s;
}

// One OPEN message and what it must decode to. The last two fields follow from the channel type:
// 0x81 gives unordered with MaxRetransmits.
struct OpenVector {
    const char* name;
    std::string wire;
    ChannelType type;
    uint16_t priority;
    uint32_t param;
    std::string label;
    std::string protocol;
    bool unordered;
    Reliability reliability;
};

// Hand-assembled from the RFC 8832 layout, as browsers send them.
std::vector<OpenVector> openVectors() {
    // Each header is 12 bytes, big-endian. In the second entry 0x01 0x00 is priority 256, then
    // come parameter 3, label length 3 and protocol length 4, so the message has 19 bytes. In the
    // third, 0x000186a0 is 100000. The s suffix on the last label keeps its NUL from ending the
    // string early: all 7 bytes count.
    return {
        {"reliable frames",
         bytes({0x03, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0x00, 0x06, 0x00, 0x00}) + "frames",
         ChannelType::Reliable, 0, 0, "frames", "", false, Reliability::Reliable},
        {"unordered rexmit with protocol and priority",
         bytes({0x03, 0x81, 0x01, 0x00, 0, 0, 0, 3, 0x00, 0x03, 0x00, 0x04}) + "ctl" + "json",
         ChannelType::PartialReliableRexmitUnordered, 256, 3, "ctl", "json", true,
         Reliability::MaxRetransmits},
        {"timed ordered, big lifetime",
         bytes({0x03, 0x02, 0xff, 0xff, 0x00, 0x01, 0x86, 0xa0, 0x00, 0x05, 0x00, 0x00}) + "loxen",
         ChannelType::PartialReliableTimed, 0xffff, 100000, "loxen", "", false,
         Reliability::MaxLifetimeMs},
        {"reliable unordered, empty label",
         bytes({0x03, 0x80, 0x00, 0x80, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00}),
         ChannelType::ReliableUnordered, 128, 0, "", "", true, Reliability::Reliable},
        {"label kept byte for byte: UTF-8, NUL and invalid UTF-8",
         bytes({0x03, 0x82, 0x00, 0x00, 0, 0, 0x01, 0xf4, 0x00, 0x07, 0x00, 0x01}) +
             "\xe5\xb8\xa7\0a\xff\xfe"s + "z",
         ChannelType::PartialReliableTimedUnordered, 0, 500, "\xe5\xb8\xa7\0a\xff\xfe"s, "z", true,
         Reliability::MaxLifetimeMs},
    };
}

TEST(Dcep, ParsesOpenVectors) {
    for (const auto& v : openVectors()) {
        SCOPED_TRACE(v.name);
        auto r = parseDcep(v.wire);
        ASSERT_TRUE(r.isOk()) << r.message();
        ASSERT_TRUE(std::holds_alternative<DcepOpen>(r.value()));
        const auto& o = std::get<DcepOpen>(r.value());
        EXPECT_EQ(o.channelType, v.type);
        EXPECT_EQ(o.priority, v.priority);
        EXPECT_EQ(o.reliabilityParameter, v.param);
        EXPECT_EQ(o.label, v.label);
        EXPECT_EQ(o.protocol, v.protocol);
        EXPECT_EQ(o.unordered(), v.unordered);
        EXPECT_EQ(o.reliability(), v.reliability);
        // And back to the same bytes.
        EXPECT_EQ(serializeDcepOpen(o), v.wire);
    }
}

TEST(Dcep, AckIsOneByte) {
    EXPECT_EQ(serializeDcepAck(), "\x02"s);
    auto r = parseDcep("\x02"s);
    ASSERT_TRUE(r.isOk());
    EXPECT_TRUE(std::holds_alternative<DcepAck>(r.value()));
}

TEST(Dcep, RefusesMalformedMessages) {
    // A valid message, so in the trailing-bytes case the extra "!" is the only thing wrong.
    const std::string frames = openVectors()[0].wire;
    struct Case {
        const char* name;
        std::string wire;
    } cases[] = {
        {"empty", ""},
        {"unknown message type", bytes({0x01})},
        {"unknown message type 0x04", bytes({0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"ack with trailing byte", bytes({0x02, 0x00})},
        {"open header cut short", bytes({0x03, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0x00, 0x00, 0x00})},
        {"label length overruns",
         bytes({0x03, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0x00, 0x07, 0x00, 0x00}) + "frames"},
        {"protocol length overruns",
         bytes({0x03, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x02}) + "ab"},
        {"lengths near 65535 overrun",
         bytes({0x03, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}) + "x"},
        {"trailing bytes", frames + "!"},
        {"unknown channel type 0x03",
         bytes({0x03, 0x03, 0x00, 0x00, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00})},
        {"unknown channel type 0x83",
         bytes({0x03, 0x83, 0x00, 0x00, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00})},
        {"unknown channel type 0x7f",
         bytes({0x03, 0x7f, 0x00, 0x00, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00})},
    };
    // The case with both lengths at 65535 needs 12 + 65535 + 65535 = 131082 bytes. Summed in 16
    // bits that would wrap to 10 and seem to fit the 13 bytes present.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parseDcep(c.wire);
        EXPECT_FALSE(r.isOk());
        if (!r.isOk()) {
            EXPECT_FALSE(r.message().empty());
        }
    }
}

TEST(Dcep, EveryTruncationOfAValidOpenIsRefused) {
    const std::string wire = openVectors()[1].wire;
    // The message has 19 bytes, so the cuts fall inside the header, the label and the protocol in
    // turn.
    for (size_t n = 0; n < wire.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(parseDcep(std::string_view(wire).substr(0, n)).isOk());
    }
    EXPECT_TRUE(parseDcep(wire).isOk());
}

TEST(Dcep, RandomInputNeverCrashesAndAcceptedOpensRoundTrip) {
    // The fixed seed makes a failing input repeatable.
    std::mt19937 rng(8832);
    int accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string s(rng() % 40, '\0');
        for (auto& c : s) c = static_cast<char>(rng());
        if (!s.empty() && i % 2 == 0) s[0] = 0x03;  // make OPENs likely enough to matter
        if (s.size() >= 12 && i % 4 == 0) {
            // Leaves only channel type 0x00 or 0x80.
            s[1] = static_cast<char>(0x80 & rng());
            s[8] = s[10] = 0;
            // Makes the two lengths add up to the body. With 21 bytes the body is 9, giving label
            // 4 and protocol 5. A body has at most 27 bytes, so the high length bytes stay zero.
            s[9] = static_cast<char>((s.size() - 12) / 2);
            s[11] = static_cast<char>(s.size() - 12 - static_cast<uint8_t>(s[9]));
        }
        auto r = parseDcep(s);
        if (r.isOk() && std::holds_alternative<DcepOpen>(r.value())) {
            ++accepted;
            // Comparing whole messages shows that parsing loses nothing, odd priorities and
            // parameters included.
            EXPECT_EQ(serializeDcepOpen(std::get<DcepOpen>(r.value())), s);
        }
    }
    // Guards against a run where nearly everything is refused and the round trip is hardly tested.
    EXPECT_GT(accepted, 100);
}

TEST(Dcep, LongLabelsAreCutAtTheWireLimit) {
    DcepOpen o;
    // More than a 16-bit length can hold: written unclipped it would wrap to 70000 - 65536 = 4464,
    // and the protocol would then be read from inside the label.
    o.label = std::string(70000, 'a');
    o.protocol = "p";
    auto r = parseDcep(serializeDcepOpen(o));
    ASSERT_TRUE(r.isOk()) << r.message();
    EXPECT_EQ(std::get<DcepOpen>(r.value()).label.size(), 0xffffu);
    EXPECT_EQ(std::get<DcepOpen>(r.value()).protocol, "p");
}

TEST(Dcep, ToStringNamesTheFields) {
    auto r = parseDcep(openVectors()[1].wire);
    ASSERT_TRUE(r.isOk());
    // The type prints in hex, the other numbers in decimal.
    EXPECT_EQ(std::get<DcepOpen>(r.value()).toString(),
              "OPEN type=0x81 prio=256 rel=3 label=\"ctl\" protocol=\"json\"");
}

}  // namespace
}  // namespace rtc
