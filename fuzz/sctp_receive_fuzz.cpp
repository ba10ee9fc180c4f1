// The receive path of one SCTP association: what DTLS hands to usrsctp, and what comes
// out of it through our association code. A browser-like peer on raw usrsctp (both in
// this process, packets carried across by hand, no DTLS) plays a script read from the
// input: DCEP opens (well-formed or raw bytes), messages with any PPID (51/53, the
// deprecated 52/54 parts, 56/57 empties, DCEP on an open stream, unknown ones) of sizes
// around the receive budget and the message limit, stream resets, packets of the input's
// own making on the live association (right ports, tag and CRC32c), handlers that lag so
// the receive budget stops reading, and the end of the association in each way.
//
// Checks, always: the reassembly bounds hold; a channel opens at most once and, if it
// opens, before its first message. Once every message our side read has been through its
// handler: the receive budget was passed by one message at most. When the script stays within what a well-behaved peer
// does (no packets of its own making, no unordered sends, no abort), every channel gets
// exactly the messages a reference of the rules says: parts joined, messages over the
// limit dropped with what belongs to them, empty PPIDs as empty messages, data for a
// stream with no channel dropped.
#include <arpa/inet.h>
#include <usrsctp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "check.h"
#include "rtc/dcep.h"
#include "rtc/sctp.h"
#include "tests/support/raw_sctp_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
// The association's bounds, set for this target at 1/256 of the bridge's (the receive
// budget, the message limit, the parts bound) and 1/64 of its read piece: the same
// scripts reach every bound, and messages read in several pieces, with kilobytes where
// the defaults need megabytes, which cost about 17 ms per MiB (75 ms under ASan) through
// both usrsctp stacks and set the pace of the whole run.
constexpr std::size_t kReceiveBudgetBytes = rtc::kReceiveBudgetBytes / 256;
constexpr std::size_t kMaxReceivedMessageBytes = rtc::kMaxReceivedMessageBytes / 256;
constexpr std::size_t kMaxPartialBytes = rtc::kMaxPartialBytes / 256;
constexpr std::size_t kReadChunkBytes = rtc::kSctpReadChunkBytes / 64;
// usrsctp's receive buffer too, so that the phone's window can still close while the
// budget holds reading, as it does with the bridge's sizes. 1/128 rather than 1/256:
// at 4 KiB, usrsctp's smallest window, a script sending parts over the limit waited on
// the peer's retransmission timer for tens of milliseconds.
constexpr int kReceiveBufferBytes = rtc::kSctpBufferBytes / 128;

constexpr std::size_t kMaxOps = 64;
// Bytes the peer may send per input: three messages at the limit.
constexpr std::size_t kMaxScriptBytes = 3 * kMaxReceivedMessageBytes;
constexpr uint16_t kStreams = 32;  // streams a script picks from
// How long a wait for the association may take before the case counts as stuck. Only a
// fault (a peer whose data is never acknowledged) runs into it; retransmissions take
// about a second.
constexpr auto kSettleLimit = 10s;
// A shorter one where waiting long buys nothing: once the peer has a stream reset held
// back (its later sends on that stream never leave; Case::worthWaiting says when such an
// input waits at all, and why one with packets of its own making never does), and for
// the stream resets that close the channels between inputs (they cross at once).
constexpr auto kShortLimit = 1s;

// Reads the input front to back; past its end every read is zero.
struct Script {
    const uint8_t* p;
    std::size_t n;
    bool done() const { return n == 0; }
    uint8_t u8() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    uint16_t u16() {
        const unsigned hi = u8();
        return static_cast<uint16_t>(hi << 8 | u8());
    }
    uint32_t u32() { return static_cast<uint32_t>(u16()) << 16 | u16(); }
    std::string bytes(std::size_t k) {
        k = std::min(k, n);
        std::string s(reinterpret_cast<const char*>(p), k);
        p += k;
        n -= k;
        return s;
    }
};

// Wakes the harness's thread, which plays both ends' owner loop.
struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool raised = false;
    void raise() {
        {
            std::lock_guard lk(mu);
            raised = true;
        }
        cv.notify_all();
    }
    void wait(std::chrono::microseconds d) {
        std::unique_lock lk(mu);
        cv.wait_for(lk, d, [&] { return raised; });
        raised = false;
    }
};

