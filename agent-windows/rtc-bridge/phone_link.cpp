#include "phone_link.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "host_link.h"
#include "relays.h"

namespace bridge {

namespace {

using namespace std::chrono_literals;

// Offers often come in bursts (a phone retrying while its network settles); only the last
// of a burst is worth a connection.
constexpr auto kOfferSettle = 300ms;
// A "disconnected" report is given this long to come back before the link is given up.
constexpr auto kDisconnectGrace = 5s;
// How much of the offer the progress log shows.
constexpr std::size_t kOfferLogBytes = 300;
// How much of a local candidate the progress log shows.
constexpr std::size_t kCandidateLogBytes = 60;

constexpr std::string_view kIcePwdAttr = "a=ice-pwd:";

// The number of bytes of the UTF-8 character led by `lead`; 1 for a byte that leads none,
// so stray bytes are masked one by one.
std::size_t utf8Length(unsigned char lead) {
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC2) return 2;
    return 1;
}

// True when `id` still names the offer whose generation is `gen`. Under peersMu.
bool isCurrent(const std::string& phoneID, std::int64_t gen) {
    const Peer* p = findPeer(phoneID);
    return p != nullptr && p->gen == gen;
}

// The fallback itself. With `gen`, a report from a connection that a newer offer has
// replaced acts on nothing; the test and the clearing are one hold of peersMu, so a new
// offer can never slip between them.
void fallBack(const std::string& phoneID, const std::string& stateName,
              std::optional<std::int64_t> gen) {
    std::shared_ptr<rtc::DataChannel> frames;
    std::shared_ptr<rtc::DataChannel> ctl;
    {
        std::lock_guard<std::mutex> lock(peersMu);
        Peer* p = findPeer(phoneID);
        if (p == nullptr) return;
        if (gen && p->gen != *gen) return;
        if (!p->dcFrames && p->fallen) return;  // this loss has been handled
        // Moved out, not reset, so no channel handle is released under the lock.
        frames = std::move(p->dcFrames);
        ctl = std::move(p->dcCtl);
        p->dcFrames.reset();
        p->dcCtl.reset();
        p->fallen = true;
    }
    if (!frames) return;  // no frames were flowing: nothing to tell the host
    logf("🔌 直连断开（手机 %s…）：画面自动回落云端省流档，等手机自动重连", {shortID(phoneID)});
    emit(Ev{{"ev", "p2p_state"}, {"phone", phoneID}, {"active", false}});
    emit(Ev{{"ev", "telemetry"},
            {"kind", "p2p_agent_fall"},
            {"data", EvMap{{"phone", shortID(phoneID)}, {"state", stateName}}}});
}

// One per "disconnected" report, on a thread of its own so the stack's notification thread
// never sleeps. It judges whatever connection the phone has when it fires.
void graceTimer(const RuntimePtr& rt, const std::string& phoneID) {
    if (!rt->sleepUntil(rt->now() + kDisconnectGrace)) return;
    rtc::PeerConnectionPtr pc;
    {
        std::lock_guard<std::mutex> lock(peersMu);
        const Peer* p = findPeer(phoneID);
        if (p == nullptr || !p->pc) return;
        pc = p->pc;
    }
    const rtc::IceState state = pc->iceState();
    if (state != rtc::IceState::Disconnected && state != rtc::IceState::Failed) return;
    logf("⚠️ 直连暂断 5 秒未缓过来（手机 %s…），判回落", {shortID(phoneID)});
    markFallen(phoneID, rtc::iceStateName(state));
}

void onIceState(const RuntimePtr& rt, const std::string& phoneID, std::int64_t gen,
                rtc::IceState state) {
    // Logged for every connection, replaced ones included: the line shows what the stack
    // reported, even when it no longer matters.
    logf("🕳️ ICE 状态（%s…）：%s", {shortID(phoneID), rtc::iceStateName(state)});
    switch (state) {
        case rtc::IceState::Disconnected: {
            bool current;
            {
                std::lock_guard<std::mutex> lock(peersMu);
                current = isCurrent(phoneID, gen);
            }
            if (current) rt->spawnThread([rt, phoneID] { graceTimer(rt, phoneID); });
            return;
        }
        case rtc::IceState::Failed:
        case rtc::IceState::Closed:
            // A replaced connection's late "closed" must not clear the new link's channels.
            fallBack(phoneID, rtc::iceStateName(state), gen);
            return;
        default:
            return;
    }
}

void onFramesOpen(Peer& peer, const std::string& phoneID, std::int64_t gen) {
    {
        std::lock_guard<std::mutex> lock(peersMu);
        if (!isCurrent(phoneID, gen)) return;
    }
    logf("🕳️✅ P2P 直连已开（手机 %s…）：画面走直连，云端零流量",
         {shortID(phoneID)});
    emit(Ev{{"ev", "p2p_state"}, {"phone", phoneID}, {"active", true}});
    emit(Ev{{"ev", "telemetry"},
            {"kind", "p2p_agent_open"},
            {"data", EvMap{{"phone", shortID(phoneID)}}}});
    ensureTick(peer);
}

void onChannelAnnounced(Peer& peer, const std::string& phoneID, std::int64_t gen,
                        const std::shared_ptr<rtc::DataChannel>& dc) {
    const std::string label = dc->label();
    enum class Filed { Frames, Ctl, Loxen, Unknown } filed = Filed::Unknown;
    {
        std::lock_guard<std::mutex> lock(peersMu);
        // A channel of a replaced connection files nothing and says nothing.
        if (!isCurrent(phoneID, gen)) return;
        if (label == "frames") {
            peer.dcFrames = dc;
            peer.fallen = false;
            filed = Filed::Frames;
        } else if (label == "ctl") {
            peer.dcCtl = dc;
            filed = Filed::Ctl;
        } else if (label == "loxen") {
            peer.dcLoxen = dc;
            filed = Filed::Loxen;
        }
    }
    logf("🕳️ 数据通道注册：%s", {label});
    switch (filed) {
        case Filed::Loxen:
            logf("🕳️ 回声通道已开（手机 %s…，rtctest 验收中）",
                 {shortID(phoneID)});
            break;
        case Filed::Frames:
            dc->onOpen([&peer, phoneID, gen] { onFramesOpen(peer, phoneID, gen); });
            break;
        case Filed::Ctl:
            logf("🕳️ 控制通道已开（手机 %s…）：操作指令走直连",
                 {shortID(phoneID)});
            break;
        case Filed::Unknown:
            // Left open: closing it would be a decision about the phone's own protocol.
            logf("⚠️ 未知数据通道 %s，忽略", {label});
            break;
    }
    // The stack delivers no message before this handler returns, so none is lost. A weak
    // reference: the channel owns its handler, and a strong one would keep it alive forever.
    std::weak_ptr<rtc::DataChannel> weak = dc;
    dc->onMessage([&peer, weak](std::string_view bytes, bool /*binary*/) {
        if (auto channel = weak.lock()) onChannelMessage(peer, *channel, bytes);
    });
}

void onLocalCandidate(const std::string& phoneID, const std::optional<rtc::LocalCandidate>& c) {
    if (!c) {
        logf("🕳️ 本端候选收集完毕");
        return;
    }
    const std::string& text = c->text();
    logf("🕳️ 本端候选出: %s", {std::string_view(text).substr(0, kCandidateLogBytes)});
    emit(Ev{{"ev", "rtc"}, {"kind", "candidate"}, {"candidate", text}, {"peer", phoneID}});
}

// What an offer's reset on the command loop hands to the offer's own thread.
struct OfferReset {
    Peer* peer = nullptr;
    std::int64_t gen = 0;
    // The connection and channels the reset detached; their last references.
    rtc::PeerConnectionPtr oldPc;
    std::shared_ptr<rtc::DataChannel> oldChannels[3];
};

// Makes `pc` the phone's connection and takes the candidates that waited for it, in one
// hold: a candidate is either taken here or finds `pc` set, and so reaches `pc` exactly
// once. When a later offer of the phone has arrived, `pending` is that offer's, and `pc`
// is closed instead; returns false then.
bool storeConnection(Peer& peer, std::int64_t gen, const rtc::PeerConnectionPtr& pc,
                     std::vector<std::string>& taken) {
    {
        std::lock_guard<std::mutex> lock(peersMu);
        if (peer.gen == gen) {
            peer.pc = pc;
            taken.swap(peer.pending);
            return true;
        }
    }
    pc->close();
    return false;
}

void answerOffer(const RuntimePtr& rt, OfferReset reset, const std::string& sdp,
                 const std::string& phoneID) {
    // First the connection this offer replaces, so that its last reports ("closed" among
    // them) come during the settle. close() calls no handler and waits for none, but it
    // does wait for the teardown, which is why it is done here and not on the loop.
    if (reset.oldPc) reset.oldPc->close();
    reset.oldPc.reset();
    for (auto& dc : reset.oldChannels) dc.reset();
    Peer* const peer = reset.peer;
    const std::int64_t gen = reset.gen;

    logf("🕳️ 收到 P2P 打洞请求（手机 %s…），应答中", {shortID(phoneID)});
    const auto settled = rt->now() + kOfferSettle;
    // What the stack sets up once (the SCTP library, the crypto library's first use) would
    // otherwise come after the settle, on the first phone's clock; here it overlaps the
    // settle, which still ends 300 ms after the offer.
    if (rt->prepareConnections) rt->prepareConnections();
    if (!rt->sleepUntil(settled)) return;
    {
        std::lock_guard<std::mutex> lock(peersMu);
        if (peer->gen != gen) return;  // a later offer of this phone takes over
    }

    auto created = rt->createConnection(connectionConfiguration());
    if (!created) {
        logf("❌ 建 PeerConnection 失败：%v", {created.message()});
        // What waited for this connection is dropped with it, not left for the phone's
        // next one.
        std::vector<std::string> dropped;
        std::lock_guard<std::mutex> lock(peersMu);
        if (peer->gen == gen) dropped.swap(peer->pending);
        return;
    }
    rtc::PeerConnectionPtr pc = std::move(created.value());
    // A later offer that came while the connection was being created takes over at once.
    bool superseded;
    {
        std::lock_guard<std::mutex> lock(peersMu);
        superseded = peer->gen != gen;
    }
    if (superseded) {
        pc->close();
        return;
    }

    // Handlers capture the phone ID and this offer's generation, never the connection:
    // reports of a connection that a later offer replaced are recognised and act on nothing.
    pc->onLocalCandidate(
        [phoneID](std::optional<rtc::LocalCandidate> c) { onLocalCandidate(phoneID, c); });
    pc->onDataChannel([peer, phoneID, gen](std::shared_ptr<rtc::DataChannel> dc) {
        if (dc) onChannelAnnounced(*peer, phoneID, gen, dc);
    });
    pc->onIceStateChange(
        [rt, phoneID, gen](rtc::IceState state) { onIceState(rt, phoneID, gen, state); });

    logf("🕳️ 对端 offer（%dB）: %s", {sdp.size(), offerLogExcerpt(sdp)});

    // The connection is stored only once it has the offer: before that it would refuse
    // every candidate handed to it, so until then they wait in `pending`.
    std::vector<std::string> taken;
    if (rtc::Status st = pc->setRemoteDescription(rtc::SdpType::Offer, sdp); !st) {
        logf("❌ 录入对端描述失败：%v", {st.message()});
        // Kept for the phone's next offer to close; what waited for it would be refused.
        storeConnection(*peer, gen, pc, taken);
        return;
    }
    const auto remoteType = pc->remoteDescriptionType();
    logf("🕳️ 录入完成，远端描述类型=%v",
         {remoteType ? rtc::sdpTypeName(*remoteType) : ""});
    if (!storeConnection(*peer, gen, pc, taken)) return;

    // Candidates that came before the connection was stored. Later ones went to it
    // directly and may have been added first; ICE does not mind the order. A refused one
    // is simply lost, as it would have been had it come late.
    for (const std::string& candidate : taken) (void)pc->addRemoteCandidate(candidate);
    if (!taken.empty()) logf("🕳️ 补入拆建期候选 %d 个", {taken.size()});

    auto answer = pc->createAnswer();
    if (!answer) {
        logf("❌ 生成应答失败：%v", {answer.message()});
        return;
    }
    // Starts local gathering: candidate events may reach the host before the answer.
    if (rtc::Status st = pc->setLocalDescription(rtc::SdpType::Answer, answer.value()); !st) {
        logf("❌ 写入本端描述失败：%v", {st.message()});
        return;
    }
    {
        // Checked and emitted in one hold: a later offer's reset either comes first (and
        // this answer, for a closed connection, is never sent) or after the answer is out.
        std::lock_guard<std::mutex> lock(peersMu);
        if (peer->gen != gen) return;
        emit(Ev{{"ev", "rtc"}, {"kind", "answer"}, {"sdp", answer.value()}, {"peer", phoneID}});
    }
    logf("🕳️ P2P 应答已送出（手机 %s…），等打洞结果…", {shortID(phoneID)});
}

}  // namespace

