#include "rtc/sctp.h"

#include <usrsctp.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/record_heap.h"
#include "platform/thread_name.h"
#include "rtc/crc32c.h"
#include "rtc/net.h"

namespace rtc {

namespace {

// Slack the send buffer gets above the largest message the phone accepts (see open()).
constexpr std::size_t kRecvChunk = kSctpReadChunkBytes;
// DATA chunks usrsctp may hold per association. Its default (512) is below the chunk
// count of one 1 MiB message at our MTU, which would refuse big sends forever.
constexpr uint32_t kMaxChunksOnQueue = 16 * 1024;
constexpr uint8_t kChunkData = 0;         // RFC 9260 3.2
constexpr uint8_t kChunkAbort = 6;        // RFC 9260 3.2
constexpr uint8_t kChunkIData = 64;       // RFC 8260 2.1
constexpr uint8_t kFlagImmediate = 0x08;  // RFC 7053 4.1 and RFC 8260 2.1
constexpr std::size_t kCommonHeader = 12;
constexpr std::size_t kChecksumOffset = 8;  // in the common header, RFC 9260 3.1

struct Registry {
    std::mutex registryMu;
    std::unordered_map<uintptr_t, std::shared_ptr<SctpSink>> sinks;
    uintptr_t nextId = 1;
};

Registry& registry() {
    static auto* r = new Registry;  // never destroyed: the SCTP clock's thread outlives main()
    return *r;
}

std::shared_ptr<SctpSink> findSink(uintptr_t id) {
    auto& r = registry();
    std::lock_guard lk(r.registryMu);
    auto it = r.sinks.find(id);
    return it == r.sinks.end() ? nullptr : it->second;
}

// Advances usrsctp's timers (see kSctpTickMs). usrsctp's tick walks its timer queue
// with a cursor shared by all callers, so advances are serialised here.
class TimerClock {
  public:
    static TimerClock& get() {
        static auto* c = new TimerClock;  // never destroyed, like the thread that uses it
        return *c;
    }

    void start() {
        lastTick_.store(nowMs());
        lastPacket_.store(nowMs());
        std::thread([this] { run(); }).detach();
    }

    // A packet went in or out: keeps the quick ticks going, and ends an idle wait.
    void packet() noexcept {
        lastPacket_.store(nowMs());
        // Sequentially consistent with run(): either it sees this packet before it waits,
        // or this sees it idle and notifies under the lock it waits with.
        if (idle_.load()) {
            std::lock_guard lk(mu_);
            cv_.notify_one();
        }
    }

    // Before a packet is handed to usrsctp or usrsctp is asked to send: after an idle
    // spell its clock may be an idle tick behind, and a timer armed now (a retransmission
    // timer of a few tens of ms) would be due at the next advance, long before its time.
    // Must not be called with usrsctp's locks held (its callbacks): timers may run here.
    void catchUp() {
        if (nowMs() - lastTick_.load() > kSctpTickMs) advance();
    }

