// Our SCTP association against a browser-like peer built on raw usrsctp, both in this
// process, wired back to back through a fake wire (no DTLS: packets go straight across).
#include "rtc/sctp.h"

#include <gtest/gtest.h>
#include <usrsctp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <tuple>

#include "platform/record_heap.h"
#include "rtc/crc32c.h"
#include "tests/support/latch.h"
#include "tests/support/raw_sctp_peer.h"
#include "tests/support/sctp_recorder.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::Recorder;

// Bound for waiting on events; generous for a loaded 2-core machine.
constexpr auto kWait = 30s;

struct PeerMessage {
    uint16_t stream;
    uint32_t ppid;
    std::string bytes;
    bool unordered;
};

// The phone's side: a raw usrsctp socket configured the way browsers configure theirs,
// opening channels with DCEP and sending with explicit PPIDs.
class BrowserPeer : public SctpSink, public std::enable_shared_from_this<BrowserPeer> {
  public:
    explicit BrowserPeer(std::function<void()> wake) : wake_(std::move(wake)) {}

    void start(int rcvbuf = 1024 * 1024, int sndbuf = 4 * 1024 * 1024) {
        id_ = sctpRegister(std::static_pointer_cast<SctpSink>(shared_from_this()));
        sock_ = testing::openBrowserLikeSocket(id_, sndbuf, rcvbuf,
                                               {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT});
        ASSERT_NE(sock_, nullptr);
        ASSERT_TRUE(testing::connectBrowserLikeSocket(sock_, id_)) << std::strerror(errno);
    }

    // What a browser tab closing does: the association is aborted.
    void abort() {
        testing::abortSocket(sock_);
        sock_ = nullptr;
    }

    // The registry holds the peer; this lets it go.
    void shutdown() {
        if (sock_) usrsctp_close(sock_);
        sock_ = nullptr;
        if (id_) sctpDeregister(id_);
        id_ = 0;
    }

    void onSctpPacket(std::string_view packet) override {
        {
            std::lock_guard lk(outMu_);
            outbox_.emplace_back(packet);
        }
        wake_();
    }
    void onSctpEvent() override { wake_(); }

    std::vector<std::string> takeOutgoing() {
        std::lock_guard lk(outMu_);
        std::vector<std::string> v;
        v.swap(outbox_);
        return v;
    }
    uintptr_t id() const { return id_; }

    // What a browser sends for createDataChannel(label): an OPEN, PPID 50, ordered.
    void openChannel(uint16_t stream, const std::string& label,
                     ChannelType type = ChannelType::Reliable, uint32_t param = 0,
                     const std::string& protocol = "") {
        DcepOpen o;
        o.channelType = type;
        o.reliabilityParameter = param;
        o.label = label;
        o.protocol = protocol;
        send(stream, Ppid::Dcep, serializeDcepOpen(o));
    }
    // Queued in order and pushed into usrsctp as it takes them (from pump()).
    void send(uint16_t stream, Ppid ppid, std::string bytes) {
        pending_.push_back({stream, static_cast<uint32_t>(ppid), std::move(bytes), false});
        flush();
    }
    void resetStream(uint16_t stream) { ASSERT_EQ(testing::resetOutgoingStream(sock_, stream), 0); }

    void pump() {
        if (!sock_) return;
        if (!paused) read();
        flush();
    }

    std::size_t pendingSends() const { return pending_.size(); }
    // Everything handed to usrsctp has been acknowledged by our side.
    bool allAcked() {
        sctp_status st{};
        socklen_t len = sizeof st;
        if (usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_STATUS, &st, &len) != 0) return false;
        return pending_.empty() && st.sstat_unackdata == 0 && st.sstat_penddata == 0;
    }

    bool paused = false;  // stop reading (a phone that does not keep up)
    bool up = false;
    bool lost = false;
    std::vector<PeerMessage> received;
    std::vector<uint16_t> resetStreams;  // streams the other side reset towards us

  private:
    void flush() {
        while (up && !pending_.empty()) {
            auto& m = pending_.front();
            struct sctp_sndinfo si {};
            si.snd_sid = m.stream;
            si.snd_ppid = htonl(m.ppid);
            if (usrsctp_sendv(sock_, m.bytes.data(), m.bytes.size(), nullptr, 0, &si, sizeof si,
                              SCTP_SENDV_SNDINFO, 0) < 0)
                return;  // EWOULDBLOCK: our window is closed; retried at the next pump
            pending_.pop_front();
        }
    }

    void read() {
        testing::readAvailable(
            sock_, note_, data_,
            [&](const sctp_notification& nt, const std::string& raw) {
                if (nt.sn_header.sn_type == SCTP_ASSOC_CHANGE) {
                    if (nt.sn_assoc_change.sac_state == SCTP_COMM_UP) up = true;
                    if (nt.sn_assoc_change.sac_state == SCTP_COMM_LOST) lost = true;
                } else if (nt.sn_header.sn_type == SCTP_STREAM_RESET_EVENT &&
                           (nt.sn_strreset_event.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) {
                    for (size_t off = offsetof(sctp_stream_reset_event, strreset_stream_list);
                         off + 2 <= raw.size(); off += 2) {
                        uint16_t s;
                        std::memcpy(&s, raw.data() + off, 2);
                        resetStreams.push_back(s);
                    }
                }
            },
            [&](const sctp_rcvinfo& info, std::string&& bytes) {
                received.push_back({info.rcv_sid, ntohl(info.rcv_ppid), std::move(bytes),
                                    (info.rcv_flags & SCTP_UNORDERED) != 0});
            });
    }

    std::function<void()> wake_;
    uintptr_t id_ = 0;
    struct socket* sock_ = nullptr;
    std::mutex outMu_;
    std::vector<std::string> outbox_;
    std::deque<PeerMessage> pending_;
    std::string note_, data_;
};

// Owns both ends and a pump thread that plays the owner loop of each: it runs process(),
// carries packets across and sleeps until either side wakes it.
class Wire {
  public:
    // A message the phone sends must fit its send buffer (usrsctp refuses a bigger one).
    explicit Wire(SctpOptions options = {}, int peerRcvbuf = 1024 * 1024,
                  int peerSndbuf = 4 * 1024 * 1024) {
        peer = std::make_shared<BrowserPeer>([this] { poke(); });
        peer->start(peerRcvbuf, peerSndbuf);
        announceQueue = SerialQueue::create();
        SctpCallbacks cb;
        cb.wake = [this] {
            ++wakes;
            poke();
        };
        cb.announceQueue = announceQueue;
        cb.onChannel = [this](std::shared_ptr<DataChannel> ch) {
            std::function<void(std::shared_ptr<DataChannel>)> h;
            {
                std::lock_guard lk(handlerMu);
                h = onChannel;
            }
            if (h) h(std::move(ch));
        };
        auto a = SctpAssociation::create(options, cb);
        EXPECT_TRUE(a.isOk()) << (a.isOk() ? "" : a.message());
        if (a.isOk()) ours = std::move(a.value());
        pumpThread = std::jthread([this](std::stop_token st) { run(st); });
    }
    ~Wire() {
        pumpThread.request_stop();
        poke();
        pumpThread.join();
        std::lock_guard lk(wireMu);
        ours.reset();
        peer->shutdown();
        peer.reset();
    }

    // Runs f with both ends, the pump held off.
    template <class F>
    auto with(F f) {
        std::lock_guard lk(wireMu);
        return f(*ours, *peer);
    }
    // Waits until pred holds, checked after every pump turn and every 20 ms besides: some
    // predicates follow the handler threads, which signal nothing when they change them
    // (undeliveredBytes() falls only after a handler has returned and notified).
    bool waitUntil(const std::function<bool(SctpAssociation&, BrowserPeer&)>& pred,
                   std::chrono::seconds limit = kWait) {
        std::unique_lock lk(wireMu);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred(*ours, *peer)) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return false;
            turnCv.wait_until(lk, std::min(deadline, now + std::chrono::milliseconds(20)));
        }
        return true;
    }
    void setOnChannel(std::function<void(std::shared_ptr<DataChannel>)> h) {
        std::lock_guard lk(handlerMu);
        onChannel = std::move(h);
    }
    // Re-evaluates waitUntil predicates that depend on handlers rather than the pump.
    void notifyWaiters() {
        { std::lock_guard lk(wireMu); }
        turnCv.notify_all();
    }
    void poke() {
        {
            std::lock_guard lk(pokeMu);
            poked = true;
        }
        pokeCv.notify_one();
    }

    std::shared_ptr<BrowserPeer> peer;
    std::unique_ptr<SctpAssociation> ours;
    std::shared_ptr<SerialQueue> announceQueue;
    std::atomic<int> wakes{0};
    std::atomic<size_t> largestPacket{0};  // of ours, in bytes
    std::atomic<int> turns{0};
    std::atomic<int> idleWaitMs{60000};  // longer than kWait: a missing wake fails the test
    // Sees each packet of ours on its way to the phone, on the pump thread; set before the
    // traffic it watches.
    std::function<void(const std::string&)> onOurPacket;
    // Packets of ours for which this returns true are lost on the way (pump thread).
    std::function<bool(const std::string&)> loseOurPacket;
    // The phone's packets for which this returns true are lost on the way (pump thread).
    std::function<bool(const std::string&)> losePeerPacket;
    // Holds the phone's packets this long before they reach us (a long round trip).
    std::atomic<int> returnDelayMs{0};

  private:
    void run(std::stop_token st) {
        while (!st.stop_requested()) {
            {
                std::lock_guard lk(wireMu);
                if (ours) {
                    ours->process();
                    for (auto& p : ours->takeOutgoing()) {
                        if (p.size() > largestPacket) largestPacket = p.size();
                        if (onOurPacket) onOurPacket(p);
                        if (loseOurPacket && loseOurPacket(p)) continue;
                        sctpInput(peer->id(), p);
                    }
                    peer->pump();
                    const auto now = std::chrono::steady_clock::now();
                    const auto due = now + std::chrono::milliseconds(returnDelayMs.load());
                    for (auto& p : peer->takeOutgoing()) {
                        if (losePeerPacket && losePeerPacket(p)) continue;
                        held.emplace_back(due, std::move(p));
                    }
                    while (!held.empty() && held.front().first <= now) {
                        ours->handleIncoming(held.front().second);
                        held.pop_front();
                    }
                    ours->process();
                }
                ++turns;
            }
            turnCv.notify_all();
            std::unique_lock lk(pokeMu);
            // Progress is driven by the wake callbacks: the idle wait is long, so a missing
            // wake shows up as a test running into its time limit.
            auto until =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(idleWaitMs.load());
            if (!held.empty()) until = std::min(until, held.front().first);
            pokeCv.wait_until(lk, until, [&] { return poked; });
            poked = false;
        }
    }

    std::mutex wireMu;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> held;
    std::condition_variable turnCv;
    std::mutex pokeMu;
    std::condition_variable pokeCv;
    bool poked = false;
    std::mutex handlerMu;
    std::function<void(std::shared_ptr<DataChannel>)> onChannel;
    std::jthread pumpThread;
};

// Collects what our side's handlers see, in order, from any thread.

bool established(Wire& w) {
    return w.waitUntil([](SctpAssociation& a, BrowserPeer& p) {
        return a.state() == SctpAssociation::State::Established && p.up;
    });
}

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
    return s;
}

// Opens channel "label" from the phone and waits until our side has it open.
std::shared_ptr<DataChannel> openFromPeer(Wire& w, Recorder& r, uint16_t stream,
                                          const std::string& label,
                                          ChannelType type = ChannelType::Reliable,
                                          uint32_t param = 0) {
    const size_t before = r.channels.size();
    w.with([&](SctpAssociation&, BrowserPeer& p) { p.openChannel(stream, label, type, param); });
    EXPECT_TRUE(r.waitFor([&] {
        return r.channels.size() > before &&
               std::find(r.events.begin(), r.events.end(), "open " + label) != r.events.end();
    }));
    return r.channel(before);
}

