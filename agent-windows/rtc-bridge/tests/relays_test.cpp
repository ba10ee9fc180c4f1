// Frames, control relay, quota and watch ticks, against the fake stack and fake clock.
#include "relays.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "phone_link.h"
#include "support/bridge_fixture.h"

namespace bridge::testing {
namespace {

using Lines = std::vector<std::string>;
using Sent = FakeDataChannel::Sent;

const std::string kA = "alpha-phone-1";  // short "alpha-ph"
const std::string kB = "bravo-phone-2";  // short "bravo-ph"

std::vector<Sent> texts(const Lines& l) {
    std::vector<Sent> out;
    for (const auto& s : l) out.push_back({s, false});
    return out;
}

std::string tickLine(const std::string& phone) {
    return R"({"ev":"watch_tick","phone":")" + phone + R"(","seconds":30})";
}

using FrameTest = BridgeTest;

TEST_F(FrameTest, LimitIs240000BytesExactly) {
    Phone a = connect(kA);
    events().clear();
    const std::string atLimit = '"' + std::string(240000 - 2, 'x') + '"';
    const std::string over = '"' + std::string(240001 - 2, 'x') + '"';

    handleFrame(over);
    EXPECT_EQ(
        events().lines(),
        Lines{logLine("⚠️ 直连帧超 240KB 被拦（234KB）——检查上游编码档")});
    EXPECT_TRUE(a.frames->sent().empty());

    events().clear();
    handleFrame(atLimit);
    // The refused frame was not counted: this one is #1.
    EXPECT_EQ(events().lines(), (Lines{logLine("🕳️ 帧入桥 #1（234KB）"),
                                       logLine("🕳️ 帧发出累计 1")}));
    EXPECT_EQ(a.frames->sent(), texts({atLimit}));
}

TEST_F(FrameTest, CadenceWithNoTargetLogsOnlyFramesIn) {
    for (int i = 0; i < 41; ++i) handleFrame(R"({"n":1})");
    EXPECT_EQ(
        events().lines(),
        (Lines{logLine("🕳️ 帧入桥 #1（0KB）"), logLine("🕳️ 帧入桥 #2（0KB）"),
               logLine("🕳️ 帧入桥 #3（0KB）"), logLine("🕳️ 帧入桥 #20（0KB）"),
               logLine("🕳️ 帧入桥 #40（0KB）")}));
}

TEST_F(FrameTest, CadenceWithTwoTargetsCountsEverySend) {
    Phone a = connect(kA);
    Phone b = connect(kB);
    const std::string frame(2048, 'f');
    for (int i = 0; i < 19; ++i) handleFrame(frame);
    events().clear();
    handleFrame(frame);  // #20
    EXPECT_EQ(events().lines(), (Lines{logLine("🕳️ 帧入桥 #20（2KB）"),
                                       logLine("🕳️ 帧发出累计 40")}));
    EXPECT_EQ(a.frames->sent().size(), 20u);
    EXPECT_EQ(b.frames->sent().size(), 20u);
    EXPECT_EQ(view(kA).framesSent, 20);
    EXPECT_EQ(view(kB).framesSent, 20);
}

// One immutable copy of a frame goes to every phone's channel, not one copy each.
TEST_F(FrameTest, EveryPhoneGetsTheSameCopyOfAFrame) {
    Phone a = connect(kA);
    Phone b = connect(kB);
    const std::string frame(4096, 'f');
    handleFrame(frame);
    const auto sa = a.frames->sharedSent();
    const auto sb = b.frames->sharedSent();
    ASSERT_EQ(sa.size(), 1u);
    ASSERT_EQ(sb.size(), 1u);
    EXPECT_EQ(sa[0].get(), sb[0].get());
    EXPECT_EQ(*sa[0], frame);
}

TEST_F(FrameTest, RawTextIsSentUnchanged) {
    Phone a = connect(kA);
    const std::vector<std::optional<std::string>> frames = {
        R"("a \"quoted\" \u00e9 string")", R"({"k": [1, 2],  "s":"x"})", "null", std::nullopt, "7"};
    for (const auto& f : frames) handleFrame(f);
    EXPECT_EQ(a.frames->sent(), texts({R"("a \"quoted\" \u00e9 string")",
                                       R"({"k": [1, 2],  "s":"x"})", "null", "", "7"}));
}

TEST_F(FrameTest, FailedSendIsLoggedPerTargetAndNotCounted) {
    Phone a = connect(kA);
    Phone b = connect(kB);
    Phone c = connect("charlie-phone-3");
    a.frames->failSends("message too large");
    b.frames->failSends("channel closed");
    events().clear();
    handleFrame("1");
    const auto lines = events().lines();
    EXPECT_EQ(events().count(logLine("⚠️ 帧发送失败：message too large")), 1u);
    EXPECT_EQ(events().count(logLine("⚠️ 帧发送失败：channel closed")), 1u);
    EXPECT_EQ(lines.back(), logLine("🕳️ 帧发出累计 1"));
    EXPECT_EQ(view(kA).framesSent, 0);
    EXPECT_EQ(view(kB).framesSent, 0);
    EXPECT_EQ(view("charlie-phone-3").framesSent, 1);

    // Still targets: the next frame is tried and fails again.
    events().clear();
    handleFrame("2");
    EXPECT_EQ(events().containing("帧发送失败").size(), 2u);
}

TEST_F(FrameTest, FallbackDuringTheFanOutTakesEffectWithTheNextFrame) {
    Phone a = connect(kA);
    Phone b = connect(kB);
    // Whichever phone is sent the frame first makes the other one fall back (and the other
    // is also stopped by quota), after the targets were taken.
    bool fired = false;
    auto fallOther = [&](const std::string& other) {
        return [&, other] {
            if (fired) return;
            fired = true;
            markFallen(other, "failed");
            handleQuota(other, true);
        };
    };
    a.frames->setSendHook(fallOther(kB));
    b.frames->setSendHook(fallOther(kA));
    handleFrame("1");
    EXPECT_EQ(a.frames->sent(), texts({"1"}));
    EXPECT_EQ(b.frames->sent(), texts({"1"}));
    EXPECT_EQ(events().containing("🔌").size(), 1u);

    handleFrame("2");
    const auto sentA = a.frames->sent().size();
    const auto sentB = b.frames->sent().size();
    EXPECT_EQ(sentA + sentB, 3u) << "the fallen phone got frame 1 but not frame 2";
    EXPECT_EQ(std::max(sentA, sentB), 2u);
}

TEST_F(FrameTest, OnlyOpenEnabledFramesChannelsAreTargets) {
    Phone a = connect(kA);
    auto pcB = answer(kB);  // answered, but its frames channel never announced
    auto unknown = pcB->announce("Frames");
    handleQuota(kA, true);
    handleFrame("1");
    EXPECT_TRUE(a.frames->sent().empty());
    EXPECT_TRUE(unknown->sent().empty());
    handleQuota(kA, false);
    handleFrame("2");
    EXPECT_EQ(a.frames->sent(), texts({"2"}));
}

using ControlTest = BridgeTest;

TEST_F(ControlTest, ControlMessagesBecomeInputEvents) {
    Phone a = connect(kA);
    struct Case {
        std::string message;
        bool binary;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {R"( { "b" : 1 , "a" : [ 1 , 2 ] } )", false, R"({"data":{"b":1,"a":[1,2]},"ev":"input"})"},
        {R"({"t":"<tap> & go"})", false,
         R"({"data":{"t":"\u003ctap\u003e \u0026 go"},"ev":"input"})"},
        {"42", false, R"({"data":42,"ev":"input"})"},
        {R"({"op":"key"})", true, R"({"data":{"op":"key"},"ev":"input"})"},
        {R"("str\n")", false, R"({"data":"str\n","ev":"input"})"},
        {"not json", false, std::nullopt},
        {R"({"a":1}{"b":2})", false, std::nullopt},
        {"1 2", false, std::nullopt},
        {"", false, std::nullopt},
        {"   ", true, std::nullopt},
        // Invalid UTF-8 inside a string passes through untouched, as in host lines.
        {"\"a\xff\"", false, "{\"data\":\"a\xff\",\"ev\":\"input\"}"},
        // The nesting limit of host lines: the value itself is the first level.
        {std::string(10000, '[') + std::string(10000, ']'), false,
         "{\"data\":" + std::string(10000, '[') + std::string(10000, ']') + ",\"ev\":\"input\"}"},
        {std::string(10001, '[') + std::string(10001, ']'), false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.substr(0, 40));
        events().clear();
        a.ctl->deliver(c.message, c.binary);
        EXPECT_EQ(events().lines(), c.expected ? Lines{*c.expected} : Lines{});
    }
    EXPECT_TRUE(a.ctl->sent().empty()) << "input is never echoed";
}

TEST_F(ControlTest, InputWhoseLineTheHostCannotReadIsDropped) {
    // The host reads our lines with the same limit as we read its own: an "input" line
    // over it would break its reader, so it is never written. What counts is the line,
    // not the message: white space goes before the limit is applied.
    Phone a = connect(kA);
    const std::size_t overhead = std::string(R"({"data":,"ev":"input"})").size() + 1;  // and "\n"
    auto stringOf = [](std::size_t bytes) { return '"' + std::string(bytes - 2, 'x') + '"'; };
    struct Case {
        std::string message;
        std::size_t lineBytes;  // 0: no line
    };
    const std::vector<Case> cases = {
        {stringOf(kMaxLineBytes - overhead), kMaxLineBytes},
        {stringOf(kMaxLineBytes - overhead + 1), 0},
        {stringOf(1200000), 0},
        // A character escaped on output makes the line longer than the message.
        {'"' + std::string(kMaxLineBytes / 6, '<') + '"', 0},
        {std::string(1200000, ' ') + R"({"op": "tap"})" + std::string(1200000, '\n'),
         std::string(R"({"data":{"op":"tap"},"ev":"input"})").size() + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.size());
        events().clear();
        a.ctl->deliver(c.message, false);
        const auto lines = events().lines();
        ASSERT_EQ(lines.size(), c.lineBytes ? 1u : 0u);
        if (c.lineBytes) {
            EXPECT_EQ(lines[0].size() + 1, c.lineBytes);
        }
    }
    // The relay goes on as before.
    events().clear();
    a.ctl->deliver("7", false);
    EXPECT_EQ(events().lines(), Lines{R"({"data":7,"ev":"input"})"});
}

TEST_F(ControlTest, PeerErrorGoesToEveryControlChannelButFallenOnes) {
    Phone a = connect(kA);
    Phone b = connect(kB);
    Phone c = connect("charlie-phone-3");
    c.pc->fireIceState(rtc::IceState::Failed);
    a.ctl->failSends("stream reset");  // ignored; the walk goes on
    events().clear();

    handlePeerError(R"("bad \"token\"")");
    handlePeerError(std::nullopt);
    handlePeerError(R"({"code": 7})");
    EXPECT_TRUE(a.ctl->sent().empty());
    EXPECT_EQ(b.ctl->sent(), texts({R"("bad \"token\"")", "", R"({"code": 7})"}));
    EXPECT_TRUE(c.ctl->sent().empty());
    EXPECT_TRUE(events().lines().empty()) << "a broadcast says nothing";
}

using QuotaTest = BridgeTest;

TEST_F(QuotaTest, StopIsLoggedAllowIsSilentUnknownPhoneIsIgnored) {
    Phone a = connect(kA);
    events().clear();
    handleQuota(kA, true);
    EXPECT_EQ(events().lines(),
              Lines{logLine("🛑 手机 alpha-ph… 画面时长到点，停发直连帧")});
    EXPECT_FALSE(view(kA).framesEnabled);
    EXPECT_TRUE(view(kA).frames) << "the quota stops frames only";

    events().clear();
    handleQuota(kA, false);
    handleQuota("ghost-phone", true);
    handleQuota("ghost-phone", false);
    EXPECT_TRUE(events().lines().empty());
    EXPECT_TRUE(view(kA).framesEnabled);
    EXPECT_FALSE(view("ghost-phone").exists);
}

using TickTest = BridgeTest;

TEST_F(TickTest, TickerNeverStartsWithoutAFramesChannel) {
    auto pc = answer(kA);
    auto ctl = pc->announce("ctl");
    ctl->open();
    const auto threads = clock.spawned();
    handleFrame("1");
    clock.advanceAndSettle(std::chrono::minutes(10));
    EXPECT_EQ(clock.spawned(), threads);
    EXPECT_TRUE(events().containing("watch_tick").empty());
}

TEST_F(TickTest, TicksEvery30SecondsForPhonesThatWereSentFrames) {
    Phone a = connect(kA);  // the ticker starts here
    Phone b = connect(kB);  // 300 ms later
    handleFrame("1");
    events().clear();

    clock.advanceAndSettle(29700ms - 1ms);
    EXPECT_TRUE(events().lines().empty());
    clock.advanceAndSettle(1ms);
    EXPECT_EQ(events().lines().size(), 2u);
    EXPECT_EQ(events().count(tickLine(kA)), 1u);
    EXPECT_EQ(events().count(tickLine(kB)), 1u);
    EXPECT_EQ(view(kA).framesSent, 0);

    // Only A is sent a frame in the next period.
    handleQuota(kB, true);
    handleFrame("2");
    handleQuota(kB, false);
    events().clear();
    clock.advanceAndSettle(30s);
    EXPECT_EQ(events().lines(), Lines{tickLine(kA)});

    // Nothing sent: no tick.
    events().clear();
    clock.advanceAndSettle(30s);
    EXPECT_TRUE(events().lines().empty());
}

TEST_F(TickTest, StoppedPhoneIsSkippedThenReportedForItsOldCount) {
    Phone a = connect(kA);
    handleFrame("1");
    handleFrame("2");
    handleQuota(kA, true);
    events().clear();
    clock.advanceAndSettle(30s);
    EXPECT_TRUE(events().lines().empty());
    EXPECT_EQ(view(kA).framesSent, 2);

    handleQuota(kA, false);  // no frame sent in this period
    clock.advanceAndSettle(30s);
    EXPECT_EQ(events().lines(), Lines{tickLine(kA)});
    events().clear();
    clock.advanceAndSettle(30s);
    EXPECT_TRUE(events().lines().empty());
}

TEST_F(TickTest, FallenPhoneIsSkipped) {
    Phone a = connect(kA);
    handleFrame("1");
    a.pc->fireIceState(rtc::IceState::Failed);
    events().clear();
    clock.advanceAndSettle(60s);
    EXPECT_TRUE(events().lines().empty());
}

TEST_F(TickTest, LateTicksAreDroppedAndFramesDuringATickCountLater) {
    Phone a = connect(kA);  // ticker starts at t=0
    for (int i = 0; i < 3; ++i) handleFrame("f");
    events().clear();

    // The host stops reading during the first tick's event: the ticker is held in emit.
    events().blockOn("watch_tick");
    clock.advance(30s);
    ASSERT_TRUE(events().waitBlocked());
    handleFrame("f");    // #4: no log line, counted after the ticker's snapshot
    clock.advance(65s);  // now t=95: the ticks of 60 and 90 fall while it is held
    events().blockOn("watch_tick");
    events().release();
    // One late tick runs at once; the frame sent during the first tick is in it.
    ASSERT_TRUE(events().waitBlocked());
    handleFrame("f");
    events().release();
    clock.waitIdle();
    EXPECT_EQ(events().count(tickLine(kA)), 2u) << "only one late tick is kept";
    EXPECT_EQ(view(kA).framesSent, 1);

    // The schedule keeps its phase: the next tick is at t=120, not 30 s after the late one.
    clock.advanceAndSettle(24999ms);
    EXPECT_EQ(events().count(tickLine(kA)), 2u);
    clock.advanceAndSettle(1ms);
    EXPECT_EQ(events().count(tickLine(kA)), 3u);
    EXPECT_EQ(view(kA).framesSent, 0);
}

// A machine that sleeps (or a stopped process) wakes long after a deadline: one tick at
// wake, then the regular schedule, whatever the stall's length. Frames keep coming, so
// every tick that runs has something to report.
struct Stall {
    double periods;  // the stall's length in ticker periods
    bool inTick;     // stalled while emitting the tick at 30 s, rather than while sleeping
};

void PrintTo(const Stall& s, std::ostream* os) {
    *os << s.periods << " periods " << (s.inTick ? "in a tick" : "asleep");
}

class TickStallTest : public BridgeTest, public ::testing::WithParamInterface<Stall> {};

TEST_P(TickStallTest, OneTickAtWakeThenTheRegularSchedule) {
    const Stall c = GetParam();
    Phone a = connect(kA);
    const auto start = clock.now();  // the ticker's phase
    // Past the frames that write a progress line, so a frame never waits for a held tick.
    for (int i = 0; i < 3; ++i) handleFrame("f");
    events().clear();
    const auto stall = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(30.0 * c.periods));
    // The tick that runs at wake (or the one held across the stall) is held in emit, and
    // frames come meanwhile, as a host delivers what it wrote while the bridge was away:
    // a second tick at wake would have them to report.
    events().blockOn("watch_tick");
    if (c.inTick) {
        clock.advance(30s - (clock.now() - start));
        ASSERT_TRUE(events().waitBlocked());
        clock.advance(stall);
    } else {
        clock.advanceAndSettle(20s - (clock.now() - start));
        clock.advance(stall);
        ASSERT_TRUE(events().waitBlocked());
    }
    const auto wake = clock.now();
    handleFrame("f");
    events().release();
    ASSERT_TRUE(clock.waitIdle());
    const size_t atWake = events().count(tickLine(kA));
    if (c.inTick) {
        // The held tick, and at most one that fell while it was held.
        EXPECT_GE(atWake, 1u);
        EXPECT_LE(atWake, 2u);
    } else {
        EXPECT_EQ(atWake, 1u);
    }
    // The next tick keeps the phase of the start.
    handleFrame("f");
    const auto nextTick = start + ((wake - start) / 30s + 1) * 30s;
    clock.advanceAndSettle(nextTick - wake - 1ms);
    EXPECT_EQ(events().count(tickLine(kA)), atWake);
    clock.advanceAndSettle(1ms);
    EXPECT_EQ(events().count(tickLine(kA)), atWake + 1);
    (void)a;
}

INSTANTIATE_TEST_SUITE_P(Stalls, TickStallTest,
                         ::testing::Values(Stall{0.5, false}, Stall{1, false}, Stall{1.5, false},
                                           Stall{2, false}, Stall{10, false}, Stall{0.5, true},
                                           Stall{1, true}, Stall{1.5, true}, Stall{2, true},
                                           Stall{10, true}));

}  // namespace
}  // namespace bridge::testing