// The phone: a raw usrsctp socket set up the way browsers set theirs up.
class Peer : public rtc::SctpSink {
  public:
    explicit Peer(std::shared_ptr<Signal> signal) : signal_(std::move(signal)) {}

    bool start() {
        id_ = rtc::sctpRegister(std::static_pointer_cast<rtc::SctpSink>(self_.lock()));
        // Room for the largest message a script sends in one piece.
        sock_ = rtc::testing::openBrowserLikeSocket(id_, 16 << 20, 1 << 20, {SCTP_ASSOC_CHANGE});
        if (!sock_) return false;
        // Packets cross at once, so a delayed SACK here would only make the harness wait
        // on usrsctp's timer: the peer acknowledges every packet.
        struct sctp_sack_info sack {};
        sack.sack_assoc_id = SCTP_ALL_ASSOC;
        sack.sack_freq = 1;
        usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_DELAYED_SACK, &sack, sizeof sack);
        return rtc::testing::connectBrowserLikeSocket(sock_, id_);
    }
    static std::shared_ptr<Peer> create(std::shared_ptr<Signal> signal) {
        auto p = std::make_shared<Peer>(std::move(signal));
        p->self_ = p;
        return p;
    }
    ~Peer() override { stop(); }

    // Aborts rather than shuts down: nothing carries the peer's packets any more, so a
    // graceful close would leave its endpoint and timers in usrsctp until the shutdown
    // timed out, seconds later; a run that replaces associations hundreds of times a
    // second then spent its time in usrsctp's bind and timer tick walking those.
    void stop() {
        if (sock_) rtc::testing::abortSocket(sock_);
        sock_ = nullptr;
        if (id_) rtc::sctpDeregister(id_);
        id_ = 0;
    }
    void abort() {
        if (!sock_) return;
        rtc::testing::abortSocket(sock_);
        sock_ = nullptr;
    }
    void shutdownWrite() {
        if (sock_) usrsctp_shutdown(sock_, SHUT_WR);
    }
    void resetStream(uint16_t stream) {
        if (sock_) rtc::testing::resetOutgoingStream(sock_, stream);
    }
    // Closes the channels of `streams` the way a browser closes each: its side of each
    // stream is reset (one request for all). False if usrsctp refused.
    bool resetStreams(const std::set<uint16_t>& streams) {
        if (!sock_) return false;
        std::vector<uint8_t> buf(sizeof(sctp_reset_streams) + streams.size() * sizeof(uint16_t));
        auto* srs = reinterpret_cast<sctp_reset_streams*>(buf.data());
        srs->srs_assoc_id = SCTP_ALL_ASSOC;
        srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
        srs->srs_number_streams = static_cast<uint16_t>(streams.size());
        std::copy(streams.begin(), streams.end(), srs->srs_stream_list);
        return usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs,
                                  static_cast<socklen_t>(buf.size())) == 0;
    }

    void onSctpPacket(std::string_view packet) override {
        {
            std::lock_guard lk(outMu_);
            outbox_.emplace_back(packet);
            if (packet.size() >= 12) header_.assign(packet.substr(0, 8));
        }
        signal_->raise();
    }
    void onSctpEvent() override { signal_->raise(); }

    std::vector<std::string> takeOutgoing() {
        std::lock_guard lk(outMu_);
        std::vector<std::string> v;
        v.swap(outbox_);
        return v;
    }
    // Ports and verification tag of the association as the peer last sent them.
    std::string header() {
        std::lock_guard lk(outMu_);
        return header_;
    }
    uintptr_t id() const { return id_; }

    struct Send {
        uint16_t stream;
        uint32_t ppid;
        std::string bytes;
        bool unordered;
    };
    // Queued in order; onSent sees each one usrsctp took, in that order.
    void send(Send s) { pending_.push_back(std::move(s)); }
    std::function<void(const Send&)> onSent;

    // Reads what arrived and hands queued messages to usrsctp; true if it moved anything.
    bool pump() {
        if (!sock_) return false;
        // Our side sends nothing but DCEP acks: dropped unread.
        bool moved = rtc::testing::readAvailable(
            sock_, note_, data_,
            [&](const sctp_notification& nt, const std::string&) {
                if (nt.sn_header.sn_type == SCTP_ASSOC_CHANGE &&
                    nt.sn_assoc_change.sac_state == SCTP_COMM_UP)
                    up = true;
            },
            [](const sctp_rcvinfo&, std::string&&) {});
        while (up && !pending_.empty()) {
            auto& m = pending_.front();
            struct sctp_sndinfo si {};
            si.snd_sid = m.stream;
            si.snd_ppid = htonl(m.ppid);
            // The I bit: our side acknowledges at once instead of after its SACK delay,
            // which would otherwise hold up the peer's next sends and stream resets.
            si.snd_flags = (m.unordered ? SCTP_UNORDERED : 0) | SCTP_SACK_IMMEDIATELY;
            const auto rc = usrsctp_sendv(sock_, m.bytes.data(), m.bytes.size(), nullptr, 0, &si,
                                          sizeof si, SCTP_SENDV_SNDINFO, 0);
            if (rc < 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) break;
            if (rc >= 0 && onSent) onSent(m);
            pending_.pop_front();
            moved = true;
        }
        return moved;
    }
    // Everything queued was sent and, with `acked`, acknowledged. Acknowledged matters:
    // usrsctp holds back a stream reset asked for while its data is in flight and does
    // not send it once the data is acknowledged either, so a reset asked for then never
    // arrives (with an 8 KiB window, the closing of channels between inputs ran into the
    // 10 s limit that way). Not after packets of the script's own making, which may leave
    // the peer's data unacknowledged for good (those scripts close no channels this way:
    // their association is replaced).
    bool idle(bool acked) {
        if (!sock_) return true;
        if (!pending_.empty()) return false;
        sctp_status st{};
        socklen_t len = sizeof st;
        if (usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_STATUS, &st, &len) != 0) return true;
        return st.sstat_penddata == 0 && (!acked || st.sstat_unackdata == 0);
    }

    // Data the peer sent and our side has not acknowledged yet: what usrsctp's
    // retransmission timer acts on. Not what waits in usrsctp's queues or in `pending_`
    // (usrsctp refuses sends on a stream whose reset is under way, with EAGAIN).
    bool inFlight() {
        if (!sock_) return false;
        sctp_status st{};
        socklen_t len = sizeof st;
        if (usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_STATUS, &st, &len) != 0) return false;
        return st.sstat_unackdata != 0;
    }

    bool up = false;

  private:
    std::shared_ptr<Signal> signal_;
    std::weak_ptr<Peer> self_;
    uintptr_t id_ = 0;
    struct socket* sock_ = nullptr;
    std::mutex outMu_;
    std::vector<std::string> outbox_;
    std::string header_;
    std::deque<Send> pending_;
    std::string note_, data_;
};