// Options for a phone that takes frames of up to 256 KiB, as the bridge's phones do.
SctpOptions framesOptions() {
    SctpOptions o;
    o.maxMessageSize = 262144;
    return o;
}

// The wire established and the phone's "frames" channel open on stream 1 (null when
// either failed, with the failure reported).
std::shared_ptr<DataChannel> openFramesChannel(Wire& w, Recorder& r) {
    w.setOnChannel(r.announcer());
    if (!established(w)) {
        ADD_FAILURE() << "no association";
        return nullptr;
    }
    return openFromPeer(w, r, 1, "frames");
}

// The channel handler of the receive-budget tests: it holds the first message, as a
// handler stuck on the bridge's lock, until `release`, then takes every message in order
// (serially per channel: no lock needed) and lets waitUntil see the count without running
// the pump. Released when it goes, so that a test failing early does not leave a handler
// thread waiting.
struct HeldHandler {
    explicit HeldHandler(Wire& w) {
        w.setOnChannel([this, &w](std::shared_ptr<DataChannel> c) {
            c->onMessage([this, &w](std::string_view b, bool) {
                if (count++ == 0) {
                    blocked.count_down();
                    release.wait();
                }
                got.emplace_back(b);
                w.notifyWaiters();
            });
        });
    }
    ~HeldHandler() { release.count_down(); }

    ::rtc::testing::Latch blocked{1}, release{1};
    std::atomic<int> count{0};
    std::vector<std::string> got;
};

// The channel object alone, driven the way the association drives it.
struct ChannelUnderTest {
    std::atomic<int> wakes{0};
    std::shared_ptr<ChannelLink> link = std::make_shared<ChannelLink>(0, [this] { ++wakes; });
    std::shared_ptr<SctpDataChannel> ch = std::make_shared<SctpDataChannel>(
        1, DcepOpen{ChannelType::Reliable, 0, 0, "ctl", ""}, link, SerialQueue::create());
};

// A clock the test moves by hand, read from any thread.
struct ManualClock {
    std::atomic<SendTime> t{SendTime{} + std::chrono::hours(1)};
    SendClockFn fn() {
        return [this] { return t.load(); };
    }
    void advance(std::chrono::milliseconds d) { t.store(t.load() + d); }
};

// A frame queued and held past its channel's lifetime is dropped whole, and the fresh
// one behind it goes; on channels without a lifetime both go, in order. Every send was
// accepted: for the sender each frame was sent.
TEST(SctpDataChannel, AFrameHeldPastItsLifetimeIsDroppedAndTheFreshOneBehindItGoes) {
    struct Case {
        ChannelType type;
        uint32_t param;
        std::chrono::milliseconds held;
        std::vector<std::string> taken;
    } cases[] = {
        {ChannelType::PartialReliableTimed, 300, 301ms, {"fresh"}},
        {ChannelType::PartialReliableTimedUnordered, 300, 301ms, {"fresh"}},
        {ChannelType::PartialReliableTimed, 300, 300ms, {"old", "fresh"}},  // not yet past it
        {ChannelType::PartialReliableTimed, 0, 1ms, {"fresh"}},
        {ChannelType::Reliable, 0, 60s, {"old", "fresh"}},
        {ChannelType::PartialReliableRexmit, 0, 60s, {"old", "fresh"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type) * 1000 + static_cast<int>(c.param));
        ManualClock clock;
        auto link = std::make_shared<ChannelLink>(
            0, [] {}, kReceiveBudgetBytes, clock.fn());
        auto ch = std::make_shared<SctpDataChannel>(1, DcepOpen{c.type, 0, c.param, "frames", ""},
                                                    link, SerialQueue::create());
        ch->queueControl(serializeDcepAck());
        ch->markAnnounced();
        ASSERT_TRUE(ch->sendText("old").isOk());
        clock.advance(c.held);
        ASSERT_TRUE(ch->sendText("fresh").isOk());
        EXPECT_EQ(ch->queuedSendBytes(), 8u);
        // The ACK has no lifetime, however long it waited.
        auto ack = ch->takeOutgoing();
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->ppid, Ppid::Dcep);
        std::vector<std::string> taken;
        while (auto m = ch->takeOutgoing()) taken.push_back(*m->payload);
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(ch->lateDrops(), 2 - c.taken.size());
        EXPECT_EQ(ch->queuedSendBytes(), 0u);  // the dropped frame freed its room
    }
}

TEST(SctpDataChannel, OpenHandlerRunsOnceAfterTheAnnouncementAndNeverOnAClosedChannel) {
    ChannelUnderTest t;
    std::atomic<int> opens{0};
    std::promise<void> opened;
    t.ch->onOpen([&] {
        if (++opens == 1) opened.set_value();
    });
    EXPECT_FALSE(t.ch->isOpen());
    EXPECT_FALSE(t.ch->sendText("early").isOk());  // connecting
    t.ch->markAnnounced();
    t.ch->markAnnounced();  // idempotent
    ASSERT_EQ(opened.get_future().wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(t.ch->isOpen());
    // Closed before its announcement returned: no open handler, sends fail.
    ChannelUnderTest c;
    std::atomic<bool> called{false};
    c.ch->onOpen([&] { called = true; });
    c.ch->markClosed();
    c.ch->markAnnounced();
    c.ch->onOpen([&] { called = true; });
    EXPECT_FALSE(c.ch->isOpen());
    EXPECT_FALSE(c.ch->sendText("x").isOk());
    // A marker through the channel's queue: had an open handler been posted, it ran by now.
    std::promise<void> drained;
    c.ch->onMessage([&](std::string_view, bool) { drained.set_value(); });
    c.ch->deliver("m", false);
    ASSERT_EQ(drained.get_future().wait_for(kWait), std::future_status::ready);
    EXPECT_FALSE(called.load());
    EXPECT_EQ(opens.load(), 1);
}

// A frame sent to several phones is queued by reference: every channel holds the one
// copy, each charges its full size to its own bound, and an empty shared text still
// goes as the marked zero byte.
TEST(SctpDataChannel, SharedTextIsQueuedWithoutACopy) {
    ChannelUnderTest a, b;
    a.ch->markAnnounced();
    b.ch->markAnnounced();
    auto frame = std::make_shared<const std::string>(60000, 'f');
    ASSERT_TRUE(a.ch->sendSharedText(frame).isOk());
    ASSERT_TRUE(b.ch->sendSharedText(frame).isOk());
    EXPECT_EQ(a.ch->queuedSendBytes(), 60000u);
    EXPECT_EQ(b.ch->queuedSendBytes(), 60000u);
    for (auto* t : {&a, &b}) {
        auto m = t->ch->takeOutgoing();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->payload.get(), frame.get());
        EXPECT_EQ(m->ppid, Ppid::String);
    }
    ASSERT_TRUE(a.ch->sendSharedText(std::make_shared<const std::string>()).isOk());
    ASSERT_TRUE(a.ch->sendSharedText(nullptr).isOk());
    for (int i = 0; i < 2; ++i) {
        auto m = a.ch->takeOutgoing();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->ppid, Ppid::StringEmpty);
        EXPECT_EQ(*m->payload, "\0"s);
    }
    // The phone's limit still applies (none offered: 65535 bytes).
    EXPECT_FALSE(a.ch->sendSharedText(std::make_shared<const std::string>(65536, 'x')).isOk());
}

TEST(SctpDataChannel, QueueAccountingAndEmptyMessagesOnTheWire) {
    ChannelUnderTest t;
    t.ch->markAnnounced();
    t.ch->queueControl(serializeDcepAck());
    ASSERT_TRUE(t.ch->sendText("").isOk());
    ASSERT_TRUE(t.ch->sendBinary("").isOk());
    ASSERT_TRUE(t.ch->sendBinary("ab").isOk());
    EXPECT_EQ(t.ch->queuedSendBytes(), 4u);  // two zero bytes and "ab"; the ACK is not charged
    EXPECT_GE(t.wakes.load(), 4);
    struct Want {
        Ppid ppid;
        std::string payload;
    } want[] = {{Ppid::Dcep, "\x02"},
                {Ppid::StringEmpty, "\0"s},
                {Ppid::BinaryEmpty, "\0"s},
                {Ppid::Binary, "ab"}};
    auto first = t.ch->takeOutgoing();
    ASSERT_TRUE(first);
    t.ch->putBack(std::move(*first));  // usrsctp had no room: back at the front
    for (const auto& w : want) {
        auto m = t.ch->takeOutgoing();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->ppid, w.ppid);
        EXPECT_EQ(*m->payload, w.payload);
    }
    EXPECT_FALSE(t.ch->takeOutgoing());
    EXPECT_EQ(t.ch->queuedSendBytes(), 0u);
    ASSERT_TRUE(t.ch->sendText("queued").isOk());
    t.ch->markClosed();  // nothing can leave any more: the queue is freed
    EXPECT_FALSE(t.ch->hasOutgoing());
    EXPECT_EQ(t.ch->queuedSendBytes(), 0u);
    // After the owner detached the link, nothing calls its wake.
    ChannelUnderTest d;
    d.ch->markAnnounced();
    d.link->detach();
    const int before = d.wakes.load();
    EXPECT_FALSE(d.ch->sendText("x").isOk());
    d.link->addUndelivered(kReceiveBudgetBytes);
    d.link->releaseUndelivered(kReceiveBudgetBytes);
    EXPECT_EQ(d.wakes.load(), before);
}

TEST(Sctp, OpenIsAcknowledgedAnnouncedThenOpened) {
    Wire w;
    Recorder r;
    w.setOnChannel(r.announcer());
    ASSERT_TRUE(established(w));
    const std::string label =
        "fr\xc3\xa4mes\0x\xff"s;  // byte for byte, NUL and invalid UTF-8 included
    auto ch = openFromPeer(w, r, 1, label);
    EXPECT_EQ(ch->label(), label);
    // The phone got exactly one ACK, on the OPEN's stream, as DCEP, ordered.
    ASSERT_TRUE(w.waitUntil([](auto&, BrowserPeer& p) { return !p.received.empty(); }));
    w.with([](SctpAssociation&, BrowserPeer& p) {
        ASSERT_EQ(p.received.size(), 1u);
        EXPECT_EQ(p.received[0].stream, 1);
        EXPECT_EQ(p.received[0].ppid, 50u);
        EXPECT_EQ(p.received[0].bytes, "\x02"s);
        EXPECT_FALSE(p.received[0].unordered);
    });
    {
        std::lock_guard lk(r.mu);
        ASSERT_EQ(r.events.size(), 2u);
        EXPECT_EQ(r.events[0], "announce " + label);
        EXPECT_EQ(r.events[1], "open " + label);
    }
    // Registering an open handler on an open channel still calls it, once, not inline.
    std::atomic<int> lateCalls{0};
    std::promise<std::thread::id> lateThread;
    ch->onOpen([&] {
        if (++lateCalls == 1) lateThread.set_value(std::this_thread::get_id());
    });
    auto f = lateThread.get_future();
    ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
    EXPECT_NE(f.get(), std::this_thread::get_id());
    // A second channel on another stream: its own announcement and open.
    auto ch2 = openFromPeer(w, r, 3, "ctl");
    EXPECT_EQ(ch2->label(), "ctl");
    EXPECT_EQ(w.with([](SctpAssociation& a, auto&) { return a.channelCount(); }), 2u);
    EXPECT_EQ(lateCalls.load(), 1);
}