  private:
    static uint32_t nowMs() {
        using namespace std::chrono;
        return static_cast<uint32_t>(
            duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }

    void advance() {
        std::lock_guard lk(tickMu_);
        const uint32_t now = nowMs();
        if (uint32_t elapsed = now - lastTick_.load(); elapsed > 0) {
            lastTick_.store(now);
            usrsctp_handle_timers(elapsed);
        }
    }

    void run() {
        platform::setThreadName("rtc-sctp-clock");
        for (;;) {
            advance();
            const uint32_t seen = lastPacket_.load();
            const uint32_t wait = detail::sctpTickWait(nowMs() - lastTick_.load(), nowMs() - seen);
            if (wait <= kSctpTickMs) {
                std::this_thread::sleep_for(std::chrono::milliseconds(wait));
                continue;
            }
            std::unique_lock lk(mu_);
            idle_.store(true);
            // A packet since `seen` was read: no waiting.
            if (lastPacket_.load() == seen)
                cv_.wait_for(lk, std::chrono::milliseconds(wait),
                             [&] { return lastPacket_.load() != seen; });
            idle_.store(false);
        }
    }

    std::atomic<uint32_t> lastTick_{0};
    std::atomic<uint32_t> lastPacket_{0};
    std::atomic<bool> idle_{false};
    std::mutex tickMu_;
    std::mutex mu_;
    std::condition_variable cv_;
};

int onConnOutput(void* addr, void* buffer, size_t length, uint8_t /*tos*/, uint8_t /*setDf*/) {
    TimerClock::get().packet();
    // Pinned by a shared_ptr, so a sink deregistered meanwhile stays valid for this call.
    if (auto sink = findSink(reinterpret_cast<uintptr_t>(addr))) {
        // usrsctp left the checksum to us (zero in the field): the buffer is its own copy
        // of the packet, made for this call and freed after it, so it is written in place.
        auto* packet = static_cast<char*>(buffer);
        if (length >= kCommonHeader) sctpWriteChecksum(packet, length);
        sink->onSctpPacket(std::string_view(packet, length));
    }
    return 0;
}

void configureStack() {
    // Port 0: no UDP encapsulation thread. No threads of usrsctp's own for its timers
    // and raw sockets (there are none here): TimerClock advances the timers.
    usrsctp_init_nothreads(0, &onConnOutput, nullptr);
    TimerClock::get().start();
    // usrsctp's CRC32c is a table loop run over every packet each way, a twelfth of the
    // bridge's CPU when sending frames; ours uses the CPU's crc32 instruction. With the
    // offload on, usrsctp sends AF_CONN packets with a zero checksum and checks none it
    // is given: onConnOutput fills it in and sctpInput checks it. The switch is
    // process-wide, so every packet in and out of usrsctp must go those ways.
    usrsctp_enable_crc32c_offload();
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_auto_asconf(0);
    usrsctp_sysctl_set_sctp_pr_enable(1);        // PR-SCTP for partially reliable channels
    usrsctp_sysctl_set_sctp_reconfig_enable(1);  // stream reset closes channels (RFC 8831 6.7)
    usrsctp_sysctl_set_sctp_nrsack_enable(0);
    usrsctp_sysctl_set_sctp_pktdrop_enable(0);
    usrsctp_sysctl_set_sctp_no_csum_on_loopback(0);  // peers verify the CRC32c
    usrsctp_sysctl_set_sctp_blackhole(2);
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(kMaxChunksOnQueue);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(kSctpSackDelayMs);
    usrsctp_sysctl_set_sctp_enable_sack_immediately(1);
    usrsctp_sysctl_set_sctp_default_frag_interleave(0);
    // Retransmission timer. Under random loss (a busy Wi-Fi or mobile link) the usrsctp
    // sender halves its congestion window per loss down to two packets, too few for a
    // second loss to be noticed by three later SACKs: such losses wait for the timer,
    // and at 10% loss nearly all recovery runs on it, so its floor sets the throughput.
    // A 200 ms floor left the sender at a third of a browser's under 10% loss; at
    // kSctpRtoMinMs it keeps up. The RTO still follows the measured RTT (and a phone's
    // delayed SACKs) above the floor. Backing off doubles it per expiry; the cap
    // kSctpRtoMaxMs bounds the time a link that comes back after a cut stays unused
    // (with a 10 s cap, a 3 to 6 s cut left the sender idle for seconds after it).
    usrsctp_sysctl_set_sctp_rto_initial_default(kSctpRtoInitialMs);
    usrsctp_sysctl_set_sctp_rto_min_default(kSctpRtoMinMs);
    usrsctp_sysctl_set_sctp_rto_max_default(kSctpRtoMaxMs);
    usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
    // With expiries at most kSctpRtoMaxMs apart, more of them are allowed before a silent
    // phone's association is given up, so that it still happens about 50 s into the
    // silence, long after the link watch has fallen back, as with the former 10 s cap.
    usrsctp_sysctl_set_sctp_assoc_rtx_max_default(kSctpMaxRetransmits);
    usrsctp_sysctl_set_sctp_max_retran_chunk(kSctpMaxRetransmits);
    // The same for the path: an association here has one, and once usrsctp marks it
    // unreachable (5 expiries by default, under a second from a 20 ms floor) it sends
    // data there no more until a heartbeat comes back, up to 30 s later, so a link back
    // from a 3 s cut stayed unused.
    usrsctp_sysctl_set_sctp_path_rtx_max_default(kSctpMaxRetransmits);
    usrsctp_sysctl_set_sctp_max_burst_default(kSctpMaxBurst);
}

const char* errnoText(int e) {
    return std::strerror(e);
}

bool wouldBlock(int e) {
    return net::errorWouldBlock(e);
}

bool inProgress(int e) {
    return net::errorInProgress(e);
}

// Network byte order for ports and PPIDs, without either platform's socket headers.
uint16_t toNet16(uint16_t v) {
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap16(v);
    return v;
}
uint32_t toNet32(uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap32(v);
    return v;
}

}  // namespace

namespace detail {

uint32_t sctpTickWait(uint32_t sinceTick, uint32_t sincePacket) {
    const uint32_t period = sincePacket < kSctpBusySpellMs ? kSctpTickMs : kSctpIdleTickMs;
    return sinceTick >= period ? 0 : period - sinceTick;
}

}  // namespace detail

bool sctpAskImmediateSack(std::span<char> packet) {
    auto* bytes = reinterpret_cast<uint8_t*>(packet.data());
    const std::size_t size = packet.size();
    std::size_t last = SIZE_MAX;  // flags byte of the last DATA chunk
    for (std::size_t off = kCommonHeader; off + 4 <= size;) {
        const std::size_t len = static_cast<std::size_t>(bytes[off + 2]) << 8 | bytes[off + 3];
        if (len < 4 || off + len > size) return false;
        if (bytes[off] == kChunkData || bytes[off] == kChunkIData) last = off + 1;
        off += (len + 3) & ~std::size_t{3};
    }
    if (last == SIZE_MAX) return false;
    if (bytes[last] & kFlagImmediate) return true;
    bytes[last] |= kFlagImmediate;
    sctpWriteChecksum(packet.data(), size);
    return true;
}

uint32_t sctpRtoFloorMs(uint32_t srttMs) {
    const uint64_t floor = uint64_t{srttMs} * 3 / 2;
    return static_cast<uint32_t>(
        std::clamp<uint64_t>(floor, kSctpRtoMinMs, uint64_t{kSctpRtoInitialMs}));
}

void sctpInitOnce() {
    static std::once_flag once;
    std::call_once(once, configureStack);
}

uintptr_t sctpRegister(std::shared_ptr<SctpSink> sink) {
    sctpInitOnce();
    auto& r = registry();
    uintptr_t id;
    {
        std::lock_guard lk(r.registryMu);
        id = r.nextId++;
        r.sinks.emplace(id, std::move(sink));
    }
    usrsctp_register_address(reinterpret_cast<void*>(id));
    return id;
}

void sctpDeregister(uintptr_t id) {
    usrsctp_deregister_address(reinterpret_cast<void*>(id));
    std::shared_ptr<SctpSink> dropped;
    auto& r = registry();
    std::lock_guard lk(r.registryMu);
    auto it = r.sinks.find(id);
    if (it == r.sinks.end()) return;
    dropped = std::move(it->second);
    r.sinks.erase(it);
}

void sctpUpcall(struct socket* /*sock*/, void* arg, int /*flags*/) {
    if (auto sink = findSink(reinterpret_cast<uintptr_t>(arg))) sink->onSctpEvent();
}

namespace {

// The CRC32c of a packet with its checksum field taken as zero (RFC 9260 6.8).
uint32_t packetChecksum(const uint8_t* p, std::size_t size) {
    static constexpr uint8_t kZeros[4] = {};
    uint32_t c = crc32cUpdate(0, p, kChecksumOffset);
    c = crc32cUpdate(c, kZeros, sizeof kZeros);
    return crc32cUpdate(c, p + kCommonHeader, size - kCommonHeader);
}

}  // namespace

bool sctpChecksumValid(std::string_view packet) {
    if (packet.size() < kCommonHeader) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(packet.data());
    // The CRC goes on the wire least significant byte first, as usrsctp and the kernel
    // stacks write it.
    const uint32_t stored =
        uint32_t(p[8]) | uint32_t(p[9]) << 8 | uint32_t(p[10]) << 16 | uint32_t(p[11]) << 24;
    return packetChecksum(p, packet.size()) == stored;
}

void sctpWriteChecksum(char* packet, std::size_t size) {
    auto* p = reinterpret_cast<uint8_t*>(packet);
    const uint32_t sum = packetChecksum(p, size);
    for (int i = 0; i < 4; ++i) p[kChecksumOffset + i] = static_cast<uint8_t>(sum >> (8 * i));
}

bool sctpInput(uintptr_t id, std::string_view packet) {
    if (!sctpChecksumValid(packet)) return false;
    TimerClock::get().catchUp();
    TimerClock::get().packet();
    // usrsctp copies the packet; ECN bits are not carried through DTLS, hence tos 0.
    usrsctp_conninput(reinterpret_cast<void*>(id), packet.data(), packet.size(), 0);
    return true;
}

// usrsctp's side of one association: collects packets and wakes the owner.
class SctpAssociation::Sink final : public SctpSink {
  public:
    explicit Sink(std::shared_ptr<ChannelLink> link) : link_(std::move(link)) {}