// What our side's handlers saw, shared with them (they may outlive the association).
struct Seen {
    // One per channel announced; its handlers keep it, so a late handler of a channel
    // from an earlier input writes there and not into this input's records.
    struct Channel {
        uint16_t stream = 0;
        std::string label;
        int opens = 0;
        bool messageBeforeOpen = false;
        std::vector<std::pair<std::string, bool>> messages;
    };
    std::mutex mu;
    std::vector<std::shared_ptr<Channel>> channels;  // announced during this input
    // Bytes of the largest message a handler got in the association's life: the peak of
    // bytes waiting for handlers is the association's too.
    std::size_t largest = 0;
    // While set, no handler runs (a host that lags behind): their tasks wait in the pool.
    bool held = false;
};

// The rules the association follows for what it reads, per stream, for a well-behaved
// peer's ordered sends.
struct Reference {
    struct Stream {
        bool open = false;
        int channel = -1;  // index in announce order
        std::string parts;
        bool dropping = false;
    };
    std::map<uint16_t, Stream> streams;
    std::vector<std::vector<std::pair<std::string, bool>>> expected;  // per channel
    std::vector<uint16_t> channelStreams;
    std::size_t partialBytes = 0;
    // The most bytes of parts each stream held at once, and their sum over the streams.
    std::map<uint16_t, std::size_t> partsPeak;
    std::size_t partsPeakSum = 0;
    bool valid = true;  // false once the script left what this reference covers

    void dropParts(Stream& s, bool more) {
        partialBytes -= s.parts.size();
        s.parts.clear();
        s.dropping = more;
    }