TEST(Sctp, TextBinaryAndEmptyMessagesBothWaysWithTheirPpids) {
    Wire w;
    Recorder r;
    w.setOnChannel(r.announcer());
    ASSERT_TRUE(established(w));
    auto ch = openFromPeer(w, r, 1, "loxen");

    // Phone to us: every PPID a browser uses, including the deprecated partial ones.
    w.with([](SctpAssociation&, BrowserPeer& p) {
        p.send(1, Ppid::String, "hello");
        p.send(1, Ppid::Binary, "\x00\x01\xff"s);
        p.send(1, Ppid::StringEmpty, "\0"s);
        p.send(1, Ppid::BinaryEmpty, "\0"s);
        p.send(1, Ppid::StringPartial, "par");
        p.send(1, Ppid::String, "ts");
        p.send(1, Ppid::BinaryPartial, "\x01"s);
        p.send(1, Ppid::Binary, "\x02"s);
        p.send(1, static_cast<Ppid>(99), "unknown ppid: dropped");
        p.send(1, Ppid::String, "last");
    });
    ASSERT_TRUE(r.waitFor([&] { return r.messages.size() >= 7; }));
    const std::vector<std::pair<std::string, bool>> want = {
        {"hello", false}, {"\x00\x01\xff"s, true}, {"", false},    {"", true},
        {"parts", false}, {"\x01\x02"s, true},     {"last", false}};
    {
        std::lock_guard lk(r.mu);
        EXPECT_EQ(r.messages, want);
    }

    // Us to the phone: 51 / 53 / 56 / 57, empty ones as one zero byte.
    ASSERT_TRUE(ch->sendText("abc").isOk());
    ASSERT_TRUE(ch->sendBinary("\x00xyz"s).isOk());
    ASSERT_TRUE(ch->sendText("").isOk());
    ASSERT_TRUE(ch->sendBinary("").isOk());
    ASSERT_TRUE(w.waitUntil([](auto&, BrowserPeer& p) { return p.received.size() >= 5; }));
    w.with([](SctpAssociation&, BrowserPeer& p) {
        ASSERT_EQ(p.received.size(), 5u);  // the ACK and our four
        const std::vector<std::pair<uint32_t, std::string>> sent = {
            {51, "abc"}, {53, "\x00xyz"s}, {56, "\0"s}, {57, "\0"s}};
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(p.received[i + 1].ppid, sent[i].first);
            EXPECT_EQ(p.received[i + 1].bytes, sent[i].second);
            EXPECT_EQ(p.received[i + 1].stream, 1);
        }
    });
}

TEST(Sctp, SendsFollowTheChannelTypeOfTheOpen) {
    Wire w;
    Recorder r;
    w.setOnChannel(r.announcer());
    ASSERT_TRUE(established(w));
    auto ordered = openFromPeer(w, r, 1, "a", ChannelType::Reliable);
    auto unordered = openFromPeer(w, r, 3, "b", ChannelType::PartialReliableRexmitUnordered);
    ASSERT_TRUE(ordered->sendText("o").isOk());
    ASSERT_TRUE(unordered->sendText("u").isOk());
    ASSERT_TRUE(w.waitUntil([](auto&, BrowserPeer& p) { return p.received.size() >= 4; }));
    w.with([](SctpAssociation&, BrowserPeer& p) {
        for (auto& m : p.received) {
            if (m.ppid == 50) {
                EXPECT_FALSE(m.unordered) << "DCEP goes ordered";
            } else {
                EXPECT_EQ(m.unordered, m.stream == 3) << m.bytes;
            }
        }
    });
}

// Through a whole association: frames that waited past their lifetime in the channel's
// queue never reach the phone, not even in part; the one queued after them arrives whole.
// A reliable channel on the same association delivers all of them, in order.
TEST(Sctp, FramesHeldPastTheirLifetimeNeverReachThePhoneAndReliableOnesAllDo) {
    ManualClock clock;
    SctpOptions o = framesOptions();
    o.now = clock.fn();
    Wire w(o);
    Recorder r;
    w.setOnChannel(r.announcer());
    ASSERT_TRUE(established(w));
    auto timed = openFromPeer(w, r, 1, "frames", ChannelType::PartialReliableTimed, 300);
    auto reliable = openFromPeer(w, r, 3, "ctl", ChannelType::Reliable);
    ASSERT_TRUE(w.waitUntil([](auto&, BrowserPeer& p) { return p.received.size() == 2; }));
    const std::string stale1 = pattern(100000, 1), stale2 = pattern(100000, 2);
    const std::string fresh = pattern(100000, 3);
    // The owner loop held, as behind a busy path: the frames wait in the channels' queues.
    w.with([&](SctpAssociation&, BrowserPeer&) {
        for (auto* ch : {timed.get(), reliable.get()}) {
            ASSERT_TRUE(ch->sendText(stale1).isOk());
            ASSERT_TRUE(ch->sendText(stale2).isOk());
        }
        clock.advance(301ms);
        for (auto* ch : {timed.get(), reliable.get()}) ASSERT_TRUE(ch->sendText(fresh).isOk());
    });
    ASSERT_TRUE(w.waitUntil([](auto&, BrowserPeer& p) { return p.received.size() >= 2 + 4; }));
    // Anything still to come would follow the reliable channel's last frame.
    ASSERT_TRUE(w.waitUntil([](SctpAssociation& a, auto&) { return a.allAcknowledged(); }));
    w.with([&](SctpAssociation&, BrowserPeer& p) {
        std::map<uint16_t, std::vector<std::string>> got;
        for (std::size_t i = 2; i < p.received.size(); ++i)
            got[p.received[i].stream].push_back(p.received[i].bytes);
        EXPECT_EQ(got[1], std::vector<std::string>{fresh});
        EXPECT_EQ(got[3], (std::vector<std::string>{stale1, stale2, fresh}));
    });
}

TEST(Sctp, LargeMessagesAreFragmentedAndReassembledBothWays) {
    Wire w(framesOptions());
    Recorder r;
    auto ch = openFramesChannel(w, r);
    ASSERT_TRUE(ch);
    const std::string in1 = pattern(200000, 1), in2 = pattern(200000, 2), out1 = pattern(200000, 3),
                      out2 = pattern(199999, 4);
    w.with([&](SctpAssociation&, BrowserPeer& p) {
        p.send(1, Ppid::String, in1);
        p.send(1, Ppid::Binary, in2);
    });
    ASSERT_TRUE(ch->sendText(out1).isOk());
    ASSERT_TRUE(ch->sendText(out2).isOk());
    ASSERT_TRUE(r.waitFor([&] { return r.messages.size() >= 2; }));
    {
        std::lock_guard lk(r.mu);
        ASSERT_EQ(r.messages.size(), 2u);
        EXPECT_TRUE(r.messages[0].first == in1 && !r.messages[0].second);
        EXPECT_TRUE(r.messages[1].first == in2 && r.messages[1].second);
    }
    ASSERT_TRUE(w.waitUntil([](auto&, BrowserPeer& p) { return p.received.size() >= 3; }));
    w.with([&](SctpAssociation&, BrowserPeer& p) {
        EXPECT_TRUE(p.received[1].bytes == out1);
        EXPECT_TRUE(p.received[2].bytes == out2);
        EXPECT_EQ(p.received[1].ppid, 51u);
    });
    // Path-MTU discovery is off: every packet fits the fixed MTU, DTLS's overhead aside.
    EXPECT_LE(w.largestPacket.load(), static_cast<size_t>(kSctpMtu));
    EXPECT_GT(w.largestPacket.load(), static_cast<size_t>(kSctpMtu) - 100);
}

// The DATA chunks of one SCTP packet (RFC 9260 3.2): their flags, in order.
std::vector<uint8_t> dataChunkFlags(const std::string& packet) {
    std::vector<uint8_t> flags;
    std::size_t off = 12;  // common header
    while (off + 4 <= packet.size()) {
        const auto type = static_cast<uint8_t>(packet[off]);
        const auto len = static_cast<std::size_t>(static_cast<uint8_t>(packet[off + 2]) << 8 |
                                                  static_cast<uint8_t>(packet[off + 3]));
        if (len < 4) break;
        if (type == 0) flags.push_back(static_cast<uint8_t>(packet[off + 1]));
        off += (len + 3) & ~std::size_t{3};
    }
    return flags;
}

TEST(Sctp, TheLastChunkOfEachMessageAsksForAnImmediateSack) {
    // A phone delays its SACK for a lone packet (200 ms), far beyond our retransmission
    // floor: the last chunk of every message carries the I bit (RFC 7053) so that the tail
    // of a message is acknowledged at once instead of being sent again after a timeout.
    // Other chunks carry it only as the last of a flight (see the next test).
    constexpr uint8_t kEnd = 0x01, kImmediate = 0x08;
    SctpOptions o;
    o.maxMessageSize = 262144;
    Wire w(o);
    Recorder r;
    w.setOnChannel(r.announcer());
    ASSERT_TRUE(established(w));
    std::mutex mu;
    std::vector<uint8_t> seen;
    w.with([&](SctpAssociation&, BrowserPeer&) {
        w.onOurPacket = [&](const std::string& p) {
            std::lock_guard lk(mu);
            for (uint8_t f : dataChunkFlags(p)) seen.push_back(f);
        };
    });
    auto frames = openFromPeer(w, r, 1, "frames");
    auto ctl = openFromPeer(w, r, 3, "ctl", ChannelType::ReliableUnordered);
    ASSERT_TRUE(frames->sendText(pattern(200000, 1)).isOk());
    ASSERT_TRUE(ctl->sendText("x").isOk());
    ASSERT_TRUE(frames->sendBinary(pattern(3000, 2)).isOk());
    ASSERT_TRUE(w.waitUntil([](auto&, BrowserPeer& p) { return p.received.size() >= 5; }));
    std::lock_guard lk(mu);
    // Two DCEP ACKs, the 200,000 bytes in ~170 chunks, "x", 3,000 bytes in 3 chunks.
    ASSERT_GT(seen.size(), 170u);
    int ends = 0, immediates = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const bool end = seen[i] & kEnd, immediate = seen[i] & kImmediate;
        ends += end;
        immediates += immediate;
        if (end) {
            EXPECT_TRUE(immediate) << "DATA chunk " << i << " flags " << int(seen[i]);
        }
    }
    EXPECT_EQ(ends, 5);
    // Not every chunk: the phone acknowledges every second packet by itself.
    EXPECT_LT(immediates, static_cast<int>(seen.size()) / 2);
}

struct ChunkSeen {
    uint8_t type;
    uint8_t flags;
    uint32_t tsn;  // a DATA chunk's TSN, a SACK's cumulative TSN ACK
    std::size_t offset;
};

// Every chunk of one SCTP packet (RFC 9260 3.2).
std::vector<ChunkSeen> chunksOf(std::string_view packet) {
    std::vector<ChunkSeen> out;
    auto byte = [&](std::size_t i) {
        return static_cast<uint32_t>(static_cast<uint8_t>(packet[i]));
    };
    std::size_t off = 12;
    while (off + 4 <= packet.size()) {
        const std::size_t len = byte(off + 2) << 8 | byte(off + 3);
        if (len < 4) break;
        uint32_t tsn = 0;
        if (len >= 8 && off + 8 <= packet.size())
            tsn = byte(off + 4) << 24 | byte(off + 5) << 16 | byte(off + 6) << 8 | byte(off + 7);
        out.push_back(
            {static_cast<uint8_t>(byte(off)), static_cast<uint8_t>(byte(off + 1)), tsn, off});
        off += (len + 3) & ~std::size_t{3};
    }
    return out;
}