    void onSctpPacket(std::string_view packet) override {
        {
            std::lock_guard lk(outMu_);
            outbox_.push(packet);
            if (packet.size() > kCommonHeader &&
                static_cast<uint8_t>(packet[kCommonHeader]) == kChunkAbort) {
                abortSeen_ = true;
                abortCv_.notify_all();
            }
        }
        link_->wake();
    }

    void onSctpEvent() override { link_->wake(); }

    // Hands every packet waiting here to `into`, which must be empty; it gets this queue's
    // buffer and leaves its own (empty, with its capacity) here for the next packets.
    bool takeInto(PacketQueue& into) {
        std::lock_guard lk(outMu_);
        if (outbox_.empty()) return false;
        into.swap(outbox_);
        return true;
    }

    bool pending() const {
        std::lock_guard lk(outMu_);
        return !outbox_.empty();
    }

    bool waitAbort(std::chrono::milliseconds limit) {
        std::unique_lock lk(outMu_);
        return abortCv_.wait_for(lk, limit, [&] { return abortSeen_; });
    }

  private:
    const std::shared_ptr<ChannelLink> link_;
    mutable std::mutex outMu_;
    std::condition_variable abortCv_;
    PacketQueue outbox_;
    bool abortSeen_ = false;
};

Result<std::unique_ptr<SctpAssociation>> SctpAssociation::create(const SctpOptions& options,
                                                                 SctpCallbacks callbacks) {
    std::unique_ptr<SctpAssociation> a(new SctpAssociation(options, std::move(callbacks)));
    if (Status s = a->open(); !s) return Error{s.message()};
    return a;
}

SctpAssociation::SctpAssociation(const SctpOptions& options, SctpCallbacks callbacks)
    : options_(options), callbacks_(std::move(callbacks)) {
    {
        // The channels share it, and one the bridge files may stay in its phone's record
        // long after the association has gone.
        platform::RecordScope keep;
        link_ = std::make_shared<ChannelLink>(options_.maxMessageSize, callbacks_.wake,
                                              options_.receiveBudgetBytes, options_.now);
    }
    sink_ = std::make_shared<Sink>(link_);
}

SctpAssociation::~SctpAssociation() {
    close();
}

Status SctpAssociation::open() {
    id_ = sctpRegister(sink_);
    sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    if (!sock_) return Error{std::string("SCTP socket: ") + errnoText(errno)};

    auto set = [&](int level, int name, const void* value, socklen_t len,
                   const char* what) -> Status {
        if (usrsctp_setsockopt(sock_, level, name, value, len) != 0)
            return Error{std::string("SCTP option ") + what + ": " + errnoText(errno)};
        return Status::ok();
    };
    Status s;
    usrsctp_set_upcall(sock_, &sctpUpcall, reinterpret_cast<void*>(id_));
    if (usrsctp_set_non_blocking(sock_, 1) != 0)
        return Error{std::string("SCTP non-blocking: ") + errnoText(errno)};

    // Abort rather than shut down gracefully on close: nothing waits for a phone that left.
    struct linger lg {};
    lg.l_onoff = 1;
    lg.l_linger = 0;
    if (!(s = set(SOL_SOCKET, SO_LINGER, &lg, sizeof lg, "SO_LINGER"))) return s;

    struct sctp_assoc_value av {};
    av.assoc_id = SCTP_ALL_ASSOC;
    av.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ | SCTP_ENABLE_CHANGE_ASSOC_REQ;
    if (!(s = set(IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &av, sizeof av, "stream reset")))
        return s;

    const int on = 1;
    if (!(s = set(IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on, "RECVRCVINFO"))) return s;
    if (!(s = set(IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on, "NODELAY"))) return s;
    // Level 0: one message at a time is handed up, so pieces of a big message are never
    // interleaved with another stream's and one reassembly buffer suffices.
    const int interleave = 0;
    if (!(s = set(IPPROTO_SCTP, SCTP_FRAGMENT_INTERLEAVE, &interleave, sizeof interleave,
                  "fragment interleave")))
        return s;

    const uint16_t events[] = {SCTP_ASSOC_CHANGE,           SCTP_PEER_ADDR_CHANGE,
                               SCTP_REMOTE_ERROR,           SCTP_SHUTDOWN_EVENT,
                               SCTP_PARTIAL_DELIVERY_EVENT, SCTP_STREAM_RESET_EVENT,
                               SCTP_SENDER_DRY_EVENT};
    for (uint16_t type : events) {
        struct sctp_event ev {};
        ev.se_assoc_id = SCTP_ALL_ASSOC;
        ev.se_on = 1;
        ev.se_type = type;
        if (!(s = set(IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev, "event"))) return s;
    }

    struct sctp_paddrparams pp {};
    pp.spp_assoc_id = SCTP_FUTURE_ASSOC;
    pp.spp_flags = SPP_PMTUD_DISABLE;
    // usrsctp leaves the 12-byte common header out of an AF_CONN path's MTU; take it off
    // here so whole packets stay within kSctpMtu.
    pp.spp_pathmtu = kSctpMtu - kCommonHeader;
    if (!(s = set(IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp, "path MTU"))) return s;

    struct sctp_initmsg im {};
    im.sinit_num_ostreams = kSctpMaxStreams;
    im.sinit_max_instreams = kSctpMaxStreams;
    if (!(s = set(IPPROTO_SCTP, SCTP_INITMSG, &im, sizeof im, "INITMSG"))) return s;

    // The send buffer must hold the largest message the phone accepts: a non-blocking send
    // of a message bigger than the buffer would fail with EMSGSIZE however long we waited.
    const std::size_t biggest = std::min(link_->maxMessageSize(), kMaxQueuedSendBytes);
    const int sndbuf =
        static_cast<int>(std::max<std::size_t>(kSctpBufferBytes, biggest + kRecvChunk));
    const int rcvbuf = options_.receiveBufferBytes;
    if (!(s = set(SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf, "SO_SNDBUF"))) return s;
    if (!(s = set(SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf, "SO_RCVBUF"))) return s;

    struct sctp_sack_info sack {};
    sack.sack_assoc_id = SCTP_ALL_ASSOC;
    sack.sack_delay = kSctpSackDelayMs;
    if (!(s = set(IPPROTO_SCTP, SCTP_DELAYED_SACK, &sack, sizeof sack, "delayed SACK"))) return s;

    struct sockaddr_conn local {};
    local.sconn_family = AF_CONN;
    local.sconn_port = toNet16(options_.localPort);
    local.sconn_addr = reinterpret_cast<void*>(id_);
    if (usrsctp_bind(sock_, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0)
        return Error{std::string("SCTP bind: ") + errnoText(errno)};

    // Both sides connect (RFC 8841 leaves no passive side): our INIT leaves now, before any
    // packet of the phone's is fed in, and usrsctp merges the two INITs.
    struct sockaddr_conn remote = local;
    remote.sconn_port = toNet16(options_.remotePort);
    if (usrsctp_connect(sock_, reinterpret_cast<struct sockaddr*>(&remote), sizeof remote) != 0 &&
        !inProgress(errno))
        return Error{std::string("SCTP connect: ") + errnoText(errno)};
    return Status::ok();
}

bool SctpAssociation::allAcknowledged() const {
    if (closed_ || !sock_) return false;
    struct sctp_status st {};
    socklen_t len = sizeof st;
    if (usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_STATUS, &st, &len) != 0) return false;
    return st.sstat_unackdata == 0 && st.sstat_penddata == 0;
}

void SctpAssociation::handleIncoming(std::string_view packet) {
    if (closed_ || packet.empty()) return;
    if (!sctpInput(id_, packet)) ++badChecksums_;
}

std::vector<std::string> SctpAssociation::takeOutgoing() {
    return takeOutgoing(SIZE_MAX);
}

std::vector<std::string> SctpAssociation::takeOutgoing(std::size_t max) {
    std::vector<std::string> out;
    forEachOutgoing(max, [&](std::string_view p) { out.emplace_back(p); });
    return out;
}

std::size_t SctpAssociation::forEachOutgoing(std::size_t max,
                                             const std::function<void(std::string_view)>& f) {
    std::size_t n = 0;
    while (n < max) {
        if (taken_.empty()) {
            if (!sink_->takeInto(taken_)) break;
            askSackForFlightEnd();
        }
        f(taken_.front());
        taken_.pop();
        ++n;
    }
    return n;
}

// What usrsctp has produced since the last take is one flight of ours: what a SACK, a
// send or a timer released. When the congestion window rather than a message's end cuts
// a flight short, its last packet may be odd, and a phone acknowledging every second
// packet then holds that SACK until its delayed-SACK timer (200 ms) or the next flight's
// first packet arrives, a round trip later. With a long, steady round trip our
// retransmission timer (about the round trip plus a few milliseconds; its floor is
// kSctpRtoMinMs) expires first: the window falls to one packet and climbs back one
// packet per round trip, although nothing was lost. So the last DATA chunk of each
// flight asks for an immediate SACK (RFC 7053 allows a sender to do so whenever it
// cannot send more); a phone that acknowledges every second packet anyway sends at
// most one more SACK per flight.
void SctpAssociation::askSackForFlightEnd() {
    for (std::size_t i = taken_.size(); i-- > 0;)
        if (sctpAskImmediateSack(taken_.at(i))) return;
}

bool SctpAssociation::hasOutgoing() const {
    return !taken_.empty() || sink_->pending();
}

void SctpAssociation::process() {
    if (closed_) return;
    TimerClock::get().catchUp();
    readAvailable();
    followRoundTrip();
    flushSends();
}

// usrsctp's RTO is the smoothed round trip plus four mean deviations, at least the floor.
// A long, steady round trip has almost no deviation, so with the fixed floor of
// kSctpRtoMinMs the RTO sat a millisecond or two above it: a SACK a little late (a busy
// phone, a queue on the path) or a fast retransmission under way (its SACK comes a round
// trip after three reports of the gap) let the timer expire, which drops the window to one
// packet and sends again what is not lost. So the floor follows the round trip: one and a
// half times the smoothed round trip, and kSctpRtoMinMs on short round trips, where the
// low floor is what keeps a sender with a window of two or three packets moving under
// random loss.
void SctpAssociation::followRoundTrip() {
    if (state() != State::Established) return;
    struct sctp_status st {};
    socklen_t len = sizeof st;
    if (usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_STATUS, &st, &len) != 0) return;
    const uint32_t want = sctpRtoFloorMs(st.sstat_primary.spinfo_srtt);
    if (want == rtoFloor_) return;
    struct sctp_rtoinfo rto {};
    rto.srto_assoc_id = SCTP_CURRENT_ASSOC;
    rto.srto_min = want;  // initial and cap: 0 keeps them
    if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RTOINFO, &rto, sizeof rto) == 0)
        rtoFloor_ = want;
}