    void message(uint16_t stream, uint32_t ppid, const std::string& bytes) {
        auto& s = streams[stream];
        const auto type = static_cast<rtc::Ppid>(ppid);
        const bool part = type == rtc::Ppid::StringPartial || type == rtc::Ppid::BinaryPartial;
        const bool last = type == rtc::Ppid::String || type == rtc::Ppid::Binary;
        if (bytes.size() > kMaxReceivedMessageBytes) {
            if (s.open && (part || last)) dropParts(s, part);
            return;
        }
        switch (type) {
            case rtc::Ppid::Dcep: {
                auto parsed = rtc::parseDcep(bytes);
                if (!parsed || !std::holds_alternative<rtc::DcepOpen>(parsed.value()) || s.open)
                    return;
                s = Stream{};
                s.open = true;
                s.channel = static_cast<int>(expected.size());
                expected.emplace_back();
                channelStreams.push_back(stream);
                return;
            }
            case rtc::Ppid::String:
            case rtc::Ppid::Binary: {
                if (!s.open) return;
                if (s.dropping) {
                    s.dropping = false;
                    return;
                }
                if (s.parts.size() + bytes.size() > kMaxReceivedMessageBytes) {
                    dropParts(s, false);
                    return;
                }
                std::string whole = s.parts + bytes;
                dropParts(s, false);
                expected[s.channel].emplace_back(std::move(whole), type == rtc::Ppid::Binary);
                return;
            }
            case rtc::Ppid::StringPartial:
            case rtc::Ppid::BinaryPartial: {
                if (!s.open || s.dropping) return;
                if (s.parts.size() + bytes.size() > kMaxReceivedMessageBytes ||
                    partialBytes + bytes.size() > kMaxPartialBytes) {
                    // Whether the bound on parts of all streams is reached depends on
                    // the order the streams' messages are read in, which is usrsctp's.
                    if (partialBytes != s.parts.size()) valid = false;
                    dropParts(s, true);
                    return;
                }
                s.parts += bytes;
                partialBytes += bytes.size();
                notePartsPeak(stream, s.parts.size());
                return;
            }
            case rtc::Ppid::StringEmpty:
            case rtc::Ppid::BinaryEmpty:
                if (s.open)
                    expected[s.channel].emplace_back(std::string(), type == rtc::Ppid::BinaryEmpty);
                return;
        }
    }
    // Whether the bound on parts of all streams is reached depends on the order our side
    // reads the streams' messages in, which is usrsctp's: SCTP keeps order within a stream
    // only, and with the window closed (the budget holding reading) the peer's chunks are
    // taken as they fit, so small parts sent on one stream after another stream's part may
    // be read before it. Above, this reference follows the order the peer sent in, and
    // sees the bound reached only in that order. No order reaches it while the most each
    // stream holds, added up, stays within it; past that, some order may, and then which
    // messages are dropped is not this reference's to say.
    void notePartsPeak(uint16_t stream, std::size_t held) {
        auto& peak = partsPeak[stream];
        if (held <= peak) return;
        partsPeakSum += held - peak;
        peak = held;
        if (partsPeak.size() > 1 && partsPeakSum > kMaxPartialBytes) valid = false;
    }

    // The peer reset its side of the stream and the reset went through.
    void reset(uint16_t stream) {
        auto& s = streams[stream];
        if (s.open) dropParts(s, false);
        s = Stream{};
    }
};

// The handlers' pool has no threads: the harness runs their tasks between its turns of
// the owner loop. Handing each message to a worker and waiting for it to come back cost
// most of a small script's time (two futex wake-ups and context switches per message
// and per announcement, and the waits for them), and left the order of events to the
// scheduler, so that a finding did not always replay.
const std::shared_ptr<rtc::ExecutorPool>& pool() {
    static const auto p = rtc::ExecutorPool::createManual();
    return p;
}

// `size` bytes that differ with `seed` and along the message (a part out of place shows):
// a window into one table made once (small, since LeakSanitizer scans it after inputs).
std::string pattern(std::size_t size, uint8_t seed) {
    static const std::string table = [] {
        std::string t(2 * kMaxReceivedMessageBytes + 256 * 257, '\0');
        for (std::size_t i = 0; i < t.size(); ++i)
            t[i] = static_cast<char>(i * 131 + (i >> 8) + (i >> 12) * 7);
        return t;
    }();
    return table.substr(std::size_t{seed} * 257, size);
}

