#include "relays.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "host_link.h"

namespace bridge {

namespace {

using namespace std::chrono_literals;

// The host bills watch time in these steps; "seconds" of every tick is this constant.
constexpr auto kTickPeriod = 30s;
constexpr std::int64_t kTickSeconds = 30;

// Frame numbers worth a progress line: the first three, then every 20th.
bool isCadence(std::int64_t n) {
    return n <= 3 || n % 20 == 0;
}

std::int64_t sizeKB(std::size_t bytes) {
    return static_cast<std::int64_t>(bytes / 1024);
}

// One watch tick: every phone that was sent frames and may still get them.
void watchTick() {
    struct Due {
        Peer* peer;
        std::string phoneID;
        std::int64_t sent;
    };
    std::vector<Due> due;
    {
        std::lock_guard<std::mutex> lock(peersMu);
        for (auto& [id, p] : peers) {
            if (p.dcFrames && p.framesEnabled && p.framesSent > 0)
                due.push_back(Due{&p, p.phoneID, p.framesSent});
        }
    }
    for (const Due& d : due) {
        emit(Ev{{"ev", "watch_tick"}, {"phone", d.phoneID}, {"seconds", kTickSeconds}});
        // Subtract what was reported rather than zeroing: a frame sent since the snapshot
        // belongs to the next period, not to nobody.
        std::lock_guard<std::mutex> lock(peersMu);
        d.peer->framesSent -= d.sent;
    }
}

// Ticks every period from the start, the first one period after it. A tick that falls
// while the previous one is still being emitted (a host slow to read) waits, but only one.
// Deadlines that passed while the ticker was not running at all (the machine asleep, the
// process stopped) are dropped before the due tick is emitted, so a wake-up brings one
// tick and then the regular schedule, never a burst that credits time nobody watched.
void tickerLoop(const RuntimePtr& rt) {
    auto next = rt->now() + kTickPeriod;
    for (;;) {
        if (!rt->sleepUntil(next)) return;
        const auto now = rt->now();
        while (next <= now) next += kTickPeriod;
        watchTick();
    }
}

}  // namespace

void handleFrame(std::optional<std::string> raw) {
    auto shared = std::make_shared<const std::string>(raw ? std::move(*raw) : std::string());
    const std::string& text = *shared;
    if (text.size() > kFrameLimit) {
        logf("⚠️ 直连帧超 240KB 被拦（%dKB）——检查上游编码档",
             {sizeKB(text.size())});
        return;
    }
    ++frameIn;
    const bool cadence = isCadence(frameIn);
    if (cadence) logf("🕳️ 帧入桥 #%d（%dKB）", {frameIn, sizeKB(text.size())});

    // The handles are copied with the test, in one hold: a fallback or quota stop after
    // this point does not stop this frame, and sends never run under the lock.
    struct Target {
        Peer* peer;
        std::shared_ptr<rtc::DataChannel> dc;
    };
    std::vector<Target> targets;
    {
        std::lock_guard<std::mutex> lock(peersMu);
        for (auto& [id, p] : peers) {
            if (p.dcFrames && p.framesEnabled) targets.push_back(Target{&p, p.dcFrames});
        }
    }
    if (targets.empty()) return;

    for (const Target& t : targets) {
        // Only queues: a slow phone never holds up the command loop.
        if (rtc::Status st = t.dc->sendSharedText(shared); !st) {
            logf("⚠️ 帧发送失败：%v", {st.message()});
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(peersMu);
            ++t.peer->framesSent;
        }
        ++frameOut;
    }
    if (cadence) logf("🕳️ 帧发出累计 %d", {frameOut});
}

void handleQuota(const std::string& phoneID, bool exhausted) {
    std::lock_guard<std::mutex> lock(peersMu);
    Peer* p = findPeer(phoneID);
    if (p == nullptr) return;
    p->framesEnabled = !exhausted;
    if (exhausted)
        logf("🛑 手机 %s… 画面时长到点，停发直连帧", {shortID(phoneID)});
}

void handlePeerError(const std::optional<std::string>& raw) {
    static const std::string kEmpty;
    const std::string& text = raw ? *raw : kEmpty;
    // Held across the sends (each only queues), so no phone is reset or falls back
    // halfway through the broadcast.
    std::lock_guard<std::mutex> lock(peersMu);
    for (auto& [id, p] : peers) {
        if (p.dcCtl) (void)p.dcCtl->sendText(text);
    }
}

void relayControlInput(std::string_view bytes) {
    if (bytes.empty()) return;
    std::optional<std::string> value = compactJson(bytes);
    if (!value) return;
    emit(Ev{{"ev", "input"}, {"data", RawJson{std::move(value)}}});
}

void ensureTick(Peer& /*peer*/) {
    tickOnce.call([] {
        RuntimePtr rt = currentRuntime();
        rt->spawnThread([rt] { tickerLoop(rt); });
    });
}

}  // namespace bridge