uint32_t SctpAssociation::rtoFloorMs() const {
    if (closed_ || !sock_) return 0;
    struct sctp_rtoinfo rto {};
    rto.srto_assoc_id = SCTP_CURRENT_ASSOC;
    socklen_t len = sizeof rto;
    if (usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_RTOINFO, &rto, &len) != 0) return 0;
    return rto.srto_min;
}

bool SctpAssociation::pathHeardAgain() {
    if (closed_ || !sock_ || state() != State::Established) return false;
    TimerClock::get().catchUp();
    struct sctp_status st {};
    socklen_t len = sizeof st;
    if (usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_STATUS, &st, &len) != 0) return false;
    // Nothing outstanding, or an RTO at its floor (no expiry since the last round-trip
    // sample, which a HEARTBEAT-ACK also gives): nothing waits for a backed-off timer. On
    // a long round trip with jitter the RTO may sit above the floor without an expiry;
    // the HEARTBEAT then costs its round trip and changes nothing.
    if (st.sstat_unackdata == 0 || st.sstat_primary.spinfo_rto <= rtoFloor_) return false;
    struct sctp_paddrparams pp {};
    pp.spp_assoc_id = SCTP_CURRENT_ASSOC;
    struct sockaddr_conn to {};
    to.sconn_family = AF_CONN;
    to.sconn_port = toNet16(options_.remotePort);
    to.sconn_addr = reinterpret_cast<void*>(id_);
    std::memcpy(&pp.spp_address, &to, sizeof to);
    // A HEARTBEAT now, whatever the heartbeat interval. Its answer clears the path's
    // error count and gives a fresh round-trip sample, so the RTO is back at its floor;
    // with our correction usrsctp also sends the oldest data again at once. Without it
    // (Debian's library) the data still goes when the backed-off timer expires, up to
    // kSctpRtoMaxMs after the cut; only the fresh RTO then speeds what follows.
    pp.spp_flags = SPP_HB_DEMAND;
    return usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp) == 0;
}