constexpr std::array<uint32_t, 10> kPpids = {51, 53, 52, 54, 56, 57, 50, 0, 55, 1234};
// Around the packet size, the read piece, the budget and the message limit.
constexpr std::array<std::size_t, 16> kSizes = {
    1000,
    1160,
    kReadChunkBytes - 1,
    kReadChunkBytes,
    kReadChunkBytes + 1,
    3000,
    kReceiveBudgetBytes - 1,
    kReceiveBudgetBytes,
    kReceiveBudgetBytes + 1,
    2 * kReceiveBudgetBytes + 5,
    3 * kMaxReceivedMessageBytes / 4,
    kMaxReceivedMessageBytes - 1,
    kMaxReceivedMessageBytes,
    kMaxReceivedMessageBytes + 1,
    kMaxReceivedMessageBytes + 3 * 1160,
    2 * kMaxReceivedMessageBytes,
};

class Case {
  public:
    Case() : signal_(std::make_shared<Signal>()), seen_(std::make_shared<Seen>()) {}

    bool start() {
        rtc::sctpInitOnce();
        peer_ = Peer::create(signal_);
        if (!peer_->start()) return false;
        peer_->onSent = [this](const Peer::Send& m) {
            if (m.unordered) ref_.valid = false;
            if (ref_.valid) ref_.message(m.stream, m.ppid, m.bytes);
        };
        announce_ = rtc::SerialQueue::create(pool());
        rtc::SctpOptions options;
        options.pool = pool();
        options.receiveBudgetBytes = kReceiveBudgetBytes;
        options.maxReceivedMessageBytes = kMaxReceivedMessageBytes;
        options.maxPartialBytes = kMaxPartialBytes;
        options.readChunkBytes = kReadChunkBytes;
        options.receiveBufferBytes = kReceiveBufferBytes;
        rtc::SctpCallbacks cb;
        auto signal = signal_;
        cb.wake = [signal] { signal->raise(); };
        cb.announceQueue = announce_;
        auto seen = seen_;
        cb.onChannel = [seen](std::shared_ptr<rtc::DataChannel> ch) {
            auto* sctp = dynamic_cast<rtc::SctpDataChannel*>(ch.get());
            FUZZ_CHECK(sctp != nullptr);
            auto c = std::make_shared<Seen::Channel>();
            c->stream = sctp->stream();
            c->label = ch->label();
            {
                std::lock_guard lk(seen->mu);
                seen->channels.push_back(c);
            }
            ch->onOpen([seen, c] {
                std::lock_guard lk(seen->mu);
                ++c->opens;
            });
            ch->onMessage([seen, c](std::string_view bytes, bool binary) {
                std::lock_guard lk(seen->mu);
                if (c->opens == 0) c->messageBeforeOpen = true;
                c->messages.emplace_back(std::string(bytes), binary);
                seen->largest = std::max(seen->largest, bytes.size());
            });
        };
        auto a = rtc::SctpAssociation::create(options, cb);
        if (!a.isOk()) return false;
        ours_ = std::move(a.value());
        const auto deadline = Clock::now() + kSettleLimit;
        while (!(peer_->up && ours_->state() == rtc::SctpAssociation::State::Established)) {
            if (!turn()) signal_->wait(1ms);
            if (Clock::now() > deadline) return false;
        }
        return true;
    }

    ~Case() {
        hold(false);
        if (ours_) ours_->close();
        if (peer_) peer_->stop();
        ours_.reset();
    }