// The checksum field (least significant byte first) against the packet's CRC-32C.
bool checksumHolds(std::string packet) {
    if (packet.size() < 12) return false;
    uint32_t stored = 0;
    for (int i = 0; i < 4; ++i)
        stored |= static_cast<uint32_t>(static_cast<uint8_t>(packet[8 + i])) << (8 * i);
    std::memset(packet.data() + 8, 0, 4);
    return crc32c(std::span(reinterpret_cast<const uint8_t*>(packet.data()), packet.size())) ==
           stored;
}

// A packet from chunks given as (type, flags, value length), with a valid checksum.
std::string packetOf(std::initializer_list<std::tuple<uint8_t, uint8_t, std::size_t>> chunks) {
    std::string p = "\x13\x88\x13\x88\x01\x02\x03\x04"s + std::string(4, '\0');
    for (auto [type, flags, n] : chunks) {
        const std::size_t len = 4 + n;
        p += static_cast<char>(type);
        p += static_cast<char>(flags);
        p += static_cast<char>(len >> 8);
        p += static_cast<char>(len & 0xff);
        for (std::size_t i = 0; i < n; ++i) p += static_cast<char>(i * 7 + type);
        p.append((4 - len % 4) % 4, '\0');
    }
    const uint32_t sum = crc32c(std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<char>(sum >> (8 * i));
    return p;
}

TEST(Sctp, AnImmediateSackIsAskedOnThePacketsLastDataChunkOnly) {
    constexpr uint8_t kData = 0, kSack = 3, kIData = 64, kI = 0x08, kBE = 0x03;
    struct Case {
        const char* name;
        std::string packet;
        bool marked;
        int chunk;  // index of the chunk that gets the I bit
    };
    std::string overrun = packetOf({{kData, kBE, 20}});
    overrun[15] = static_cast<char>(60);  // the chunk claims more than the packet holds
    const Case cases[] = {
        {"two DATA", packetOf({{kData, 0x02, 1000}, {kData, 0x00, 100}}), true, 1},
        {"SACK then DATA", packetOf({{kSack, 0, 12}, {kData, kBE, 13}}), true, 1},
        {"padded DATA then SACK", packetOf({{kData, kBE, 13}, {kSack, 0, 12}}), true, 0},
        {"I-DATA", packetOf({{kIData, 0x01, 300}, {kIData, 0x00, 301}}), true, 1},
        {"already asked", packetOf({{kData, kBE | kI, 20}}), true, 0},
        {"SACK only", packetOf({{kSack, 0, 12}}), false, -1},
        {"header only", packetOf({}), false, -1},
        {"chunk overruns the packet", overrun, false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = c.packet;
        const auto before = chunksOf(p);
        EXPECT_EQ(sctpAskImmediateSack(std::span(p.data(), p.size())), c.marked);
        if (!c.marked) {
            EXPECT_EQ(p, c.packet);
            continue;
        }
        EXPECT_TRUE(checksumHolds(p));
        const auto after = chunksOf(p);
        ASSERT_EQ(after.size(), before.size());
        for (std::size_t i = 0; i < after.size(); ++i) {
            const uint8_t want =
                i == static_cast<std::size_t>(c.chunk) ? before[i].flags | kI : before[i].flags;
            EXPECT_EQ(after[i].flags, want) << "chunk " << i;
        }
        // Nothing but that flag and the checksum changes.
        const std::size_t flagAt = before[static_cast<std::size_t>(c.chunk)].offset + 1;
        for (std::size_t i = 12; i < p.size(); ++i)
            if (i != flagAt) {
                EXPECT_EQ(p[i], c.packet[i]) << "byte " << i;
            }
    }
}

// When the congestion window, not a message's end, cuts a flight short, its last packet
// may be odd and a phone acknowledging every second packet holds that SACK (up to
// 200 ms, or until our next flight arrives a round trip later); on a long round trip
// our retransmission timer expires first and shrinks the window to one packet. The
// flight's last DATA chunk asks for an immediate SACK, and the phone gives it.
TEST(Sctp, AFlightCutShortByTheWindowEndsWithAnImmediateSackRequest) {
    constexpr uint8_t kData = 0, kSack = 3, kEnd = 0x01, kI = 0x08;
    Wire w(framesOptions());
    Recorder r;
    auto ch = openFramesChannel(w, r);
    ASSERT_TRUE(ch);
    ASSERT_TRUE(w.waitUntil([](SctpAssociation& a, BrowserPeer& p) {
        return p.received.size() >= 1 && a.allAcknowledged();
    }));
    const std::string frame = pattern(200000, 9);
    w.with([&](SctpAssociation& a, BrowserPeer& p) {
        ASSERT_TRUE(a.takeOutgoing().empty());
        ASSERT_TRUE(ch->sendText(frame).isOk());
        a.process();
        // The first flight: what the window lets out before any SACK.
        const auto flight = a.takeOutgoing();
        std::vector<ChunkSeen> data;
        for (const auto& pkt : flight) {
            // usrsctp's checksums and ours agree, the rewritten packet's included.
            EXPECT_TRUE(checksumHolds(pkt));
            for (const auto& c : chunksOf(pkt))
                if (c.type == kData) data.push_back(c);
        }
        ASSERT_GE(data.size(), 2u);
        ASSERT_LT(data.size(), 150u) << "not cut short by the window";
        for (std::size_t i = 0; i + 1 < data.size(); ++i)
            EXPECT_EQ(data[i].flags & (kI | kEnd), 0) << "DATA chunk " << i;
        EXPECT_EQ(data.back().flags & kEnd, 0);
        EXPECT_EQ(data.back().flags & kI, kI) << "the flight's last DATA chunk";
        // The phone takes every packet (a bad checksum would be dropped) and, asked to,
        // acknowledges the whole flight at once, whatever its count of packets.
        for (const auto& pkt : flight)
            usrsctp_conninput(reinterpret_cast<void*>(p.id()), pkt.data(), pkt.size(), 0);
        uint32_t acked = 0;
        bool sacked = false;
        for (const auto& back : p.takeOutgoing()) {
            for (const auto& c : chunksOf(back))
                if (c.type == kSack) {
                    sacked = true;
                    acked = c.tsn;
                }
            a.handleIncoming(back);
        }
        ASSERT_TRUE(sacked);
        EXPECT_EQ(acked, data.back().tsn);
    });
    ASSERT_TRUE(w.waitUntil([](auto&, BrowserPeer& p) { return p.received.size() >= 2; }));
    w.with([&](SctpAssociation&, BrowserPeer& p) { EXPECT_TRUE(p.received[1].bytes == frame); });
}

TEST(Sctp, TheRetransmissionFloorIsOneAndAHalfRoundTripsAndNeverBelowTwentyMs) {
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, kSctpRtoMinMs},
        {1, kSctpRtoMinMs},
        {13, kSctpRtoMinMs},
        {14, 21},
        {40, 60},
        {100, 150},
        {666, 999},
        {667, 1000},
        {5000, kSctpRtoInitialMs},
        {UINT32_MAX, kSctpRtoInitialMs},
    };
    for (auto [srtt, floor] : cases) EXPECT_EQ(sctpRtoFloorMs(srtt), floor) << srtt;
}

// Sends `frames` copies of `frame` on `ch` back to back and waits until the phone has them
// all and every byte is acknowledged.
void sendFramesAndWait(Wire& w, DataChannel& ch, const std::string& frame, std::size_t frames) {
    const std::size_t before = w.with([](auto&, BrowserPeer& p) { return p.received.size(); });
    for (std::size_t i = 0; i < frames; ++i) EXPECT_TRUE(ch.sendText(frame).isOk());
    EXPECT_TRUE(w.waitUntil([&](SctpAssociation& a, BrowserPeer& p) {
        return p.received.size() >= before + frames && a.allAcknowledged();
    }));
}

// With a long round trip the association's retransmission floor rises with it (usrsctp's
// own value, read back), so that a SACK a little late does not fire the timer; on the
// short round trip of the same wire it stays at kSctpRtoMinMs.
TEST(Sctp, TheRetransmissionFloorFollowsTheRoundTrip) {
    Wire w(framesOptions());
    Recorder r;
    auto ch = openFramesChannel(w, r);
    ASSERT_TRUE(ch);
    auto sendAndWait = [&](std::size_t frames) {
        sendFramesAndWait(w, *ch, pattern(20000, 3), frames);
    };
    sendAndWait(4);
    EXPECT_EQ(w.with([](SctpAssociation& a, auto&) { return a.rtoFloorMs(); }), kSctpRtoMinMs);
    // 60 ms added to every SACK: the smoothed round trip climbs towards it, and so does
    // the floor (one and a half times it). A loaded machine only lengthens the round trip.
    w.returnDelayMs = 60;
    sendAndWait(30);
    EXPECT_GE(w.with([](SctpAssociation& a, auto&) { return a.rtoFloorMs(); }), 60u);
    w.returnDelayMs = 0;
}

// The retransmission timer is restarted whenever a SACK moves the cumulative ack, so
// while the phone keeps acknowledging, nothing is ever taken for lost. usrsctp's path for
// SACKs without gap reports did not restart it (our builds correct that): on a long round
// trip with frames flowing, the timer then expired one RTO after it was first started,
// however many SACKs came in, and marked as lost whatever was a little later than the
// smoothed round trip, cutting the window to one packet with nothing lost.
TEST(Sctp, TheRetransmissionTimerDoesNotExpireWhileSacksKeepComing) {
#if !LOXEN_USRSCTP_T3_RESTART
    GTEST_SKIP() << "usrsctp without the T3 restart correction (Debian's library)";
#else
    Wire w(framesOptions());
    Recorder r;
    auto ch = openFramesChannel(w, r);
    ASSERT_TRUE(ch);
    auto sendAndWait = [&](std::size_t frames) {
        sendFramesAndWait(w, *ch, pattern(20000, 5), frames);
    };
    auto expiries = [] {
        struct sctpstat st {};
        usrsctp_get_stat(&st);
        return st.sctps_timodata;
    };
    // A 60 ms round trip, settled first (the floor follows it), then a second or so of
    // frames back to back: data in flight all the while, a SACK every few milliseconds.
    w.returnDelayMs = 60;
    sendAndWait(20);
    const auto before = expiries();
    sendAndWait(100);
    EXPECT_EQ(expiries() - before, 0u);
    w.returnDelayMs = 0;
#endif
}

// A cut with a frame in flight: every packet either way is lost for 700 ms, so usrsctp's
// retransmission timer backs off (20, 40, 80 ... ms from the floor: its next expiry comes
// about 1.26 s after the cut, half a second after the link is back). Told that the phone
// is heard again, the association asks for a HEARTBEAT, and its answer has usrsctp send
// the frame again at once (scripts/lib/usrsctp-hb-ack-rtx.patch): no further expiry of
// the timer is needed. Without that word only the expiry brings the frame. Either way
// the frame arrives once and whole, and nothing is asked for when nothing waits.
TEST(Sctp, AfterACutThePhoneHeardAgainSendsTheFrameWithoutWaitingForTheTimer) {
    auto expiries = [] {
        struct sctpstat st {};
        usrsctp_get_stat(&st);
        return st.sctps_timodata;
    };
    for (bool heardAgain : {true, false}) {
        SCOPED_TRACE(heardAgain ? "heard again" : "not told");
        Wire w(framesOptions());
        Recorder r;
        auto ch = openFramesChannel(w, r);
        ASSERT_TRUE(ch);
        sendFramesAndWait(w, *ch, pattern(20000, 7), 4);
        // All acknowledged, the RTO at its floor: nothing to hurry.
        EXPECT_FALSE(w.with([](SctpAssociation& a, BrowserPeer&) { return a.pathHeardAgain(); }));
        std::atomic<bool> dark{true};
        const size_t before = w.with([&](SctpAssociation&, BrowserPeer& p) {
            w.loseOurPacket = [&](const std::string&) { return dark.load(); };
            w.losePeerPacket = [&](const std::string&) { return dark.load(); };
            return p.received.size();
        });
        ASSERT_TRUE(ch->sendText(pattern(20000, 8)).isOk());
        std::this_thread::sleep_for(700ms);
        const auto expiriesAtReturn = w.with([&](SctpAssociation& a, BrowserPeer&) {
            dark = false;
            if (heardAgain) {
                EXPECT_TRUE(a.pathHeardAgain());
            }
            return expiries();
        });
        ASSERT_TRUE(w.waitUntil([&](SctpAssociation& a, BrowserPeer& p) {
            return p.received.size() >= before + 1 && a.allAcknowledged();
        }));
        const auto expiriesAfter = expiries() - expiriesAtReturn;
        w.with([&](SctpAssociation& a, BrowserPeer& p) {
            EXPECT_EQ(p.received.size(), before + 1);
            EXPECT_TRUE(p.received.back().bytes == pattern(20000, 8));
            EXPECT_FALSE(a.pathHeardAgain());
        });
        if (!heardAgain) {
            EXPECT_GE(expiriesAfter, 1u);
        } else {
#if LOXEN_USRSCTP_HB_ACK_RTX
            EXPECT_EQ(expiriesAfter, 0u);
#endif
        }
    }
}