void SctpAssociation::readAvailable() {
    auto& buf = recvBuf_;
    const std::size_t chunk = std::max<std::size_t>(options_.readChunkBytes, 1);
    if (buf.size() != chunk) buf.resize(chunk);
    while (!closed_) {
        // The receive budget: stop reading while handlers lag; usrsctp's buffer then fills
        // and the phone's window closes. releaseUndelivered() wakes us when it drains. Only
        // delivered messages count, so handlers can always drain it: a message still being
        // reassembled waits here too, bounded by the message limit.
        if (link_->undelivered() >= options_.receiveBudgetBytes) return;
        struct sctp_rcvinfo info {};
        socklen_t infoLen = sizeof info;
        unsigned int infoType = 0;
        int flags = 0;
        struct sockaddr_conn from {};
        socklen_t fromLen = sizeof from;
        const auto n =
            usrsctp_recvv(sock_, buf.data(), buf.size(), reinterpret_cast<struct sockaddr*>(&from),
                          &fromLen, &info, &infoLen, &infoType, &flags);
        if (n < 0) {
            const int e = errno;
            if (!wouldBlock(e) && e != ENOTCONN) endAll();
            return;
        }
        if (n == 0) {  // end of stream: the association is gone
            endAll();
            return;
        }
        if (flags & MSG_NOTIFICATION) {
            notificationBuf_.append(buf.data(), static_cast<std::size_t>(n));
            if (flags & MSG_EOR) {
                std::string note;
                note.swap(notificationBuf_);
                handleNotification(note);
            }
            continue;
        }
        if (infoType == SCTP_RECVV_RCVINFO) {
            curStream_ = info.rcv_sid;
            curPpid_ = toNet32(info.rcv_ppid);
        }
        const auto piece = static_cast<std::size_t>(n);
        if (!dropping_ && dataBuf_.size() + piece > options_.maxReceivedMessageBytes) {
            // Over the limit: free what we hold and let the rest of it go by unread.
            dropping_ = true;
            std::string().swap(dataBuf_);
            dropIncoming(curStream_, curPpid_);
        }
        if (!dropping_) {
            dataBuf_.append(buf.data(), piece);
            notePeak();
        }
        if (flags & MSG_EOR) {
            if (dropping_) {
                dropping_ = false;
                continue;
            }
            std::string msg;
            msg.swap(dataBuf_);
            handleMessage(curStream_, curPpid_, std::move(msg));
        }
    }
}