    void run(Script& in) {
        for (std::size_t op = 0; op < kMaxOps && !in.done(); ++op) {
            const uint8_t b = in.u8();
            switch ((b & 0x0F) % 10) {
                case 0: {  // a well-formed OPEN
                    const uint16_t stream = in.u8() % kStreams;
                    rtc::DcepOpen o;
                    o.channelType = static_cast<rtc::ChannelType>(in.u8());
                    o.priority = in.u16();
                    o.reliabilityParameter = in.u32();
                    o.label = in.bytes(in.u8() % 40);
                    o.protocol = in.bytes(in.u8() % 8);
                    send(stream, static_cast<uint32_t>(rtc::Ppid::Dcep), rtc::serializeDcepOpen(o),
                         false);
                    break;
                }
                case 1: {  // DCEP bytes as they come
                    const uint16_t stream = in.u8() % kStreams;
                    send(stream, static_cast<uint32_t>(rtc::Ppid::Dcep), in.bytes(in.u8()), false);
                    break;
                }
                case 2: {  // a message
                    const uint16_t stream = (b & 0x80) ? in.u16() : in.u8() % kStreams;
                    const uint32_t ppid = kPpids[in.u8() % kPpids.size()];
                    const uint8_t size = in.u8();
                    std::string bytes =
                        size < 0xF0 ? in.bytes(size) : pattern(kSizes[size - 0xF0], in.u8());
                    if (bytes.empty()) bytes.assign(1, '\0');
                    send(stream, ppid, std::move(bytes), (b & 0x40) != 0);
                    break;
                }
                case 3: {  // the peer closes a channel: its side of the stream is reset
                    const uint16_t stream = in.u8() % kStreams;
                    // With handlers held, a channel announced but not yet open may close
                    // first and then never opens: timing the reference cannot know.
                    if (seen_->held || !settle()) ref_.valid = false;
                    // Asked for while data is in flight, the reset is held back by
                    // usrsctp for good (see Peer::idle), and so would later ones be.
                    if (!peer_->idle(true)) resetHeldBack_ = true;
                    peer_->resetStream(stream);
                    if (!settle()) ref_.valid = false;
                    ref_.reset(stream);
                    break;
                }
                case 4:  // a packet of the input's own making on the live association
                    injectPacket(in.bytes(in.u16() % 1200));
                    break;
                case 5:
                    hold(true);
                    pumpAll();
                    break;
                case 6:
                    hold(false);
                    break;
                case 7:
                    if (!settle()) ref_.valid = false;
                    break;
                case 8:  // the end of the association
                    end((b >> 4) % 3);
                    break;
                case 9: {  // a burst of small messages
                    const uint16_t stream = in.u8() % kStreams;
                    const uint32_t ppid = kPpids[in.u8() % 6];
                    const std::string bytes = pattern(1 + in.u8() * 7, b);
                    for (int k = in.u8(); k >= 0; --k) send(stream, ppid, bytes, false);
                    break;
                }
            }
            checkBounds();
        }
        hold(false);
        settled_ = settle();
        checkBounds();
        checkChannels(settled_);
    }

    // Makes the association ready for the next input, as if new for what our side keeps:
    // every channel the input opened is closed by the peer (its streams reset) and the
    // records start empty; only counters of the association itself (TSNs, the congestion
    // window, the peaks) carry over, which our code does not act on. False when it cannot
    // be reused: the input ended it, made packets of its own (whatever they did to the
    // association stays), or left it unsettled.
    bool recycle() {
        if (ended_ || injected_ || !settled_ || resetHeldBack_ || !ours_ ||
            ours_->state() != rtc::SctpAssociation::State::Established)
            return false;
        if (dcepSent_) {
            if (!peer_->resetStreams(dcepStreams_)) return false;
            const auto deadline = Clock::now() + kShortLimit;
            for (;;) {
                pumpAll();
                if (ours_->channelCount() == 0 && announce_->pending() == 0 &&
                    ours_->undeliveredBytes() == 0)
                    break;
                if (Clock::now() > deadline) return false;
                signal_->wait(500us);
            }
        }
        {
            std::lock_guard lk(seen_->mu);
            seen_->channels.clear();
        }
        ref_ = Reference{};
        sent_ = 0;
        dcepSent_ = false;
        dcepStreams_.clear();
        return true;
    }

  private:
    void send(uint16_t stream, uint32_t ppid, std::string bytes, bool unordered) {
        if (ended_ || sent_ + bytes.size() > kMaxScriptBytes) return;
        sent_ += bytes.size();
        if (ppid == static_cast<uint32_t>(rtc::Ppid::Dcep)) {
            dcepSent_ = true;
            dcepStreams_.insert(stream);  // a channel may be open there now
        }
        peer_->send({stream, ppid, std::move(bytes), unordered});
        pumpAll();
    }

    // One turn of both owner loops and of the handlers (unless held); true if a packet, a
    // message or a handler's task moved.
    bool turn() {
        bool moved = !seen_->held && pool()->runReady() != 0;
        if (ours_) {
            ours_->process();
            for (auto& p : ours_->takeOutgoing()) {
                moved = true;
                if (peer_->id()) rtc::sctpInput(peer_->id(), p);
            }
        }
        moved = peer_->pump() || moved;
        for (auto& p : peer_->takeOutgoing()) {
            moved = true;
            if (ours_) ours_->handleIncoming(p);
        }
        return moved;
    }
    void pumpAll() {
        for (int i = 0; i < 100000 && turn(); ++i) {
        }
    }