// usrsctp's timers run on the stack's own clock, quick while packets flow and slow in
// between. A lost packet is sent again by the retransmission timer alone (no later SACK
// reports the gap: it is the message's only packet), so the message arriving shows the
// timers advance, both within a busy spell and after an idle one (whose first packet
// must wake the clock and catch usrsctp's time up).
TEST(Sctp, ALostPacketIsSentAgainByTheTimerBusyOrAfterAnIdleSpell) {
    Wire w{SctpOptions{}};
    Recorder r;
    w.setOnChannel(r.announcer());
    ASSERT_TRUE(established(w));
    auto ctl = openFromPeer(w, r, 1, "ctl");
    std::atomic<int> lost{0};
    std::set<std::string> seen;  // pump thread only
    const size_t base = w.with([&](SctpAssociation&, BrowserPeer& p) {
        w.loseOurPacket = [&](const std::string& p) {
            // The first packet carrying each message is lost, what is sent again passes.
            for (const char* m : {"busy", "after idle"}) {
                if (p.find(m) == std::string::npos || !seen.insert(m).second) continue;
                ++lost;
                return true;
            }
            return false;
        };
        return p.received.size();  // the DCEP exchange
    });
    ASSERT_TRUE(ctl->sendText("busy").isOk());
    ASSERT_TRUE(w.waitUntil([&](auto&, BrowserPeer& p) { return p.received.size() >= base + 1; }));
    // Past the busy spell: the clock has gone slow.
    std::this_thread::sleep_for(std::chrono::milliseconds(kSctpBusySpellMs + 300));
    ASSERT_TRUE(ctl->sendText("after idle").isOk());
    ASSERT_TRUE(w.waitUntil([&](auto&, BrowserPeer& p) { return p.received.size() >= base + 2; }));
    EXPECT_EQ(lost.load(), 2);
    w.with([&](SctpAssociation&, BrowserPeer& p) {
        ASSERT_EQ(p.received.size(), base + 2);
        EXPECT_EQ(p.received[base].bytes, "busy");
        EXPECT_EQ(p.received[base + 1].bytes, "after idle");
    });
}

TEST(SctpTickWait, QuickWhilePacketsFlowSlowAfterAnIdleSpell) {
    struct Case {
        uint32_t sinceTick, sincePacket, want;
    } cases[] = {
        {0, 0, kSctpTickMs},
        {4, 0, kSctpTickMs - 4},
        {kSctpTickMs, 5, 0},
        {kSctpTickMs + 7, 5, 0},  // late: at once
        // Quick for the whole spell, which outlasts the longest retransmission interval.
        {0, kSctpRtoMaxMs, kSctpTickMs},
        {0, kSctpBusySpellMs - 1, kSctpTickMs},
        {0, kSctpBusySpellMs, kSctpIdleTickMs},
        {100, 60000, kSctpIdleTickMs - 100},
        {kSctpIdleTickMs, 60000, 0},
    };
    static_assert(kSctpBusySpellMs > kSctpRtoMaxMs);
    for (const auto& c : cases)
        EXPECT_EQ(detail::sctpTickWait(c.sinceTick, c.sincePacket), c.want)
            << c.sinceTick << " ms since the tick, " << c.sincePacket << " since a packet";
}

// At 30 frames/s each frame is written after the previous one has been acknowledged.
// Once the window has grown, such a frame leaves in one burst of up to kSctpMaxBurst + 1
// packets, not the 5 that usrsctp's default burst allows (every frame would start in
// slow start again, a few packets per SACK), and never in more. The window also depends
// on timing: with a 20 ms retransmission floor, a pump thread stalled on a loaded
// machine can make usrsctp time out or count the path idle and shrink it. So a fresh
// association is tried up to three times, and one must start a frame with a full burst.
TEST(Sctp, AFrameAfterTheLastWasAcknowledgedStartsWithAFullBurst) {
    SctpOptions o;
    o.maxMessageSize = 262144;
    const std::string frame = pattern(200000, 5);
    // The largest first output of a frame sent once everything before it was acknowledged.
    auto firstBurst = [&]() -> size_t {
        Wire w(o);
        Recorder r;
        w.setOnChannel(r.announcer());
        EXPECT_TRUE(established(w));
        auto ch = openFromPeer(w, r, 1, "frames");
        if (!ch) return 0;
        // Enough frames for slow start to take the window past a burst.
        constexpr size_t kWarmUp = 4;
        for (size_t i = 0; i < kWarmUp; ++i) EXPECT_TRUE(ch->sendText(frame).isOk());
        const size_t delivered = 1 + kWarmUp;  // the DCEP ACK, then the frames
        EXPECT_TRUE(w.waitUntil([&](SctpAssociation& a, BrowserPeer& p) {
            return p.received.size() >= delivered && a.allAcknowledged();
        }));
        size_t burst = 0;
        bool clean = true;
        w.with([&](SctpAssociation& a, BrowserPeer& p) {
            auto forward = [&] {
                size_t n = 0;
                for (auto& pkt : a.takeOutgoing()) {
                    ++n;
                    sctpInput(p.id(), pkt);
                }
                return n;
            };
            // Packets the pump has not carried yet (a timer's, on a loaded machine): the
            // quiet state is not what it seemed, and this attempt measures nothing.
            clean = forward() == 0;
            EXPECT_TRUE(ch->sendText(frame).isOk());
            a.process();
            // What usrsctp sent before any SACK came back.
            burst = forward();
        });
        if (!clean) burst = 0;
        if (clean) {
            EXPECT_LE(burst, size_t(kSctpMaxBurst) + 1);
        }
        EXPECT_TRUE(w.waitUntil(
            [&](SctpAssociation&, BrowserPeer& p) { return p.received.size() >= delivered + 1; }));
        w.with([&](SctpAssociation&, BrowserPeer& p) {
            EXPECT_EQ(p.received.size(), delivered + 1);
            for (size_t i = 1; i < p.received.size(); ++i)
                EXPECT_TRUE(p.received[i].bytes == frame) << i;
        });
        return burst;
    };
    size_t largest = 0;
    for (int attempt = 0; attempt < 3 && largest <= 16 && !HasFailure(); ++attempt)
        largest = std::max(largest, firstBurst());
    EXPECT_GT(largest, 16u);
}

TEST(Sctp, SendsLargerThanThePhonesMaximumFail) {
    struct Case {
        std::size_t offered;  // the phone's max-message-size (0: none given)
        std::size_t accepted;
    } cases[] = {{0, 65535},
                 {65535, 65535},
                 {65536, 65536},
                 {262144, 262144},
                 // Bigger than usrsctp's default send buffer: the buffer grows to fit.
                 {3000000, 3000000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered);
        SctpOptions o;
        o.maxMessageSize = c.offered;
        Wire w(o);
        Recorder r;
        w.setOnChannel(r.announcer());
        ASSERT_TRUE(established(w));
        auto ch = openFromPeer(w, r, 1, "frames");
        EXPECT_TRUE(ch->sendText(std::string(c.accepted, 'a')).isOk());
        EXPECT_TRUE(ch->sendBinary(std::string(c.accepted, 'b')).isOk());
        auto tooBig = ch->sendText(std::string(c.accepted + 1, 'c'));
        EXPECT_FALSE(tooBig.isOk());
        EXPECT_NE(tooBig.message().find(std::to_string(c.accepted)), std::string::npos)
            << tooBig.message();
        EXPECT_FALSE(ch->sendBinary(std::string(c.accepted + 1, 'd')).isOk());
        // The accepted ones arrive whole; the refused ones never do.
        ASSERT_TRUE(w.waitUntil([](auto&, BrowserPeer& p) { return p.received.size() >= 3; }));
        w.with([&](SctpAssociation&, BrowserPeer& p) {
            EXPECT_EQ(p.received[1].bytes, std::string(c.accepted, 'a'));
            EXPECT_EQ(p.received[2].bytes, std::string(c.accepted, 'b'));
        });
    }
}

TEST(Sctp, SendQueueIsBoundedAt16MiBAndDrainsInOrder) {
    Wire w;
    Recorder r;
    w.setOnChannel(r.announcer());
    ASSERT_TRUE(established(w));
    auto ch = openFromPeer(w, r, 1, "frames");
    ASSERT_TRUE(
        w.waitUntil([](auto&, BrowserPeer& p) { return p.received.size() == 1; }));  // the ACK
    // Hold the owner loop, so nothing leaves the channel's queue while we fill it.
    w.with([&](SctpAssociation&, BrowserPeer&) {
        const std::string chunk(65535, 'x');
        int accepted = 0;
        while (accepted < 1000 && ch->sendText(chunk).isOk()) ++accepted;
        EXPECT_EQ(accepted, static_cast<int>(kMaxQueuedSendBytes / 65535));  // 256 × 65535 bytes
        const std::size_t room = kMaxQueuedSendBytes - accepted * 65535;     // 256 bytes
        EXPECT_FALSE(ch->sendText(std::string(room + 1, 'y')).isOk());
        EXPECT_TRUE(ch->sendText(std::string(room, 'z')).isOk());
        auto full = ch->sendBinary("!");
        EXPECT_FALSE(full.isOk());
        EXPECT_NE(full.message().find("full"), std::string::npos) << full.message();
    });
    // Released, the queue drains into usrsctp as it frees, all of it, in order.
    const size_t expected = 1 + kMaxQueuedSendBytes / 65535 + 1;
    ASSERT_TRUE(
        w.waitUntil([&](auto&, BrowserPeer& p) { return p.received.size() >= expected; }, 120s));
    w.with([&](SctpAssociation&, BrowserPeer& p) {
        ASSERT_EQ(p.received.size(), expected);
        for (size_t i = 1; i + 1 < expected; ++i) ASSERT_EQ(p.received[i].bytes.size(), 65535u);
        EXPECT_EQ(p.received.back().bytes, std::string(256, 'z'));
    });
    EXPECT_TRUE(ch->sendText("room again").isOk());
}

