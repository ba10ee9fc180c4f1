#include "rtc/gatherer.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>

namespace rtc {

// One lookup's meeting point. The helper thread holds a reference and fills in the result
// under `mu`, then wakes the owner, unless the gatherer has abandoned the slot. stop()
// sets `abandoned` under the same lock, so once it returns no wake can still be running
// or start later, and the owner's waker may be destroyed safely. The helper never touches
// the gatherer itself: a slot outlives it for as long as the lookup takes.
struct Gatherer::ResolveSlot {
    std::mutex mu;
    bool abandoned = false;
    bool done = false;
    std::optional<Result<std::vector<net::IpAddress>>> result;
    std::function<void()> wake;
};

namespace {

// Same family and address bytes; the scope id (never signalled) does not count.
bool sameIp(const net::IpAddress& a, const net::IpAddress& b) {
    return a.family() == b.family() && std::ranges::equal(a.bytes(), b.bytes());
}

// Type, network (it follows from the family), address, port and related address (with
// its port): what makes two candidates the same to the phone.
bool sameCandidate(const GatheredCandidate& a, const GatheredCandidate& b) {
    return a.type == b.type && sameIp(a.address.ip(), b.address.ip()) &&
           a.address.port() == b.address.port() && a.related.has_value() == b.related.has_value() &&
           (!a.related ||
            (sameIp(a.related->ip(), b.related->ip()) && a.related->port() == b.related->port()));
}

void runOnDetachedThread(std::function<void()> task) {
    try {
        std::thread(std::move(task)).detach();
    } catch (const std::exception& e) {
        // No thread, no lookup: the pair is skipped like an unresolvable host.
        std::fprintf(stderr, "rtc: gatherer: cannot start lookup thread: %s\n", e.what());
    }
}

}  // namespace

std::optional<StunServer> parseStunUrl(std::string_view url) {
    constexpr std::string_view kScheme = "stun:";
    if (url.size() <= kScheme.size()) return std::nullopt;
    for (size_t i = 0; i < kScheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != kScheme[i]) return std::nullopt;
    }
    std::string_view rest = url.substr(kScheme.size());
    if (size_t q = rest.find('?'); q != rest.npos) rest = rest.substr(0, q);
    StunServer s;
    std::string_view portText;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == rest.npos || close == 1) return std::nullopt;
        s.host = std::string(rest.substr(1, close - 1));
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            portText = after.substr(1);
            if (portText.empty()) return std::nullopt;
        }
    } else {
        size_t colon = rest.find(':');
        if (colon != rest.npos && rest.find(':', colon + 1) != rest.npos)
            return std::nullopt;  // a bare IPv6 address needs brackets
        s.host = std::string(rest.substr(0, colon));
        if (colon != rest.npos) {
            portText = rest.substr(colon + 1);
            if (portText.empty()) return std::nullopt;
        }
    }
    if (s.host.empty()) return std::nullopt;
    if (!portText.empty()) {
        if (portText.size() > 5) return std::nullopt;
        unsigned p = 0;
        for (char c : portText) {
            if (c < '0' || c > '9') return std::nullopt;
            p = p * 10 + unsigned(c - '0');
        }
        if (p == 0 || p > 65535) return std::nullopt;
        s.port = uint16_t(p);
    }
    return s;
}

GathererEnv GathererEnv::real() {
    GathererEnv env;
    env.localAddresses = [] { return net::localAddresses(); };
    env.bindSocket = [](const net::SocketAddress& a) {
        net::SocketOptions opts;
        opts.receiveBuffer = kConnectionReceiveBuffer;
        opts.sendBuffer = kConnectionSendBuffer;
        return net::UdpSocket::bind(a, opts);
    };
    env.resolve = [](const std::string& h, net::Family f) { return net::resolveHost(h, f); };
    env.runDetached = runOnDetachedThread;
    env.newTransactionId = [] { return stun::randomTransactionId(); };
    return env;
}

Gatherer::Gatherer(std::vector<std::string> stunUrls, std::function<void()> wake, GathererEnv env)
    : urls_(std::move(stunUrls)), wake_(std::move(wake)), env_(std::move(env)) {
    GathererEnv real = GathererEnv::real();
    if (!env_.localAddresses) env_.localAddresses = real.localAddresses;
    if (!env_.bindSocket) env_.bindSocket = real.bindSocket;
    if (!env_.resolve) env_.resolve = real.resolve;
    if (!env_.runDetached) env_.runDetached = real.runDetached;
    if (!env_.newTransactionId) env_.newTransactionId = real.newTransactionId;
}

Gatherer::~Gatherer() {
    stop();
}

