// The freshness gate alone: what it learns of the path from looks at usrsctp's send
// buffer, and what it lets a channel with a lifetime hand over, all in fake time.
#include "rtc/data_channel.h"

#include <gtest/gtest.h>

#include <chrono>

namespace rtc {
namespace {

using namespace std::chrono_literals;

const SendTime kStart = SendTime{} + 1h;

// A path that empties usrsctp's buffer at `bytesPerMs`, looked at every `step` while
// 300,000 bytes (three frames) wait in it: the first look finds them, each later one
// finds the rest.
FreshnessGate busyPath(double bytesPerMs, std::chrono::milliseconds step, int looks,
                       uint32_t srttMs = 20, SendTime start = kStart) {
    FreshnessGate g;
    std::size_t buffered = 300000;
    g.handedOver(buffered);
    g.observe(start, buffered, srttMs);
    for (int i = 1; i <= looks; ++i) {
        const auto left = static_cast<std::size_t>(bytesPerMs * static_cast<double>(step.count()));
        buffered = buffered > left ? buffered - left : 0;
        g.observe(start + i * step, buffered, srttMs);
    }
    return g;
}

using Verdict = FreshnessGate::Verdict;

TEST(FreshnessGate, NothingAheadAlwaysGoesAndUnknownPathsTakeOneAtATime) {
    FreshnessGate fresh;
    EXPECT_EQ(fresh.judge(240000, 0ms), Verdict::Go);  // nothing ahead: as early as it can be
    EXPECT_EQ(fresh.judge(1, -1ms), Verdict::Late);    // its lifetime has passed
    fresh.handedOver(100000);
    // Something waits and the path's rate is not known yet: the next one waits too.
    EXPECT_EQ(fresh.judge(1, 300ms), Verdict::Wait);
    fresh.observe(kStart, 0, 20);  // all of it acknowledged
    EXPECT_EQ(fresh.judge(100000, 300ms), Verdict::Go);
}

TEST(FreshnessGate, AMessageGoesOnlyIfWhatWaitsAheadAndItselfArriveWithinItsLifetime) {
    // 1,000 bytes/ms (8 Mbit/s), 20 ms round trip; 200,000 bytes still waiting after the
    // last look. A 100,000-byte frame then arrives after 300 ms + 10 ms.
    auto g = busyPath(1000, 50ms, 2);
    ASSERT_NEAR(g.rateBytesPerMs(), 1000, 1);
    ASSERT_EQ(g.buffered(), 200000u);
    EXPECT_EQ(g.baseRttMs(), 20u);
    struct Case {
        std::size_t size;
        std::chrono::milliseconds remaining;
        Verdict verdict;
    } cases[] = {
        {100000, 310ms, Verdict::Go},  {100000, 309ms, Verdict::Late},
        {10000, 220ms, Verdict::Go},   {10000, 219ms, Verdict::Late},
        {0, 210ms, Verdict::Go},       {100000, 2000ms, Verdict::Go},
        {100000, -1ms, Verdict::Late},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(g.judge(c.size, c.remaining), c.verdict) << c.size << " " << c.remaining.count();
    }
    // What was handed over since the last look counts as waiting ahead.
    g.handedOver(100000);
    EXPECT_EQ(g.judge(100000, 310ms), Verdict::Late);
    EXPECT_EQ(g.judge(100000, 410ms), Verdict::Go);
}

TEST(FreshnessGate, TheRateIsWhatThePathDeliveredOverTheLastSecond) {
    auto g = busyPath(1000, 50ms, 4);
    ASSERT_NEAR(g.rateBytesPerMs(), 1000, 1);
    // The path halves: within the second the rate moves between the two...
    std::size_t buffered = g.buffered() + 800000;
    g.handedOver(800000);
    SendTime t = kStart + 200ms;
    for (int i = 0; i < 8; ++i) {
        t += 50ms;
        buffered -= 25000;
        g.observe(t, buffered, 20);
    }
    EXPECT_NEAR(g.rateBytesPerMs(), (4 * 50000 + 8 * 25000) / (12 * 50.0), 1);
    // ...and then the slower one is the path's.
    for (int i = 0; i < 20; ++i) {
        t += 50ms;
        buffered -= 25000;
        g.observe(t, buffered, 20);
    }
    EXPECT_NEAR(g.rateBytesPerMs(), 500, 1);
    // A SACK that fills a gap frees much at once: a burst, smoothed over the second.
    buffered -= 100000;
    t += 50ms;
    g.observe(t, buffered, 20);
    EXPECT_NEAR(g.rateBytesPerMs(), (20 * 25000 + 100000) / (21 * 50.0), 1);
}

TEST(FreshnessGate, OnlySpansWithDataWaitingThroughoutMeasureThePath) {
    struct Case {
        const char* what;
        std::chrono::milliseconds step;
        uint32_t srttMs;
        int looks;
        double rate;  // 0: no sample
    } cases[] = {
        // Looks 10 ms apart, 30 ms in all: shorter than the shortest span, no sample yet.
        {"too short", 10ms, 20, 3, 0},
        // A span lasts at least a round trip: a 100 ms round trip and looks 20 ms apart
        // give one sample, of the whole span.
        {"a round trip", 20ms, 100, 5, 1000},
        {"one span", 50ms, 20, 1, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto g = busyPath(1000, c.step, c.looks, c.srttMs);
        EXPECT_NEAR(g.rateBytesPerMs(), c.rate, 1);
    }
    // Looks that find the buffer empty in between break the span: the idle time is not
    // charged to the path.
    FreshnessGate g;
    g.handedOver(100000);
    g.observe(kStart, 100000, 20);
    g.observe(kStart + 30ms, 0, 20);   // all acknowledged within 30 ms, then idle
    g.observe(kStart + 500ms, 0, 20);  // half a second with nothing to send
    g.handedOver(100000);
    g.observe(kStart + 520ms, 60000, 20);
    g.observe(kStart + 560ms, 20000, 20);
    EXPECT_NEAR(g.rateBytesPerMs(), 1000, 1);
}

TEST(FreshnessGate, TheBaseRoundTripIsTheLowestSeen) {
    FreshnessGate g;
    for (uint32_t srtt : {120u, 40u, 0u, 300u}) g.observe(kStart, 0, srtt);
    EXPECT_EQ(g.baseRttMs(), 40u);
}

}  // namespace
}  // namespace rtc