TEST(Sctp, MessagesSentRightAfterTheOpenWaitForTheAnnouncementAndNoneIsLost) {
    Wire w;
    Recorder r;
    ::rtc::testing::Latch inAnnouncement(1), release(1);
    std::shared_ptr<DataChannel> ch;
    std::atomic<bool> sendFailedInside{false};
    w.setOnChannel([&](std::shared_ptr<DataChannel> c) {
        r.event("announce");
        ch = c;
        sendFailedInside = !c->sendText("too early").isOk();  // still connecting
        inAnnouncement.count_down();
        release.wait();
        // Registered late, inside the announcement: still sees every message.
        c->onOpen([&] { r.event("open"); });
        c->onMessage([&](std::string_view b, bool bin) {
            r.message(b, bin);
            if (r.messages.size() == 1) r.event("first message");
        });
    });
    ASSERT_TRUE(established(w));
    constexpr int kCount = 200;
    w.with([&](SctpAssociation&, BrowserPeer& p) {
        p.openChannel(1, "ctl");
        for (int i = 0; i < kCount; ++i) p.send(1, Ppid::String, "m" + std::to_string(i));
    });
    inAnnouncement.wait();
    // Every message has reached our side while the announcement is still running.
    ASSERT_TRUE(w.waitUntil([&](SctpAssociation& a, auto&) {
        return a.undeliveredBytes() >= static_cast<size_t>(kCount * 2);
    }));
    release.count_down();
    ASSERT_TRUE(r.waitFor([&] { return r.messages.size() >= static_cast<size_t>(kCount); }));
    std::lock_guard lk(r.mu);
    ASSERT_EQ(r.messages.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(r.messages[i].first, "m" + std::to_string(i));
    ASSERT_GE(r.events.size(), 3u);
    EXPECT_EQ(r.events[0], "announce");
    EXPECT_EQ(r.events[1], "open");  // open before the first message
    EXPECT_EQ(r.events[2], "first message");
    EXPECT_TRUE(sendFailedInside.load());
}

TEST(Sctp, ABlockedHandlerLosesNothingAndTheReceiveBufferStaysBounded) {
    Wire w;
    Recorder r;
    HeldHandler h(w);
    ASSERT_TRUE(established(w));
    constexpr int kCount = 120;  // 7.2 MB, several times the receive budget
    constexpr size_t kSize = 60000;
    w.with([&](SctpAssociation&, BrowserPeer& p) {
        p.openChannel(1, "ctl");
        for (int i = 0; i < kCount; ++i) p.send(1, Ppid::Binary, pattern(kSize, i));
    });
    h.blocked.wait();
    // The phone keeps trying, but its window closes: its queue stops draining while ours
    // holds about the budget. Let many pump turns go by in that state.
    ASSERT_TRUE(w.waitUntil(
        [](SctpAssociation& a, auto&) { return a.undeliveredBytes() >= kReceiveBudgetBytes; }));
    // From here the pump also ticks on its own, so turns count time while the phone probes
    // our closed window.
    w.idleWaitMs = 20;
    const int turnsAtFull = w.turns.load();
    ASSERT_TRUE(w.waitUntil([&](auto&, auto&) { return w.turns.load() > turnsAtFull + 50; }));
    w.with([&](SctpAssociation& a, BrowserPeer& p) {
        EXPECT_GT(p.pendingSends(), 0u) << "the phone was never held back";
        // Bounded: the budget plus at most one read chunk.
        EXPECT_LE(a.undeliveredPeak(), kReceiveBudgetBytes + 64 * 1024);
    });
    w.idleWaitMs = 60000;  // resuming must be driven by the handler finishing, not a tick
    h.release.count_down();
    // undeliveredBytes() drops to 0 only after the last handler returned.
    ASSERT_TRUE(w.waitUntil([&](SctpAssociation& a, auto&) {
        return h.count.load() >= kCount && a.undeliveredBytes() == 0;
    }));
    ASSERT_EQ(h.got.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(h.got[i] == pattern(kSize, i)) << i;
    EXPECT_LE(w.ours->undeliveredPeak(), kReceiveBudgetBytes + 64 * 1024);
}

// The bridge closes a connection when its phone offers again, and lets go of the old
// channels at the same time: messages that had already arrived and were waiting for a
// busy handler must still reach it, although nothing holds the channel any more.
TEST(Sctp, MessagesWaitingForAHandlerWhenWeCloseStillReachIt) {
    Wire w;
    ::rtc::testing::Latch blocked(1), release(1);
    std::mutex mu;
    std::vector<std::string> got;
    w.setOnChannel([&](std::shared_ptr<DataChannel> c) {
        // The handler holds nothing of the channel, and no one else keeps it.
        c->onMessage([&](std::string_view b, bool) {
            std::size_t n;
            {
                std::lock_guard lk(mu);
                got.emplace_back(b);
                n = got.size();
            }
            if (n == 1) {
                blocked.count_down();
                release.wait();  // busy, as a handler waiting for the bridge's lock
            }
            w.notifyWaiters();
        });
    });
    ASSERT_TRUE(established(w));
    constexpr int kCount = 5;
    w.with([&](SctpAssociation&, BrowserPeer& p) {
        p.openChannel(1, "ctl");
        for (int i = 0; i < kCount; ++i) p.send(1, Ppid::String, "tap " + std::to_string(i));
    });
    blocked.wait();
    // Every message has been read and handed to the channel's queue.
    ASSERT_TRUE(w.waitUntil([&](SctpAssociation& a, auto&) {
        return a.undeliveredBytes() == static_cast<size_t>(kCount) * 5;
    }));
    w.with([](SctpAssociation& a, auto&) { a.close(); });
    release.count_down();
    w.waitUntil([&](auto&, auto&) {
        std::lock_guard lk(mu);
        return got.size() >= static_cast<size_t>(kCount);
    });
    std::lock_guard lk(mu);
    ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[i], "tap " + std::to_string(i));
}

TEST(Sctp, ReadingResumesWhenTheHandlerCatchesUpWithoutThePhoneSendingMore) {
    // The phone sends more than the budget but less than the budget plus usrsctp's buffer,
    // then falls silent: only our own wake can get the rest read.
    Wire w;
    HeldHandler h(w);
    ASSERT_TRUE(established(w));
    constexpr int kCount = 25;  // 1.5 MB
    constexpr size_t kSize = 60000;
    w.with([&](SctpAssociation&, BrowserPeer& p) {
        p.openChannel(1, "ctl");
        for (int i = 0; i < kCount; ++i) p.send(1, Ppid::Binary, pattern(kSize, i));
    });
    h.blocked.wait();
    ASSERT_TRUE(w.waitUntil([](SctpAssociation& a, BrowserPeer& p) {
        return a.undeliveredBytes() >= kReceiveBudgetBytes && p.allAcked();
    }));
    h.release.count_down();
    // Bounded below SCTP's 30 s heartbeat, whose packets would also wake the loop.
    ASSERT_TRUE(
        w.waitUntil([&](SctpAssociation& a,
                        auto&) { return h.count.load() >= kCount && a.undeliveredBytes() == 0; },
                    10s));
    ASSERT_EQ(h.got.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(h.got[i] == pattern(kSize, i)) << i;
}

TEST(Sctp, ThePhoneClosingAChannelClosesItForSending) {
    Wire w;
    Recorder r;
    w.setOnChannel(r.announcer());
    ASSERT_TRUE(established(w));
    auto ch = openFromPeer(w, r, 1, "ctl");
    auto other = openFromPeer(w, r, 3, "frames");
    w.with([](SctpAssociation&, BrowserPeer& p) { p.resetStream(1); });
    // We answer with the reset of our own side of the stream (RFC 8831 6.7).
    ASSERT_TRUE(w.waitUntil([](auto&, BrowserPeer& p) { return !p.resetStreams.empty(); }));
    w.with([](SctpAssociation& a, BrowserPeer& p) {
        EXPECT_EQ(p.resetStreams, std::vector<uint16_t>{1});
        EXPECT_EQ(a.channelCount(), 1u);
    });
    auto st = ch->sendText("x");
    EXPECT_FALSE(st.isOk());
    EXPECT_NE(st.message().find("closed"), std::string::npos) << st.message();
    EXPECT_TRUE(other->sendText("still fine").isOk());
    // The stream can carry a new channel afterwards.
    auto again = openFromPeer(w, r, 1, "ctl2");
    EXPECT_TRUE(again->sendText("y").isOk());
}

TEST(Sctp, CloseAbortsTheAssociationAndThePhoneSeesItEnd) {
    Wire w;
    Recorder r;
    w.setOnChannel(r.announcer());
    ASSERT_TRUE(established(w));
    auto ch = openFromPeer(w, r, 1, "frames");
    ASSERT_TRUE(ch->sendText("before").isOk());
    ASSERT_TRUE(w.waitUntil([](auto&, BrowserPeer& p) { return p.received.size() >= 2; }));
    int wakesAtClose = 0;
    w.with([&](SctpAssociation& a, auto&) {
        a.close();
        wakesAtClose = w.wakes.load();
        // The ABORT was produced inside close(): it is ready to go out right now.
        auto out = a.takeOutgoing();
        ASSERT_FALSE(out.empty());
        ASSERT_GT(out.back().size(), 12u);
        EXPECT_EQ(static_cast<uint8_t>(out.back()[12]), 6) << "last packet is an ABORT chunk";
        for (auto& p : out) sctpInput(w.peer->id(), p);
        EXPECT_EQ(a.state(), SctpAssociation::State::Ended);
    });
    ASSERT_TRUE(w.waitUntil([](auto&, BrowserPeer& p) { return p.lost; }));
    auto st = ch->sendText("after");
    EXPECT_FALSE(st.isOk());
    // Nothing of ours is called after close, whatever arrives.
    w.with([](auto&, BrowserPeer& p) { p.send(1, Ppid::String, "late"); });
    for (int i = 0; i < 3; ++i) {
        const int t = w.turns.load();
        w.poke();
        ASSERT_TRUE(w.waitUntil([&](auto&, auto&) { return w.turns.load() > t; }));
    }
    w.with([&](SctpAssociation& a, auto&) {
        a.handleIncoming(std::string(64, '\x01'));
        a.process();
        EXPECT_TRUE(a.takeOutgoing().empty());
    });
    EXPECT_EQ(w.wakes.load(), wakesAtClose);
}

// usrsctp leaves the CRC32c to us. Every packet of ours, the handshake's, DCEP's, a
// fragmented frame's, carries the checksum usrsctp's own routine gives for it (so a phone
// accepts it), and every packet of the phone's we were handed held (the raw peer's go out
// through the same glue).
TEST(Sctp, EveryPacketCarriesTheChecksumUsrsctpComputes) {
    SctpOptions o;
    o.maxMessageSize = 262144;
    Wire w(o);
    Recorder r;
    w.setOnChannel(r.announcer());
    std::mutex mu;
    size_t packets = 0, wrong = 0;
    w.with([&](SctpAssociation&, BrowserPeer&) {
        w.onOurPacket = [&](const std::string& p) {
            std::lock_guard lk(mu);
            ++packets;
            std::string zeroed = p;
            if (zeroed.size() < 12) {
                ++wrong;
                return;
            }
            std::memset(zeroed.data() + 8, 0, 4);
            const uint32_t want = usrsctp_crc32c(zeroed.data(), zeroed.size());
            if (std::memcmp(p.data() + 8, &want, 4) != 0 || !sctpChecksumValid(p)) ++wrong;
        };
    });
    ASSERT_TRUE(established(w));
    auto frames = openFromPeer(w, r, 1, "frames");
    ASSERT_TRUE(frames->sendText(pattern(200000, 3)).isOk());
    ASSERT_TRUE(frames->sendBinary(pattern(1, 4)).isOk());
    w.with([](auto&, BrowserPeer& p) { p.send(1, Ppid::String, pattern(5000, 5)); });
    ASSERT_TRUE(w.waitUntil([](auto&, BrowserPeer& p) { return p.received.size() >= 3; }));
    ASSERT_TRUE(r.waitFor([&] { return r.messages.size() >= 1; }));
    w.with([&](SctpAssociation& a, auto&) { EXPECT_EQ(a.badChecksums(), 0u); });
    std::lock_guard lk(mu);
    EXPECT_GT(packets, 170u);
    EXPECT_EQ(wrong, 0u);
}

// A packet damaged on the way is dropped before usrsctp sees it; the intact one then
// works. The phone's ABORT shows it at once: it would end the association.
TEST(Sctp, APacketWhoseChecksumDoesNotHoldIsDropped) {
    Wire w;
    Recorder r;
    w.setOnChannel(r.announcer());
    ASSERT_TRUE(established(w));
    auto ch = openFromPeer(w, r, 1, "frames");
    w.with([&](SctpAssociation& a, BrowserPeer& p) {
        p.abort();
        auto out = p.takeOutgoing();
        ASSERT_EQ(out.size(), 1u);
        const std::string abortPacket = out[0];
        ASSERT_GT(abortPacket.size(), 12u);
        ASSERT_EQ(static_cast<uint8_t>(abortPacket[12]), 6) << "an ABORT chunk";
        ASSERT_TRUE(sctpChecksumValid(abortPacket));
        struct Damage {
            const char* what;
            std::function<void(std::string&)> apply;
        };
        const Damage damages[] = {
            {"one bit of the checksum", [](std::string& s) { s[9] ^= 0x10; }},
            {"no checksum (zero)", [](std::string& s) { std::memset(s.data() + 8, 0, 4); }},
            {"one bit of the last byte", [](std::string& s) { s.back() ^= 0x01; }},
            {"a byte appended", [](std::string& s) { s.push_back('\0'); }},
            {"shorter than a common header", [](std::string& s) { s.resize(11); }},
        };
        size_t n = 0;
        for (const auto& d : damages) {
            std::string bad = abortPacket;
            d.apply(bad);
            EXPECT_FALSE(sctpChecksumValid(bad)) << d.what;
            a.handleIncoming(bad);
            a.process();
            EXPECT_EQ(a.badChecksums(), ++n) << d.what;
            EXPECT_EQ(a.state(), SctpAssociation::State::Established) << d.what;
        }
        a.handleIncoming(abortPacket);
        a.process();
        EXPECT_EQ(a.badChecksums(), n);
        EXPECT_EQ(a.state(), SctpAssociation::State::Ended);
    });
    EXPECT_FALSE(ch->sendText("after").isOk());
}

// A channel can outlive its association: the bridge keeps the echo channel in its phone's
// record until the phone offers again. What it keeps (the channel, its open message, its
// queue, the link it shared, its handlers) is in the record heap, not spread over the
// pages its traffic used.
TEST(Sctp, AChannelThatOutlivesItsAssociationKeepsItsMemoryInTheRecordHeap) {
    if (!platform::recordHeapInUse()) GTEST_SKIP() << "a sanitizer serves operator new in this build";
    std::shared_ptr<DataChannel> ch;
    {
        Wire w;
        Recorder r;
        w.setOnChannel(r.announcer());
        ASSERT_TRUE(established(w));
        ch = openFromPeer(w, r, 1, "a channel label longer than a short string");
        for (unsigned i = 0; i < 40; ++i) ASSERT_TRUE(ch->sendText(pattern(3000, i)).isOk());
        ASSERT_TRUE(w.waitUntil([](auto&, BrowserPeer& p) { return p.received.size() >= 40; }));
        w.with([](SctpAssociation& a, auto&) { a.close(); });
    }
    ASSERT_EQ(ch.use_count(), 1);
    EXPECT_TRUE(platform::isRecordBlock(ch.get()));
    const auto kept = platform::recordHeapStats();
    ch.reset();
    const auto after = platform::recordHeapStats();
    // The channel, its label, its queue (object and count), the link, the message handler
    // (holder and closure).
    EXPECT_GE(kept.blocksInUse - after.blocksInUse, 6u);
}

TEST(Sctp, ThePhoneAbortingEndsTheChannels) {
    Wire w;
    Recorder r;
    w.setOnChannel(r.announcer());
    ASSERT_TRUE(established(w));
    auto ch = openFromPeer(w, r, 1, "frames");
    ASSERT_TRUE(ch->sendText("x").isOk());
    w.with([](auto&, BrowserPeer& p) { p.abort(); });
    ASSERT_TRUE(w.waitUntil(
        [](SctpAssociation& a, auto&) { return a.state() == SctpAssociation::State::Ended; }));
    auto st = ch->sendText("y");
    EXPECT_FALSE(st.isOk());
    EXPECT_NE(st.message().find("closed"), std::string::npos) << st.message();
}

TEST(Sctp, OpensAreAcceptedOnStreamsOfEitherParity) {
    // We never open a channel, so no OPEN of the phone's can collide with one of ours:
    // any stream not in use will do, whichever DTLS role the phone has.
    Wire w;
    Recorder r;
    w.setOnChannel(r.announcer());
    ASSERT_TRUE(established(w));
    const std::pair<uint16_t, std::string> opens[] = {
        {1, "odd"}, {2, "even"}, {7, "odd too"}, {10, "even too"}};
    for (const auto& [stream, label] : opens) {
        auto ch = openFromPeer(w, r, stream, label);
        ASSERT_NE(ch, nullptr) << label;
        EXPECT_EQ(ch->label(), label);
        EXPECT_TRUE(ch->sendText("to " + label).isOk());
    }
    // A second OPEN on a stream in use is no new channel; the first carries on.
    w.with([](auto&, BrowserPeer& p) {
        p.openChannel(2, "again");
        p.send(2, Ppid::String, "still even");
    });
    ASSERT_TRUE(r.waitFor([&] { return r.messages.size() >= 1; }));
    ASSERT_TRUE(w.waitUntil([](auto&, BrowserPeer& p) { return p.received.size() >= 8; }));
    w.with([](SctpAssociation& a, BrowserPeer& p) {
        EXPECT_EQ(a.channelCount(), 4u);
        EXPECT_TRUE(p.resetStreams.empty());
        std::map<uint16_t, int> acks;
        for (auto& m : p.received)
            if (m.ppid == 50) ++acks[m.stream];
        EXPECT_EQ(acks, (std::map<uint16_t, int>{{1, 1}, {2, 1}, {7, 1}, {10, 1}}));
    });
    std::lock_guard lk(r.mu);
    EXPECT_EQ(r.channels.size(), 4u);
    EXPECT_EQ(r.messages, (std::vector<std::pair<std::string, bool>>{{"still even", false}}));
}

// What our side's handlers see, per channel label, in order.
struct ByLabel {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::vector<std::string>> got;

    std::function<void(std::shared_ptr<DataChannel>)> announcer() {
        return [this](std::shared_ptr<DataChannel> ch) {
            ch->onMessage([this, label = ch->label()](std::string_view b, bool) {
                std::lock_guard lk(mu);
                got[label].emplace_back(b);
                cv.notify_all();
            });
        };
    }
    // Waits until each label has received the given number of messages.
    bool waitFor(const std::map<std::string, std::size_t>& counts) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, kWait, [&] {
            for (const auto& [label, n] : counts)
                if (got[label].size() < n) return false;
            return true;
        });
    }
    std::vector<std::string> of(const std::string& label) {
        std::lock_guard lk(mu);
        return got[label];
    }
};