    bool quiet() {
        // Once our side has ended, what the peer still holds can go nowhere.
        const bool oursEnded = !ours_ || ours_->state() == rtc::SctpAssociation::State::Ended;
        if (!oursEnded && !peer_->idle(!injected_)) return false;
        if (ours_ && ours_->undeliveredBytes() != 0) return false;
        // Nothing can come any more: the peer has nothing queued, in flight or unread (or
        // our side has ended; after packets of the input's own making, nothing queued or
        // unread), and our side has nothing waiting for a handler. Whatever the
        // reference still expects then is missing, and the check that follows says so.
        // This used to wait on until every expected message had come, which for a message
        // that never comes meant the whole kSettleLimit and then no check at all (the
        // settle counted as stuck): the fault showed only as a slow input.
        return announce_->pending() == 0;
    }

    // Runs both ends until nothing is left to move and every handler has run.
    bool settle() {
        if (seen_->held) {
            pumpAll();
            return true;
        }
        // Once the association failed to settle it will not later in this input: no
        // second wait, so that one input waits for one limit at most, not one per step.
        if (stuck_) {
            pumpAll();
            return quiet();
        }
        // Handlers run inside pumpAll, so what is left to wait for is usrsctp's own
        // timers (a retransmission, a window probe after the budget closed the window).
        const auto deadline = Clock::now() + (resetHeldBack_ ? kShortLimit : kSettleLimit);
        for (;;) {
            pumpAll();
            if (quiet()) return true;
            if (!worthWaiting() || Clock::now() > deadline) {
                stuck_ = true;
                return false;
            }
            signal_->wait(500us);
        }
    }

    // Whether waiting for usrsctp's timers (all that is left once a full pump moved
    // nothing) is worth it. An input that made packets of its own, or has a stream reset
    // held back, has its association replaced afterwards, so a settle there buys only the
    // reference check, and the longest waits were those (the whole kShortLimit each: a
    // forged acknowledgement can leave the peer's data unacknowledged for good, and usrsctp
    // refuses sends on a stream whose reset is under way). What else is checked, the
    // bounds, the channels' opens and the budget against what was delivered, needs no
    // settle. So such an input waits only while the reference still applies (never after
    // injected packets) and the peer has data in flight, the one thing a timer acts on
    // there (a retransmission, a window probe).
    bool worthWaiting() {
        if (injected_ || resetHeldBack_) return ref_.valid && peer_->inFlight();
        return true;
    }

    void hold(bool on) { seen_->held = on; }

    void injectPacket(std::string chunks) {
        const std::string header = peer_->header();
        if (header.size() != 8 || !ours_) return;
        ref_.valid = false;
        injected_ = true;
        std::string packet = header + std::string(4, '\0') + chunks;
        const uint32_t sum = usrsctp_crc32c(packet.data(), packet.size());
        std::memcpy(packet.data() + 8, &sum, 4);
        ours_->handleIncoming(packet);
        pumpAll();
    }

    void end(int how) {
        if (ended_) return;
        ended_ = true;
        switch (how) {
            case 0:  // the tab closes: ABORT; what was in flight may go with it
                ref_.valid = false;
                peer_->abort();
                break;
            case 1:  // SHUTDOWN: everything sent is delivered first
                if (seen_->held || !settle()) ref_.valid = false;
                peer_->shutdownWrite();
                break;
            case 2:  // our side closes at once
                ref_.valid = false;
                hold(false);
                ours_->close();
                break;
        }
        pumpAll();
    }

    void checkBounds() {
        if (!ours_) return;
        // Reading stops once the budget is reached, so it is passed by one message at most.
        FUZZ_CHECK(ours_->undeliveredPeak() < kReceiveBudgetBytes + kMaxReceivedMessageBytes);
        FUZZ_CHECK(ours_->reassemblyPeak() <= kMaxReceivedMessageBytes + kMaxPartialBytes);
    }