rtc::Configuration connectionConfiguration() {
    rtc::Configuration config;
    config.iceServers = {"stun:" LOXEN_STUN_HOST ":3478", "stun:" LOXEN_STUN_HOST ":5349"};
    return config;
}

std::string offerLogExcerpt(std::string_view sdp) {
    const std::string_view head = sdp.substr(0, kOfferLogBytes);
    std::string out;
    out.reserve(head.size());
    std::size_t i = 0;
    while (i < head.size()) {
        if (head.substr(i, kIcePwdAttr.size()) != kIcePwdAttr) {
            out += head[i++];
            continue;
        }
        out += kIcePwdAttr;
        i += kIcePwdAttr.size();
        // The value runs to the end of its line, or to the cut.
        while (i < head.size() && head[i] != '\r' && head[i] != '\n') {
            out += '*';
            // A character's continuation bytes only: a broken sequence never swallows
            // the line end after it.
            const std::size_t n = utf8Length(static_cast<unsigned char>(head[i]));
            std::size_t j = 1;
            while (j < n && i + j < head.size() &&
                   (static_cast<unsigned char>(head[i + j]) & 0xC0) == 0x80)
                ++j;
            i += j;
        }
    }
    return out;
}

void handleOffer(std::string sdp, std::string phoneID) {
    const RuntimePtr rt = currentRuntime();

    // The reset runs here, on the command loop, before the next line is read: a candidate
    // written right behind the offer then waits in `pending` for this offer's connection
    // instead of being dropped or handed to the connection this offer replaces. The old
    // connection is only detached: closing it waits for its teardown, which the loop must
    // not, so its last reference goes to the offer's thread.
    OfferReset reset;
    {
        std::lock_guard<std::mutex> lock(peersMu);
        Peer& peer = findOrCreatePeer(phoneID);
        reset.peer = &peer;
        reset.oldPc = std::move(peer.pc);
        peer.pc.reset();
        // Moved out, not reset, so no channel handle is released on the loop either.
        reset.oldChannels[0] = std::move(peer.dcFrames);
        reset.oldChannels[1] = std::move(peer.dcCtl);
        reset.oldChannels[2] = std::move(peer.dcLoxen);
        peer.dcFrames.reset();
        peer.dcCtl.reset();
        peer.dcLoxen.reset();
        peer.fallen = false;
        peer.framesEnabled = true;
        reset.gen = ++peer.gen;
    }
    // Moved all the way into the thread: the loop keeps no copy of the old connection.
    rt->spawnThread([rt, reset = std::move(reset), sdp = std::move(sdp),
                     phoneID = std::move(phoneID)]() mutable {
        answerOffer(rt, std::move(reset), sdp, phoneID);
    });
}

void handleCandidate(const std::string& candidate, const std::string& phoneID) {
    rtc::PeerConnectionPtr pc;
    {
        std::lock_guard<std::mutex> lock(peersMu);
        Peer* p = findPeer(phoneID);
        if (p == nullptr) return;
        if (!p->pc) {
            p->pending.push_back(candidate);
            return;
        }
        pc = p->pc;
    }
    // Whatever the connection makes of it, the host hears nothing.
    (void)pc->addRemoteCandidate(candidate);
}

void onChannelMessage(Peer& /*peer*/, rtc::DataChannel& channel, std::string_view bytes) {
    const std::string label = channel.label();
    if (label == "ctl") {
        relayControlInput(bytes);
    } else if (label == "loxen") {
        // Always binary (PPID 53, or 57 when empty), whatever the phone sent; the phone's
        // connection test compares bytes. A failed echo is the test's to notice.
        (void)channel.sendBinary(bytes);
    }
}

void markFallen(const std::string& phoneID, const std::string& stateName) {
    fallBack(phoneID, stateName, std::nullopt);
}

}  // namespace bridge