void SctpAssociation::notePeak() {
    const std::size_t held = dataBuf_.size() + partialBytes_;
    if (held > reassemblyPeak_.load()) reassemblyPeak_ = held;
}

void SctpAssociation::dropIncoming(uint16_t stream, uint32_t ppid) {
    auto it = channels_.find(stream);
    SctpDataChannel* ch = it == channels_.end() ? nullptr : it->second.get();
    const auto type = static_cast<Ppid>(ppid);
    const bool part = type == Ppid::StringPartial || type == Ppid::BinaryPartial;
    const bool last = type == Ppid::String || type == Ppid::Binary;
    // A piece of a message sent in parts takes the whole message with it; that message
    // may already be dropping, and then it has had its line.
    const bool reported = ch && (part || last) && ch->partial().dropping;
    if (ch && (part || last)) dropParts(*ch, part);
    if (reported) return;
    std::fprintf(stderr, "rtc: SCTP stream %u: incoming message over %u bytes dropped\n",
                 static_cast<unsigned>(stream),
                 static_cast<unsigned>(options_.maxReceivedMessageBytes));
}

void SctpAssociation::dropParts(SctpDataChannel& ch, bool more) {
    auto& parts = ch.partial();
    partialBytes_ -= parts.bytes.size();
    std::string().swap(parts.bytes);
    parts.dropping = more;  // the parts still to come and the last piece go too
}

void SctpAssociation::handleMessage(uint16_t stream, uint32_t ppid, std::string message) {
    auto it = channels_.find(stream);
    SctpDataChannel* ch = it == channels_.end() ? nullptr : it->second.get();
    switch (static_cast<Ppid>(ppid)) {
        case Ppid::Dcep:
            handleDcep(stream, message);
            return;
        case Ppid::String:
        case Ppid::Binary:
            if (!ch || !completeParts(*ch, message)) return;
            ch->deliver(std::move(message), static_cast<Ppid>(ppid) == Ppid::Binary);
            return;
        case Ppid::StringPartial:
        case Ppid::BinaryPartial:
            if (ch) handlePart(*ch, std::move(message));
            return;
        case Ppid::StringEmpty:
        case Ppid::BinaryEmpty:
            // The one byte on the wire stands for nothing (RFC 8831 6.6).
            if (ch) ch->deliver(std::string(), static_cast<Ppid>(ppid) == Ppid::BinaryEmpty);
            return;
    }
    // Unknown PPID, or data on a stream no channel was opened on: dropped.
}

void SctpAssociation::handlePart(SctpDataChannel& ch, std::string message) {
    auto& parts = ch.partial();
    if (parts.dropping) return;
    const bool tooBig = parts.bytes.size() + message.size() > options_.maxReceivedMessageBytes;
    if (tooBig || partialBytes_ + message.size() > options_.maxPartialBytes) {
        dropParts(ch, true);
        std::fprintf(stderr,
                     "rtc: SCTP stream %u: incoming message sent in parts dropped: %s %u bytes\n",
                     static_cast<unsigned>(ch.stream()),
                     tooBig ? "over" : "parts held on all channels would pass",
                     static_cast<unsigned>(tooBig ? options_.maxReceivedMessageBytes
                                                  : options_.maxPartialBytes));
        return;
    }
    parts.bytes.append(message);
    partialBytes_ += message.size();
    notePeak();
}

// The last piece of a message: joins the parts received before it, if any. False when
// the message is not to be delivered.
bool SctpAssociation::completeParts(SctpDataChannel& ch, std::string& message) {
    auto& parts = ch.partial();
    if (parts.dropping) {  // the end of a message already dropped and reported
        parts.dropping = false;
        return false;
    }
    if (parts.bytes.empty()) return true;
    if (parts.bytes.size() + message.size() > options_.maxReceivedMessageBytes) {
        dropParts(ch, false);
        std::fprintf(stderr,
                     "rtc: SCTP stream %u: incoming message sent in parts dropped: over %u "
                     "bytes\n",
                     static_cast<unsigned>(ch.stream()),
                     static_cast<unsigned>(options_.maxReceivedMessageBytes));
        return false;
    }
    message.insert(0, parts.bytes);
    dropParts(ch, false);
    return true;
}