void Gatherer::start(GatherTime now) {
    if (started_ || stopped_) return;
    started_ = true;

    // Host candidates: one socket per usable address, on a port the OS picks.
    auto addrs = env_.localAddresses();
    // Room for every base this gatherer can open, so the vector never moves once started:
    // a reference from base(i) stays valid beside a later push_back.
    bases_.reserve((addrs ? addrs->size() : 0) + 2 * urls_.size());
    if (!addrs) {
        std::fprintf(stderr, "rtc: gatherer: interfaces: %s\n", addrs.message().c_str());
    } else {
        for (const auto& la : *addrs) {
            auto sock = env_.bindSocket(net::SocketAddress(la.address, 0));
            if (!sock) {
                // An address may be unbindable (e.g. IPv6 still in duplicate address
                // detection); the others still make candidates.
                std::fprintf(stderr, "rtc: gatherer: %s\n", sock.message().c_str());
                continue;
            }
            auto local = sock->localAddress();
            if (!local) continue;
            auto base = std::make_unique<GatherBase>();
            base->socket = std::move(*sock);
            base->local = *local;
            base->host = true;
            bases_.push_back(std::move(base));
            GatheredCandidate c;
            c.type = CandidateType::Host;
            c.address = *local;
            c.base = int(bases_.size()) - 1;
            c.signal = !la.linkLocal;
            report(c);
        }
    }

    // Server-reflexive: every STUN URL and each family, all in parallel.
    for (const auto& url : urls_) {
        auto server = parseStunUrl(url);
        if (!server) continue;
        for (net::Family f : {net::Family::V4, net::Family::V6}) {
            Attempt a;
            a.server = *server;
            a.family = f;
            a.slot = std::make_shared<ResolveSlot>();
            a.slot->wake = wake_;
            attempts_.push_back(std::move(a));
        }
    }
    // Lookups start after the list is built so that a synchronous runDetached (tests)
    // sees every attempt in place.
    for (auto& a : attempts_) {
        auto slot = a.slot;
        auto resolve = env_.resolve;
        std::string host = a.server.host;
        net::Family f = a.family;
        env_.runDetached([slot, resolve, host, f] {
            auto r = resolve(host, f);
            std::lock_guard lock(slot->mu);
            if (slot->abandoned) return;
            slot->result = std::move(r);
            slot->done = true;
            if (slot->wake) slot->wake();
        });
    }
    handleTimeout(now);  // lookups that answered at once, or no STUN URL at all
}

void Gatherer::handleTimeout(GatherTime now) {
    if (!started_ || stopped_) return;
    for (auto& a : attempts_) {
        if (a.state == AttemptState::Resolving) {
            std::optional<Result<std::vector<net::IpAddress>>> r;
            {
                std::lock_guard lock(a.slot->mu);
                if (!a.slot->done) continue;
                r = std::move(a.slot->result);
            }
            a.slot.reset();
            if (!r || !r->isOk() || r->value().empty()) {
                a.state = AttemptState::Done;  // an unresolvable host skips the pair
                continue;
            }
            beginSending(now, a, r->value().front());
            continue;
        }
        if (a.state != AttemptState::Sending) continue;
        if (now >= a.firstSend + kStunGiveUp) {
            a.state = AttemptState::Done;
            continue;
        }
        // Resend once when one or more scheduled sends are due (a late timer does not
        // burst), then continue the schedule from the first offset still ahead.
        if (a.sent < std::size(kStunSendOffsets) && now >= a.firstSend + kStunSendOffsets[a.sent]) {
            sendRequest(a);
            while (a.sent < std::size(kStunSendOffsets) &&
                   now >= a.firstSend + kStunSendOffsets[a.sent])
                ++a.sent;
        }
    }
    maybeComplete();
}

void Gatherer::beginSending(GatherTime now, Attempt& a, const net::IpAddress& server) {
    // A fresh socket on the wildcard address: its mapping is what the server reports.
    auto sock = env_.bindSocket(net::SocketAddress(net::IpAddress::any(a.family), 0));
    if (!sock) {
        std::fprintf(stderr, "rtc: gatherer: %s\n", sock.message().c_str());
        a.state = AttemptState::Done;
        return;
    }
    auto local = sock->localAddress();
    if (!local) {
        a.state = AttemptState::Done;
        return;
    }
    auto base = std::make_unique<GatherBase>();
    base->socket = std::move(*sock);
    base->local = *local;
    base->host = false;
    bases_.push_back(std::move(base));
    a.base = int(bases_.size()) - 1;
    a.serverAddress = net::SocketAddress(server, a.server.port);
    a.tid = env_.newTransactionId();
    a.firstSend = now;
    a.state = AttemptState::Sending;
    sendRequest(a);
    a.sent = 1;
}

void Gatherer::sendRequest(const Attempt& a) {
    // Retransmissions repeat the same transaction (RFC 5389 7.2.1).
    stun::Message m;
    m.cls = stun::MessageClass::Request;
    m.method = stun::kMethodBinding;
    m.transactionId = a.tid;
    transmits_.push_back(GatherTransmit{a.base, a.serverAddress, stun::serialize(m, std::nullopt)});
}