    void checkChannels(bool settled) {
        std::lock_guard lk(seen_->mu);
        for (auto& c : seen_->channels) {
            FUZZ_CHECK_SAYING(c->opens <= 1, c->label);
            // A channel that opened did so before its first message. One closed before its
            // announcement returned never opens, and what it had received is still
            // delivered.
            FUZZ_CHECK_SAYING(c->opens == 0 || !c->messageBeforeOpen, c->label);
        }
        // Reading stops as soon as the bytes waiting for handlers reach the budget, so
        // it is passed by one message at most: the one read last before it was reached.
        // That message has been through a handler once nothing our side read is left
        // waiting for one, settled or not (the peer may still hold data of its own).
        if (ours_ && !seen_->held && ours_->undeliveredBytes() == 0 && announce_->pending() == 0)
            FUZZ_CHECK_SAYING(ours_->undeliveredPeak() <
                                  kReceiveBudgetBytes + std::max<std::size_t>(seen_->largest, 1),
                              std::to_string(ours_->undeliveredPeak()) + " bytes waited");
        if (!settled || !ref_.valid) return;
        FUZZ_CHECK(seen_->channels.size() == ref_.expected.size());
        // SCTP keeps order within a stream only: OPENs on different streams may be read,
        // and their channels announced, in another order than the peer sent them (as when
        // the receive budget held reading and the peer's window closed meanwhile). So the
        // channels are matched stream by stream, each stream's in the order it had them.
        std::map<uint16_t, std::vector<const Seen::Channel*>> byStream;
        for (auto& c : seen_->channels) byStream[c->stream].push_back(c.get());
        std::map<uint16_t, std::size_t> taken;
        for (std::size_t i = 0; i < ref_.expected.size(); ++i) {
            const uint16_t stream = ref_.channelStreams[i];
            const auto& list = byStream[stream];
            const std::size_t k = taken[stream]++;
            FUZZ_CHECK_SAYING(k < list.size(), "stream " + std::to_string(stream) +
                                                   ": fewer channels than the peer opened");
            const auto& c = *list[k];
            FUZZ_CHECK_SAYING(c.opens == 1, c.label);
            const auto& want = ref_.expected[i];
            FUZZ_CHECK_SAYING(c.messages.size() == want.size(),
                              "stream " + std::to_string(c.stream) + ": " +
                                  std::to_string(c.messages.size()) + " messages, expected " +
                                  std::to_string(want.size()));
            for (std::size_t k = 0; k < want.size(); ++k) {
                FUZZ_CHECK_SAYING(c.messages[k].second == want[k].second,
                                  "message " + std::to_string(k));
                FUZZ_CHECK_SAYING(c.messages[k].first == want[k].first,
                                  "message " + std::to_string(k) + " of stream " +
                                      std::to_string(c.stream) + ": " +
                                      std::to_string(c.messages[k].first.size()) +
                                      " bytes, expected " + std::to_string(want[k].first.size()));
            }
        }
        if (ours_) FUZZ_CHECK(ours_->undeliveredBytes() == 0);
    }

    std::shared_ptr<Signal> signal_;
    std::shared_ptr<Seen> seen_;
    std::shared_ptr<Peer> peer_;
    std::shared_ptr<rtc::SerialQueue> announce_;
    std::unique_ptr<rtc::SctpAssociation> ours_;
    Reference ref_;
    std::size_t sent_ = 0;
    bool ended_ = false;
    bool dcepSent_ = false;           // an announcement may have been posted
    std::set<uint16_t> dcepStreams_;  // streams that got a DCEP message
    bool injected_ = false;           // a packet of the input's own making reached our side
    bool settled_ = false;            // everything moved and every handler ran by the end
    bool stuck_ = false;              // a wait for the association to settle ran out
    bool resetHeldBack_ = false;      // the peer asked for a stream reset with data in flight
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One association serves input after input (a handshake and a teardown per input
    // would cost far more than most scripts); a new one replaces it only when an input
    // leaves it unfit for the next (see Case::recycle).
    // Never destroyed at exit: the handler pool, a static too, may be gone by then.
    static Case* live = nullptr;
    Script in{data, size};
    if (!live) {
        live = new Case;
        // Setting up takes a handshake in memory; it does not fail on a healthy machine.
        FUZZ_CHECK(live->start());
    }
    live->run(in);
    if (!live->recycle()) {
        delete live;
        live = nullptr;
    }
    return 0;
}