void SctpAssociation::handleDcep(uint16_t stream, const std::string& message) {
    auto parsed = parseDcep(message);
    if (!parsed) {
        std::fprintf(stderr, "rtc: SCTP stream %u: %s\n", static_cast<unsigned>(stream),
                     parsed.message().c_str());
        return;
    }
    if (std::holds_alternative<DcepAck>(parsed.value())) return;  // we open no channels
    auto& open = std::get<DcepOpen>(parsed.value());
    // Any stream not in use will do, whatever its parity. RFC 8832 6 gives the DTLS client
    // the even streams and the server the odd ones only so that two sides that both open
    // channels never pick the same stream; we never open one, so no OPEN can collide with
    // ours, and phones that pick by their ICE role instead (aiortc, offering with
    // setup:active) still get their channels.
    if (channels_.count(stream)) {
        std::fprintf(stderr, "rtc: SCTP stream %u: second channel open on an open stream ignored\n",
                     static_cast<unsigned>(stream));
        return;
    }
    std::shared_ptr<SctpDataChannel> ch;
    {
        // A channel the bridge files may stay in its phone's record long after the
        // association has gone: it and what it keeps (its open message, its queue) are
        // made in the record heap, the open message copied there.
        platform::RecordScope keep;
        ch = std::make_shared<SctpDataChannel>(stream, open, link_,
                                               SerialQueue::create(options_.pool));
    }
    channels_.emplace(stream, ch);
    ch->queueControl(serializeDcepAck());
    auto announce = callbacks_.onChannel;
    auto posted = callbacks_.announceQueue && callbacks_.announceQueue->post([announce, ch] {
        // The channel opens when the announcement returns, even if the handler threw.
        struct OpenAfter {
            SctpDataChannel* c;
            ~OpenAfter() { c->markAnnounced(); }
        } openAfter{ch.get()};
        if (announce) announce(ch);
    });
    if (!posted) ch->markAnnounced();
}

void SctpAssociation::handleNotification(const std::string& note) {
    if (note.size() < 8) return;  // shorter than the notification header
    union sctp_notification n;
    std::memset(&n, 0, sizeof n);
    std::memcpy(&n, note.data(), std::min(note.size(), sizeof n));
    switch (n.sn_header.sn_type) {
        case SCTP_ASSOC_CHANGE:
            switch (n.sn_assoc_change.sac_state) {
                case SCTP_COMM_UP: {
                    std::lock_guard lk(stateMu_);
                    if (state_ == State::Connecting) state_ = State::Established;
                    break;
                }
                case SCTP_COMM_LOST:
                case SCTP_SHUTDOWN_COMP:
                case SCTP_CANT_STR_ASSOC:
                    endAll();
                    break;
                default:
                    break;
            }
            break;
        case SCTP_SHUTDOWN_EVENT:
            endAll();
            break;
        case SCTP_PARTIAL_DELIVERY_EVENT:
            if (n.sn_pdapi_event.pdapi_indication == SCTP_PARTIAL_DELIVERY_ABORTED) {
                std::string().swap(dataBuf_);
                dropping_ = false;
            }
            break;
        case SCTP_STREAM_RESET_EVENT: {
            const auto flags = n.sn_strreset_event.strreset_flags;
            if (flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) break;
            if (!(flags & SCTP_STREAM_RESET_INCOMING_SSN)) break;
            // The phone closed channels (RFC 8831 6.7): close our side of each stream too.
            const std::size_t header =
                offsetof(struct sctp_stream_reset_event, strreset_stream_list);
            const std::size_t len =
                std::min<std::size_t>(note.size(), n.sn_strreset_event.strreset_length);
            for (std::size_t off = header; off + 2 <= len; off += 2) {
                uint16_t stream;
                std::memcpy(&stream, note.data() + off, 2);
                auto it = channels_.find(stream);
                if (it == channels_.end()) continue;
                it->second->markClosed();
                dropParts(*it->second, false);
                channels_.erase(it);
                resetOutgoing(stream);
            }
            break;
        }
        default:
            break;
    }
}

void SctpAssociation::resetOutgoing(uint16_t stream) {
    std::vector<uint8_t> buf(sizeof(struct sctp_reset_streams) + sizeof(uint16_t));
    auto* srs = reinterpret_cast<struct sctp_reset_streams*>(buf.data());
    srs->srs_assoc_id = SCTP_ALL_ASSOC;
    srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    srs->srs_number_streams = 1;
    srs->srs_stream_list[0] = stream;
    if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs,
                           static_cast<socklen_t>(buf.size())) != 0) {
        std::fprintf(stderr, "rtc: SCTP stream %u: reset failed: %s\n",
                     static_cast<unsigned>(stream), errnoText(errno));
    }
}

namespace {

// usrsctp answers this option of its FreeBSD origin (the bytes it holds for sending: in
// flight and not yet sent) but leaves it out of its public header.
constexpr int kSctpGetSndbufUse = 0x00001101;
struct SctpSockstat {
    sctp_assoc_t ss_assoc_id;
    uint32_t ss_total_sndbuf;
    uint32_t ss_total_recv_buf;
};

}  // namespace

// What usrsctp holds for sending and the round trip, for the freshness gate.
void SctpAssociation::observePath() {
    SctpSockstat use{};
    socklen_t len = sizeof use;
    if (usrsctp_getsockopt(sock_, IPPROTO_SCTP, kSctpGetSndbufUse, &use, &len) != 0) return;
    struct sctp_status st {};
    len = sizeof st;
    const uint32_t srtt = usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_STATUS, &st, &len) == 0
                              ? st.sstat_primary.spinfo_srtt
                              : 0;
    freshness_.observe(link_->now(), use.ss_total_sndbuf, srtt);
}