bool Gatherer::handleDatagram(GatherTime now, int base, const net::SocketAddress& from,
                              std::span<const uint8_t> bytes) {
    (void)now;
    if (bytes.size() < stun::kHeaderSize || !stun::isStun(bytes[0])) return false;
    // Cheap pre-check: the transaction must be one of ours before anything is parsed.
    Attempt* match = nullptr;
    for (auto& a : attempts_) {
        if (a.state != AttemptState::Sending || a.base != base) continue;
        if (std::equal(a.tid.begin(), a.tid.end(), bytes.begin() + 8)) {
            match = &a;
            break;
        }
    }
    if (match == nullptr) return false;
    // Only the server we asked may answer (compare without the scope id).
    if (from.port() != match->serverAddress.port() || !sameIp(from.ip(), match->serverAddress.ip()))
        return false;
    auto msg = stun::parse(bytes);
    if (!msg || msg->method != stun::kMethodBinding) return false;
    if (msg->cls == stun::MessageClass::ErrorResponse) {
        match->state = AttemptState::Done;
        maybeComplete();
        return true;
    }
    if (msg->cls != stun::MessageClass::SuccessResponse) return false;
    match->state = AttemptState::Done;
    if (msg->mappedAddress) {
        const auto& m = *msg->mappedAddress;
        net::IpAddress ip = m.ipv6 ? net::IpAddress::v6(m.ip)
                                   : net::IpAddress::v4({m.ip[0], m.ip[1], m.ip[2], m.ip[3]});
        GatheredCandidate c;
        c.type = CandidateType::ServerReflexive;
        c.address = net::SocketAddress(ip, m.port);
        c.related = net::SocketAddress(net::IpAddress::any(match->family),
                                       bases_[size_t(base)]->local.port());
        c.base = base;
        report(c);
    }
    maybeComplete();
    return true;
}

void Gatherer::report(GatheredCandidate c) {
    for (const auto& r : reported_)
        if (sameCandidate(r, c)) return;
    reported_.push_back(c);
    events_.push_back(GatherEvent{std::move(c)});
}

void Gatherer::maybeComplete() {
    if (completeReported_ || stopped_ || !started_) return;
    for (const auto& a : attempts_)
        if (a.state != AttemptState::Done) return;
    completeReported_ = true;
    events_.push_back(GatherEvent{std::nullopt});
}

void Gatherer::stop() {
    if (stopped_) return;
    stopped_ = true;
    for (auto& a : attempts_) {
        if (a.slot) {
            std::lock_guard lock(a.slot->mu);
            a.slot->abandoned = true;
            a.slot->wake = nullptr;
        }
        a.slot.reset();
        a.state = AttemptState::Done;
    }
    transmits_.clear();
    events_.clear();
}

std::optional<GatherTransmit> Gatherer::pollTransmit() {
    if (transmits_.empty()) return std::nullopt;
    auto t = std::move(transmits_.front());
    transmits_.pop_front();
    return t;
}

std::optional<GatherEvent> Gatherer::pollEvent() {
    if (events_.empty()) return std::nullopt;
    auto e = std::move(events_.front());
    events_.pop_front();
    return e;
}

std::optional<GatherTime> Gatherer::pollTimeout() const {
    std::optional<GatherTime> next;
    for (const auto& a : attempts_) {
        if (a.state != AttemptState::Sending) continue;
        GatherTime t = a.firstSend + kStunGiveUp;
        if (a.sent < std::size(kStunSendOffsets))
            t = std::min(t, a.firstSend + kStunSendOffsets[a.sent]);
        if (!next || t < *next) next = t;
    }
    return next;
}

Result<GatherRun> runGathering(std::vector<std::string> stunUrls, std::chrono::milliseconds limit,
                               GathererEnv env) {
    net::Waker waker;
    if (!waker.isOpen()) return Error{"gatherer: no waker"};
    GatherRun run;
    Gatherer g(
        std::move(stunUrls), [&waker] { waker.wake(); }, std::move(env));
    const GatherTime begin = GatherClock::now();
    const GatherTime deadline = begin + limit;
    g.start(begin);
    std::vector<uint8_t> buf(2048);
    for (;;) {
        GatherTime now = GatherClock::now();
        while (auto t = g.pollTransmit()) (void)g.base(t->base).socket.sendTo(t->bytes, t->to);
        while (auto e = g.pollEvent()) run.events.push_back(std::move(*e));
        if (g.isComplete() || now >= deadline) break;
        GatherTime until = std::min(deadline, g.pollTimeout().value_or(deadline));
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        std::vector<net::PollItem> items;
        for (int i = 0; i < g.baseCount(); ++i) items.push_back({&g.base(i).socket, false});
        auto w = net::waitReadable(items, &waker, std::max(wait, std::chrono::milliseconds(0)));
        if (!w) return Error{w.message()};
        now = GatherClock::now();
        for (size_t i = 0; i < items.size(); ++i) {
            if (!items[i].readable) continue;
            for (int n = 0; n < 64; ++n) {
                auto r = g.base(int(i)).socket.recvFrom(buf);
                if (!r || !r->has_value()) break;
                g.handleDatagram(now, int(i), (*r)->from,
                                 std::span<const uint8_t>(buf.data(), (*r)->size));
            }
        }
        g.handleTimeout(now);
    }
    run.complete = g.isComplete();
    run.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(GatherClock::now() - begin);
    return run;
}

}  // namespace rtc