// Sizes only, so that a failure does not print megabytes.
std::vector<std::size_t> sizesOf(const std::vector<std::string>& v) {
    std::vector<std::size_t> out;
    for (const auto& m : v) out.push_back(m.size());
    return out;
}

std::size_t countLines(const std::string& text, const std::string& part) {
    std::size_t n = 0, from = 0;
    while (from < text.size()) {
        std::size_t nl = text.find('\n', from);
        if (nl == std::string::npos) nl = text.size();
        if (text.substr(from, nl - from).find(part) != std::string::npos) ++n;
        from = nl + 1;
    }
    return n;
}

constexpr int kBigSendBuffer = 10 * 1024 * 1024;  // holds the phone's 8 MB message

TEST(Sctp, MessagesUpToTheLimitArriveWholeAndBiggerOnesAreDroppedAsTheyArrive) {
    Wire w({}, 1024 * 1024, kBigSendBuffer);
    ByLabel r;
    w.setOnChannel(r.announcer());
    ASSERT_TRUE(established(w));
    struct Channel {
        uint16_t stream;
        std::string label;
        Ppid ppid;
    } const channels[] = {{1, "loxen", Ppid::Binary}, {3, "ctl", Ppid::String}};
    struct Big {
        std::size_t size;
        bool arrives;
    } const bigs[] = {{1200000, true},
                      {8000000, false},
                      {kMaxReceivedMessageBytes, true},
                      {kMaxReceivedMessageBytes + 1, false}};
    ::testing::internal::CaptureStderr();
    w.with([&](SctpAssociation&, BrowserPeer& p) {
        for (const auto& c : channels) p.openChannel(c.stream, c.label);
        // Each big message is followed by a small one on both channels.
        for (unsigned i = 0; i < std::size(bigs); ++i) {
            for (const auto& c : channels) {
                p.send(c.stream, c.ppid, pattern(bigs[i].size, i));
                p.send(c.stream, c.ppid, c.label + " after " + std::to_string(i));
            }
        }
    });
    const bool all = r.waitFor({{"loxen", 6}, {"ctl", 6}});
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(all) << "loxen " << r.of("loxen").size() << ", ctl " << r.of("ctl").size() << "\n"
                     << err;
    for (const auto& c : channels) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> want;
        for (unsigned i = 0; i < std::size(bigs); ++i) {
            if (bigs[i].arrives) want.push_back(pattern(bigs[i].size, i));
            want.push_back(c.label + " after " + std::to_string(i));
        }
        const auto got = r.of(c.label);
        EXPECT_EQ(sizesOf(got), sizesOf(want));
        EXPECT_TRUE(got == want);
        // One line per dropped message.
        EXPECT_EQ(countLines(err, "stream " + std::to_string(c.stream) + ": incoming message"), 2u)
            << err;
    }
    EXPECT_EQ(countLines(err, "dropped"), 4u) << err;
    w.with([](SctpAssociation& a, auto&) {
        // Dropped piece by piece: never more than the limit held for one message.
        EXPECT_LE(a.reassemblyPeak(), kMaxReceivedMessageBytes);
        EXPECT_GE(a.reassemblyPeak(), 1200000u);
        EXPECT_EQ(a.state(), SctpAssociation::State::Established);
    });
    // Handlers free their message's bytes just after returning: tick until they have.
    w.idleWaitMs = 20;
    w.poke();
    ASSERT_TRUE(w.waitUntil([](SctpAssociation& a, auto&) { return a.undeliveredBytes() == 0; }));
}