// The next message of a channel with a lifetime that is to go to usrsctp now, with what
// is left of its lifetime as usrsctp's, so that a part lost on the way is not sent again
// once the message can be of no use. Those that would arrive too late are dropped on the
// way to it; one whose fate cannot be told yet goes back to the front of the queue.
std::optional<SctpDataChannel::Outgoing> SctpAssociation::takeInTime(SctpDataChannel& ch,
                                                                     uint32_t& ttlMs) {
    while (auto msg = ch.takeOutgoing()) {
        if (msg->ppid == Ppid::Dcep) return msg;
        const auto remaining = ch.remainingLifetime(*msg, link_->now());
        switch (freshness_.judge(msg->payload->size(), remaining)) {
            case FreshnessGate::Verdict::Go:
                ttlMs = static_cast<uint32_t>(std::max<int64_t>(1, remaining.count()));
                return msg;
            case FreshnessGate::Verdict::Wait:
                ch.putBack(std::move(*msg));
                return std::nullopt;
            case FreshnessGate::Verdict::Late:
                ch.dropLate(std::move(*msg));
                break;
        }
    }
    return std::nullopt;
}

void SctpAssociation::flushSends() {
    if (closed_ || state() != State::Established || channels_.empty()) return;
    const bool timed = std::any_of(channels_.begin(), channels_.end(),
                                   [](const auto& c) { return c.second->lifetime().has_value(); });
    if (timed) observePath();
    // Round robin, one message per channel per turn, starting after the channel served
    // last, so a saturated "frames" channel cannot starve the others.
    bool progress = true;
    while (progress) {
        progress = false;
        auto start = channels_.upper_bound(rotor_);
        for (std::size_t i = 0, n = channels_.size(); i < n; ++i, ++start) {
            if (start == channels_.end()) start = channels_.begin();
            auto& [stream, ch] = *start;
            const DcepOpen& open = ch->openMessage();
            uint32_t prValue = open.reliabilityParameter;
            auto msg = ch->lifetime() ? takeInTime(*ch, prValue) : ch->takeOutgoing();
            if (!msg) continue;
            const bool control = msg->ppid == Ppid::Dcep;
            struct sctp_sendv_spa spa {};
            spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
            spa.sendv_sndinfo.snd_sid = stream;
            spa.sendv_sndinfo.snd_ppid = toNet32(static_cast<uint32_t>(msg->ppid));
            // DCEP messages go ordered and reliable (RFC 8832 6); data follows the OPEN.
            // The I bit (RFC 7053) on a message's last DATA chunk: the phone acknowledges it
            // at once instead of after its delayed-SACK time (200 ms in pion and RFC 9260),
            // which is ten times our retransmission floor. Without it a message whose last
            // packet arrives alone (a small message, or a frame whose packet count leaves
            // one over) waits for the timer, which then resets the window to one packet,
            // sends the tail again and doubles the timeout: at 30 frames/s to a pion phone
            // one frame in five ended that way, 20 ms late, and the next began at one packet.
            spa.sendv_sndinfo.snd_flags = SCTP_SACK_IMMEDIATELY;
            if (!control && open.unordered()) spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
            if (!control && open.reliability() != Reliability::Reliable) {
                spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
                spa.sendv_prinfo.pr_policy = open.reliability() == Reliability::MaxRetransmits
                                                 ? SCTP_PR_SCTP_RTX
                                                 : SCTP_PR_SCTP_TTL;
                spa.sendv_prinfo.pr_value = prValue;
            }
            const auto sent = usrsctp_sendv(sock_, msg->payload->data(), msg->payload->size(),
                                            nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
            if (sent < 0) {
                const int e = errno;
                if (wouldBlock(e)) {
                    // usrsctp's buffer is full: retry when its upcall says it has room.
                    ch->putBack(std::move(*msg));
                    return;
                }
                std::fprintf(stderr, "rtc: SCTP stream %u: send failed: %s\n",
                             static_cast<unsigned>(stream), errnoText(e));
            }
            if (timed && sent >= 0) freshness_.handedOver(msg->payload->size());
            rotor_ = stream;
            progress = true;
        }
    }
}

void SctpAssociation::endAll() {
    {
        std::lock_guard lk(stateMu_);
        state_ = State::Ended;
    }
    link_->setEnded();
    for (auto& [stream, ch] : channels_) ch->markClosed();
}

void SctpAssociation::close() {
    if (closed_) return;
    closed_ = true;
    const bool wasEstablished = state() == State::Established;
    endAll();
    if (sock_) {
        // SO_LINGER {1,0}: usrsctp_close sends an ABORT instead of a graceful shutdown.
        usrsctp_close(sock_);
        sock_ = nullptr;
        if (wasEstablished && !sink_->waitAbort(std::chrono::milliseconds(kSctpAbortWaitMs)))
            std::fprintf(stderr, "rtc: SCTP abort did not leave within %d ms\n", kSctpAbortWaitMs);
    }
    if (id_) sctpDeregister(id_);
    link_->detach();
    channels_.clear();
}

SctpAssociation::State SctpAssociation::state() const {
    std::lock_guard lk(stateMu_);
    return state_;
}

std::size_t SctpAssociation::undeliveredBytes() const {
    return link_->undelivered();
}

std::size_t SctpAssociation::undeliveredPeak() const {
    return link_->undeliveredPeak();
}

std::size_t SctpAssociation::channelCount() const {
    return channels_.size();
}

}  // namespace rtc