TEST(Sctp, MessagesSentInPartsAreBoundedPerMessageAndForAllChannelsTogether) {
    // The deprecated PPIDs 52/54: a message arrives as parts, each its own SCTP message,
    // ended by a piece with PPID 51/53.
    Wire w({}, 1024 * 1024, kBigSendBuffer);
    ByLabel r;
    w.setOnChannel(r.announcer());
    ASSERT_TRUE(established(w));
    constexpr std::size_t kPart = 250000;
    auto parts = [](BrowserPeer& p, uint16_t stream, Ppid part, const std::string& whole) {
        for (std::size_t off = 0; off < whole.size(); off += kPart)
            p.send(stream, part, whole.substr(off, kPart));
    };
    const std::string a1 = pattern(1200000, 1), a2 = pattern(8000000, 2);
    const std::string b = pattern(1500000, 3), c = pattern(1500000, 4), d = pattern(1500000, 5),
                      e = pattern(1500000, 6);
    ::testing::internal::CaptureStderr();
    w.with([&](SctpAssociation&, BrowserPeer& p) {
        for (uint16_t s : {1, 3, 5, 7, 9}) p.openChannel(s, std::string(1, 'a' + (s - 1) / 2));
        // Within the limit: arrives as one text message.
        parts(p, 1, Ppid::StringPartial, a1);
        p.send(1, Ppid::String, "!");
        // Over the limit: dropped, its later parts and its last piece with it.
        parts(p, 1, Ppid::BinaryPartial, a2);
        p.send(1, Ppid::Binary, "?");
        p.send(1, Ppid::String, "a after the big one");
        // One part alone over the limit: the whole message goes, with one line.
        p.send(1, Ppid::StringPartial, "ab");
        p.send(1, Ppid::StringPartial, pattern(kMaxReceivedMessageBytes + 1, 7));
        p.send(1, Ppid::String, "cd");
        p.send(1, Ppid::String, "a at the end");
    });
    bool all = r.waitFor({{"a", 3}});
    // Parts held on three channels at once: the third crosses the bound for all channels
    // (4.5 MB) and is dropped; the other two complete. Streams are delivered in no fixed
    // order among themselves, so each channel's parts are taken in before the next's go.
    for (auto [stream, whole] : {std::pair{3, &b}, {5, &c}, {7, &d}}) {
        w.with([&](SctpAssociation&, BrowserPeer& p) {
            parts(p, static_cast<uint16_t>(stream), Ppid::BinaryPartial, *whole);
        });
        all = all && w.waitUntil([](auto&, BrowserPeer& p) { return p.allAcked(); });
    }
    w.with([&](SctpAssociation&, BrowserPeer& p) {
        for (uint16_t s : {3, 5, 7}) p.send(s, Ppid::Binary, "#");
        p.send(7, Ppid::String, "d after its drop");
    });
    all = all && r.waitFor({{"b", 1}, {"c", 1}, {"d", 1}});
    // The others' parts are released: room again.
    w.with([&](SctpAssociation&, BrowserPeer& p) {
        parts(p, 9, Ppid::BinaryPartial, e);
        p.send(9, Ppid::Binary, "#");
    });
    all = all && r.waitFor({{"e", 1}});
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(all) << "a " << r.of("a").size() << ", b " << r.of("b").size() << ", c "
                     << r.of("c").size() << ", d " << r.of("d").size() << ", e " << r.of("e").size()
                     << "\n"
                     << err;
    EXPECT_TRUE(r.of("a") ==
                (std::vector<std::string>{a1 + "!", "a after the big one", "a at the end"}));
    EXPECT_EQ(sizesOf(r.of("a")), (std::vector<std::size_t>{1200001, 19, 12}));
    EXPECT_TRUE(r.of("b") == std::vector<std::string>{b + "#"});
    EXPECT_TRUE(r.of("c") == std::vector<std::string>{c + "#"});
    EXPECT_EQ(r.of("d"), std::vector<std::string>{"d after its drop"});
    EXPECT_TRUE(r.of("e") == std::vector<std::string>{e + "#"});
    EXPECT_EQ(countLines(err, "stream 1: incoming message"), 2u) << err;
    EXPECT_EQ(countLines(err, "stream 7: incoming message"), 1u) << err;
    EXPECT_EQ(countLines(err, "dropped"), 3u) << err;
    w.with([](SctpAssociation& a, auto&) {
        EXPECT_LE(a.reassemblyPeak(), kMaxReceivedMessageBytes + kMaxPartialBytes);
        EXPECT_EQ(a.state(), SctpAssociation::State::Established);
    });
}

TEST(Sctp, MessagesBiggerThanTheBudgetArriveOneAtATimeBehindABlockedHandler) {
    // The budget holds back complete messages only: one bigger than all of it still
    // arrives, and the next waits in the phone's window until the handler catches up.
    Wire w({}, 1024 * 1024, 8 * 1024 * 1024);
    ::rtc::testing::Latch release(1);
    struct ReleaseAtExit {
        ::rtc::testing::Latch& l;
        ~ReleaseAtExit() { l.count_down(); }
    } releaseAtExit{release};
    std::atomic<int> count{0};
    std::vector<std::string> got;
    w.setOnChannel([&](std::shared_ptr<DataChannel> c) {
        c->onMessage([&](std::string_view b, bool) {
            got.emplace_back(b);  // serial per channel: no lock needed
            ++count;
            w.notifyWaiters();
            if (count == 1) release.wait();  // a handler stuck on the bridge's lock
        });
    });
    ASSERT_TRUE(established(w));
    constexpr int kCount = 4;
    constexpr std::size_t kSize = 1200000;
    w.with([&](SctpAssociation&, BrowserPeer& p) {
        p.openChannel(1, "loxen");
        for (int i = 0; i < kCount; ++i) p.send(1, Ppid::Binary, pattern(kSize, i));
        p.send(1, Ppid::Binary, "small");
    });
    ASSERT_TRUE(w.waitUntil([&](auto&, auto&) { return count.load() >= 1; }));
    w.idleWaitMs = 20;  // the pump ticks on its own while the phone probes our window
    const int turnsAtFull = w.turns.load();
    ASSERT_TRUE(w.waitUntil([&](auto&, auto&) { return w.turns.load() > turnsAtFull + 50; }));
    w.with([&](SctpAssociation& a, BrowserPeer& p) {
        EXPECT_EQ(a.undeliveredBytes(), kSize) << "only the first is held";
        EXPECT_FALSE(p.allAcked()) << "the phone was never held back";
        EXPECT_LE(a.undeliveredPeak(), kReceiveBudgetBytes + kSize);
    });
    w.idleWaitMs = 60000;  // resuming must be driven by the handler finishing
    release.count_down();
    ASSERT_TRUE(w.waitUntil([&](auto&, auto&) { return count.load() >= kCount + 1; }));
    // The last handler has returned just after its count: tick until its bytes are freed.
    w.idleWaitMs = 20;
    w.poke();
    ASSERT_TRUE(w.waitUntil([&](SctpAssociation& a, auto&) { return a.undeliveredBytes() == 0; }));
    ASSERT_EQ(got.size(), static_cast<size_t>(kCount + 1));
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(got[i] == pattern(kSize, i)) << i;
    EXPECT_EQ(got.back(), "small");
    EXPECT_LE(w.ours->undeliveredPeak(), kReceiveBudgetBytes + kSize);
}

// The limits are settings of the association (the bridge keeps the defaults above): set
// small, each one is what drops, whatever the defaults would let through.
TEST(Sctp, SmallerMessageAndPartsLimitsSetForTheAssociationAreTheOnesApplied) {
    SctpOptions options;
    options.maxReceivedMessageBytes = 3000;
    options.maxPartialBytes = 4000;
    Wire w(options);
    ByLabel r;
    w.setOnChannel(r.announcer());
    ASSERT_TRUE(established(w));
    const std::string p2000 = pattern(2000, 1), p2500 = pattern(2500, 2);
    ::testing::internal::CaptureStderr();
    w.with([&](SctpAssociation&, BrowserPeer& p) {
        p.openChannel(1, "a");
        p.openChannel(3, "b");
        p.send(1, Ppid::Binary, pattern(3000, 3));  // at the limit: arrives
        p.send(1, Ppid::Binary, pattern(3001, 4));  // over it: dropped as it arrives
        p.send(1, Ppid::StringPartial, p2000);      // parts within the limit: joined
        p.send(1, Ppid::String, "x");
        p.send(1, Ppid::StringPartial, p2000);  // parts over the limit: dropped whole
        p.send(1, Ppid::StringPartial, pattern(1001, 5));
        p.send(1, Ppid::String, "y");
        p.send(1, Ppid::StringPartial, p2500);  // held on "a" while "b" sends parts
    });
    bool all = r.waitFor({{"a", 2}}) &&
               w.waitUntil([](SctpAssociation&, BrowserPeer& p) { return p.allAcked(); });
    w.with([&](SctpAssociation&, BrowserPeer& p) {
        // 2500 held and 2000 more would pass the 4000 for all channels: dropped.
        p.send(3, Ppid::BinaryPartial, p2000);
        p.send(3, Ppid::Binary, "#");
        p.send(3, Ppid::Binary, "b after its drop");
    });
    all = all && r.waitFor({{"b", 1}});
    w.with([&](SctpAssociation&, BrowserPeer& p) { p.send(1, Ppid::String, "z"); });
    all = all && r.waitFor({{"a", 3}});
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(all) << "a " << r.of("a").size() << ", b " << r.of("b").size() << "\n" << err;
    EXPECT_EQ(sizesOf(r.of("a")), (std::vector<std::size_t>{3000, 2001, 2501}));
    EXPECT_TRUE(r.of("a") ==
                (std::vector<std::string>{pattern(3000, 3), p2000 + "x", p2500 + "z"}));
    EXPECT_EQ(sizesOf(r.of("b")), std::vector<std::size_t>{16});
    EXPECT_TRUE(r.of("b") == std::vector<std::string>{"b after its drop"});
    EXPECT_EQ(countLines(err, "stream 1: incoming message over 3000 bytes dropped"), 1u) << err;
    EXPECT_EQ(countLines(err, "stream 1: incoming message sent in parts dropped: over 3000"), 1u)
        << err;
    EXPECT_EQ(countLines(err,
                         "stream 3: incoming message sent in parts dropped: parts held on "
                         "all channels would pass 4000"),
              1u)
        << err;
    w.with([](SctpAssociation& a, auto&) { EXPECT_LE(a.reassemblyPeak(), 3000u + 4000u); });
}

TEST(Sctp, ASmallerReceiveBudgetSetForTheAssociationStopsReadingAndResumesAtIt) {
    constexpr std::size_t kBudget = 10000, kSize = 3000;
    constexpr int kCount = 40;
    SctpOptions options;
    options.receiveBudgetBytes = kBudget;
    Wire w(options);
    HeldHandler h(w);
    ASSERT_TRUE(established(w));
    w.with([&](SctpAssociation&, BrowserPeer& p) {
        p.openChannel(1, "ctl");
        for (int i = 0; i < kCount; ++i) p.send(1, Ppid::Binary, pattern(kSize, i));
    });
    h.blocked.wait();
    // Everything fits usrsctp's buffer, so the phone gets it all acknowledged; our side
    // reads up to the budget and no further.
    ASSERT_TRUE(w.waitUntil([](SctpAssociation& a, BrowserPeer& p) {
        return a.undeliveredBytes() >= kBudget && p.allAcked();
    }));
    w.idleWaitMs = 20;  // turns go by on their own: reading must stay stopped meanwhile
    w.poke();
    const int turnsAtFull = w.turns.load();
    ASSERT_TRUE(w.waitUntil([&](auto&, auto&) { return w.turns.load() > turnsAtFull + 20; }));
    w.with([&](SctpAssociation& a, auto&) {
        EXPECT_LT(a.undeliveredBytes(), kBudget + kSize);
        EXPECT_LT(a.undeliveredPeak(), kBudget + kSize);
    });
    // Resuming must be driven by the handlers draining below this budget: no ticks now.
    w.idleWaitMs = 60000;
    h.release.count_down();
    ASSERT_TRUE(w.waitUntil([&](auto&, auto&) { return h.count.load() >= kCount; }));
    // The last handler has returned just after its count: tick until its bytes are freed.
    w.idleWaitMs = 20;
    w.poke();
    ASSERT_TRUE(w.waitUntil([](SctpAssociation& a, auto&) { return a.undeliveredBytes() == 0; }));
    ASSERT_EQ(h.got.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(h.got[i] == pattern(kSize, i)) << i;
    EXPECT_LT(w.ours->undeliveredPeak(), kBudget + kSize);
}

}  // namespace
}  // namespace rtc
