#include "rtc/ice_agent.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace rtc {

using namespace ice_timing;

namespace {

stun::Address toStun(const net::SocketAddress& a) {
    stun::Address s;
    s.ipv6 = a.ip().isV6();
    auto b = a.ip().bytes();
    std::copy(b.begin(), b.end(), s.ip.begin());
    s.port = a.port();
    return s;
}

constexpr const char* kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

}  // namespace

RandomSource defaultRandomSource() {
    return [](uint8_t* out, size_t size) {
        if (RAND_bytes(out, int(size)) != 1) {
            std::fprintf(stderr, "rtc: RAND_bytes failed\n");
            std::abort();  // no safe way on without randomness for credentials
        }
    };
}

std::string randomIceString(size_t length, const RandomSource& random) {
    std::string s;
    uint8_t buf[64];
    while (s.size() < length) {
        random(buf, sizeof buf);
        for (uint8_t b : buf) {
            // 208 = 4 x 52: rejecting the rest keeps every letter equally likely.
            if (b < 208 && s.size() < length) s += kLetters[b % 52];
        }
    }
    return s;
}

IceCredentials generateIceCredentials(const RandomSource& random) {
    return IceCredentials{randomIceString(16, random), randomIceString(32, random)};
}

IceAgent::IceAgent(IceAgentConfig config) : config_(std::move(config)) {
    if (!config_.random) config_.random = defaultRandomSource();
    config_.random(reinterpret_cast<uint8_t*>(&tieBreaker_), sizeof tieBreaker_);
    // A full agent facing an ICE-lite peer must be the controlling one (RFC 8445 6.1.1).
    controlling_ = config_.remoteIsLite;
}

std::optional<SelectedPair> IceAgent::selectedPair() const {
    if (!selected_) return std::nullopt;
    return SelectedPair{selected_->first, selected_->second};
}

void IceAgent::setRemoteCredentials(IceCredentials remote) {
    remote_ = std::move(remote);
}

void IceAgent::setRemoteIsLite(bool lite) {
    if (started_ || lite == config_.remoteIsLite) return;
    config_.remoteIsLite = lite;
    switchRole(lite);
}

void IceAgent::start(IceTime now) {
    if (started_ || closed_) return;
    started_ = true;
    startedAt_ = now;
    setState(IceState::Checking);
    nextPace_ = now;
}

void IceAgent::close() {
    if (closed_) return;
    closed_ = true;
    if (started_) setState(IceState::Closed);
    nextPace_.reset();
    nextKeepalive_.reset();
    transactions_.clear();
    triggered_.clear();
    out_.clear();
}

void IceAgent::setState(IceState s) {
    if (s == state_) return;
    state_ = s;
    IceAgentEvent e;
    e.kind = IceAgentEvent::Kind::StateChanged;
    e.state = s;
    events_.push_back(e);
    if (s == IceState::Failed) {
        // Final: no more checks, keep-alives or retransmissions.
        nextPace_.reset();
        nextKeepalive_.reset();
        transactions_.clear();
        triggered_.clear();
    }
}

uint64_t IceAgent::pairPriority(uint32_t local, uint32_t remote) const {
    // RFC 8445 6.1.2.3: G is the controlling agent's candidate priority, D the controlled's.
    uint64_t g = controlling_ ? local : remote;
    uint64_t d = controlling_ ? remote : local;
    return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

void IceAgent::recomputePriorities() {
    for (Pair& p : pairs_) p.priority = pairPriority(p.localPriority, p.remotePriority);
}

const IceAgent::Base* IceAgent::findBase(int socketId) const {
    for (const Base& b : bases_)
        if (b.socketId == socketId) return &b;
    return nullptr;
}

IceAgent::Pair* IceAgent::findPair(int socketId, const net::SocketAddress& remote) {
    for (Pair& p : pairs_)
        if (p.socketId == socketId && p.remote == remote) return &p;
    return nullptr;
}

bool IceAgent::isValidPair(int socketId, const net::SocketAddress& remote) const {
    for (const Pair& p : pairs_)
        if (p.socketId == socketId && p.remote == remote) return p.state == PairState::Succeeded;
    return false;
}

bool IceAgent::compatible(const Base& b, const net::SocketAddress& remote) const {
    if (b.address.family() != remote.family()) return false;
    if (remote.ip().isV6()) {
        // RFC 8445 6.1.2.2: link-local addresses pair only with link-local ones; a
        // wildcard base cannot reach a link-local peer without a scope.
        bool localLl = b.address.ip().isLinkLocal();
        if (remote.ip().isLinkLocal() != localLl) return false;
    }
    return true;
}

IceAgent::Pair* IceAgent::addPair(const Base& b, const Remote& r) {
    net::SocketAddress remote = r.address;
    if (remote.ip().isV6() && remote.ip().isLinkLocal() && remote.ip().scopeId() == 0) {
        net::IpAddress ip = remote.ip();
        ip.setScopeId(b.address.ip().scopeId());
        remote = net::SocketAddress(ip, remote.port());
    }
    if (Pair* p = findPair(b.socketId, remote)) return p;
    Pair p;
    p.socketId = b.socketId;
    p.remote = remote;
    p.localPriority = candidatePriority(b.type);
    p.remotePriority = r.priority;
    p.priority = pairPriority(p.localPriority, p.remotePriority);
    p.remoteSignalled = r.type != CandidateType::PeerReflexive;
    p.localType = b.type;
    p.remoteType = r.type;
    pairs_.push_back(p);
    wakePacer();
    return &pairs_.back();
}

void IceAgent::prunePairs() {
    while (pairs_.size() > kMaxPairs) {
        auto victim = pairs_.end();
        for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
            if (it->state == PairState::InProgress) continue;
            if (onSelected(it->socketId, it->remote)) continue;
            if (victim == pairs_.end() || it->priority < victim->priority) victim = it;
        }
        if (victim == pairs_.end()) return;
        PairKey key{victim->socketId, victim->remote};
        triggered_.erase(std::remove(triggered_.begin(), triggered_.end(), key), triggered_.end());
        pairs_.erase(victim);
    }
}

void IceAgent::addLocalBase(int socketId, const net::SocketAddress& local, CandidateType type) {
    if (findBase(socketId)) return;
    bases_.push_back(Base{socketId, local, type});
    const Base b = bases_.back();
    for (const Remote& r : remotes_)
        if (compatible(b, r.address)) addPair(b, r);
    prunePairs();
}

void IceAgent::addRemoteCandidate(const RemoteCandidate& c) {
    if (closed_ || !c.isUdp() || !c.ip || c.component != 1) return;
    net::SocketAddress addr(*c.ip, c.port);
    for (Remote& r : remotes_) {
        if (r.address == addr) {
            // A peer-reflexive candidate learned from a check, now signalled: take the
            // signalled type and priority.
            if (r.type == CandidateType::PeerReflexive && c.type != CandidateType::PeerReflexive) {
                r.type = c.type;
                r.priority = c.priority;
                for (Pair& p : pairs_)
                    if (std::ranges::equal(p.remote.ip().bytes(), addr.ip().bytes()) &&
                        p.remote.port() == addr.port()) {
                        p.remoteSignalled = true;
                        p.remoteType = c.type;
                    }
            }
            return;
        }
    }
    remotes_.push_back(Remote{addr, c.type, c.priority});
    const Remote r = remotes_.back();
    for (const Base& b : bases_)
        if (compatible(b, r.address)) addPair(b, r);
    prunePairs();
}

void IceAgent::handleStun(IceTime now, int socketId, const net::SocketAddress& from,
                          std::span<const uint8_t> bytes) {
    if (!active()) return;
    auto parsed = stun::parse(bytes);
    if (!parsed) return;
    const stun::Message& m = *parsed;
    // RFC 8445 7.1 / 7.3: connectivity checks always carry FINGERPRINT; anything without
    // it is not one of ours.
    if (m.method != stun::kMethodBinding || !m.hasFingerprint) return;
    switch (m.cls) {
        case stun::MessageClass::Request:
            handleRequest(now, socketId, from, bytes, m);
            break;
        case stun::MessageClass::SuccessResponse:
        case stun::MessageClass::ErrorResponse:
            handleResponse(now, socketId, from, bytes, m);
            break;
        case stun::MessageClass::Indication:
            break;
    }
}

void IceAgent::sendError(int socketId, const net::SocketAddress& to, const stun::Message& req,
                         int code, const char* reason, bool authenticated,
                         std::vector<uint16_t> unknown) {
    stun::Message r;
    r.cls = stun::MessageClass::ErrorResponse;
    r.transactionId = req.transactionId;
    r.errorCode = stun::ErrorCode{code, reason};
    r.unknownAttributes = std::move(unknown);
    std::optional<std::string_view> key;
    if (authenticated) key = config_.local.pwd;
    out_.push_back(IceTransmit{socketId, to, stun::serialize(r, key)});
}

void IceAgent::sendSuccess(int socketId, const net::SocketAddress& to, const stun::Message& req) {
    stun::Message resp;
    resp.cls = stun::MessageClass::SuccessResponse;
    resp.transactionId = req.transactionId;
    resp.mappedAddress = toStun(to);
    out_.push_back(IceTransmit{socketId, to, stun::serialize(resp, config_.local.pwd)});
}

void IceAgent::handleRequest(IceTime now, int socketId, const net::SocketAddress& from,
                             std::span<const uint8_t> bytes, const stun::Message& m) {
    // RFC 8489 9.1.3: without USERNAME and MESSAGE-INTEGRITY the request is a 400; a
    // USERNAME not addressed to us is a 401. Neither touches any pair.
    if (!m.username || !m.integrityOffset) {
        sendError(socketId, from, m, stun::kErrorBadRequest, "Bad Request", false);
        return;
    }
    auto colon = m.username->find(':');
    if (colon == std::string::npos || m.username->substr(0, colon) != config_.local.ufrag) {
        sendError(socketId, from, m, stun::kErrorUnauthorized, "Unauthorized", false);
        return;
    }
    // A request failing integrity is dropped: it can neither nominate nor keep alive.
    if (!stun::verifyIntegrity(bytes, m, config_.local.pwd)) return;
    // The phone's checks cross its LAN in the clear, and anyone there can send one again
    // from an address of its own: its integrity still holds. Such a copy is answered (as
    // any check is; the answer tells nothing) and does nothing else: no peer-reflexive
    // candidate, no triggered check that would ask the phone through a relay, no
    // nomination, no sign of life.
    if (isReplayedRequest(socketId, from, m.transactionId)) {
        sendSuccess(socketId, from, m);
        return;
    }
    if (!m.unknownAttributes.empty()) {
        sendError(socketId, from, m, stun::kErrorUnknownAttribute, "Unknown Attribute", true,
                  m.unknownAttributes);
        return;
    }
    // Role conflicts, RFC 8445 7.3.1.1.
    if (controlling_ && m.iceControlling) {
        if (tieBreaker_ >= *m.iceControlling) {
            sendError(socketId, from, m, stun::kErrorRoleConflict, "Role Conflict", true);
            return;
        }
        switchRole(false);
    } else if (!controlling_ && m.iceControlled) {
        if (tieBreaker_ >= *m.iceControlled) {
            switchRole(true);
        } else {
            sendError(socketId, from, m, stun::kErrorRoleConflict, "Role Conflict", true);
            return;
        }
    }

    sendSuccess(socketId, from, m);

    const Base* base = findBase(socketId);
    if (!base) return;

    // RFC 8445 7.3.1.3: a source address we do not know is a peer-reflexive candidate,
    // with the priority the request carries.
    auto known = std::find_if(remotes_.begin(), remotes_.end(),
                              [&](const Remote& r) { return r.address == from; });
    Remote remote;
    if (known == remotes_.end()) {
        remote = Remote{from, CandidateType::PeerReflexive,
                        m.priority.value_or(candidatePriority(CandidateType::PeerReflexive))};
        remotes_.push_back(remote);
    } else {
        remote = *known;
    }
    heardFromPhone_ = true;
    notePhoneHeard(now, socketId, from);
    Pair* p = findPair(socketId, from);
    if (!p) {
        p = addPair(*base, remote);
        PairKey key{p->socketId, p->remote};
        prunePairs();
        p = findPair(key.first, key.second);
        if (!p) return;
    }
    noteActivity(now, socketId, from);

    // RFC 8445 7.3.1.5: the controlling peer's USE-CANDIDATE nominates the pair once our
    // own check of it has succeeded. Aggressive peers send it only on their first checks,
    // so it is remembered until our triggered check succeeds.
    if (m.useCandidate && !controlling_) {
        if (p->state == PairState::Succeeded) {
            p->nominated = true;
            selectPair(now, *p);
        } else {
            p->nominateOnSuccess = true;
        }
    }
    // RFC 8445 7.3.1.4: triggered check, unless the pair already succeeded. Two go at
    // once rather than after the pacing interval, both replies to the phone's own request
    // on a path it has just used, so they probe nothing new:
    // - one that answers a nomination: the phone has chosen this pair and sends its DTLS
    //   there, and our check of it is the only step left before we take that data (our
    //   own first check often went before the phone had our answer, and was lost);
    // - the first one that answers a plain check on the pair: a phone using regular
    //   nomination nominates when our check reaches a pair its own check has confirmed,
    //   or else at its own next tick (200 ms for pion); its success response left just
    //   before our check, so it has confirmed the pair when ours arrives. Later plain
    //   checks on the pair (retransmissions, further ticks) wait for the interval.
    if (p->state == PairState::Succeeded) return;
    bool immediate = false;
    if (!controlling_) {
        immediate = m.useCandidate || !p->repliedAtOnce;
        p->repliedAtOnce = true;
    }
    triggerCheck(now, *p, immediate);
}

void IceAgent::triggerCheck(IceTime now, Pair& p, bool immediate) {
    if (p.state == PairState::InProgress) {
        // Cancel the running transaction's retransmissions; its response still counts.
        for (auto& [id, t] : transactions_) {
            if (t.socketId == p.socketId && t.to == p.remote && !t.keepalive && t.retransmit) {
                t.retransmit = false;
                t.deadline = t.nextSend + t.rto;
            }
        }
    }
    p.state = PairState::Waiting;
    PairKey key{p.socketId, p.remote};
    if (selected_) {
        // Past checking there is no 200 ms pacing left to wait for. A check answering a
        // request from an address the phone never signalled goes once: each request of
        // the phone's brings its own, and a source that is not the phone is not probed
        // seven times for each request it sends.
        startCheck(now, p, false, false, p.remoteSignalled);
        return;
    }
    if (immediate) {
        triggered_.erase(std::remove(triggered_.begin(), triggered_.end(), key), triggered_.end());
        startCheck(now, p, false, false);
        // It counts against the pacing: the next ordinary check keeps the interval after
        // it, and no more (the phone has been heard, so the first-check hold is over).
        lastPacedCheck_ = now;
        if (nextPace_) nextPace_ = now + kCheckInterval;
        return;
    }
    if (std::find(triggered_.begin(), triggered_.end(), key) == triggered_.end())
        triggered_.push_back(key);
    wakePacer();
}

void IceAgent::startCheck(IceTime now, Pair& p, bool keepalive, bool nominate, bool retransmit) {
    if (!remote_) return;
    stun::Message req;
    req.cls = stun::MessageClass::Request;
    config_.random(req.transactionId.data(), req.transactionId.size());
    req.username = remote_->ufrag + ":" + config_.local.ufrag;
    // RFC 8445 7.1.1: PRIORITY is what a peer-reflexive candidate of ours would get.
    req.priority = candidatePriority(CandidateType::PeerReflexive);
    if (controlling_) {
        req.iceControlling = tieBreaker_;
        req.useCandidate = nominate;
    } else {
        req.iceControlled = tieBreaker_;
    }
    Transaction t;
    t.id = req.transactionId;
    t.socketId = p.socketId;
    t.to = p.remote;
    t.bytes = stun::serialize(req, remote_->pwd);
    t.sends = 1;
    t.rto = keepalive ? kCheckRto : checkRto();
    t.nextSend = now + t.rto;
    t.keepalive = keepalive;
    t.nominating = nominate;
    t.controllingAtSend = controlling_;
    // Keep-alives go once per 2 s check; a lost one is simply followed by the next.
    t.retransmit = !keepalive && retransmit;
    t.deadline = now + kKeepaliveInterval;
    out_.push_back(IceTransmit{t.socketId, t.to, t.bytes});
    if (!keepalive) p.state = PairState::InProgress;
    if (nominate) p.useCandidateSent = true;
    transactions_[t.id] = std::move(t);
}

void IceAgent::handleResponse(IceTime now, int socketId, const net::SocketAddress& from,
                              std::span<const uint8_t> bytes, const stun::Message& m) {
    auto it = transactions_.find(m.transactionId);
    if (it == transactions_.end()) return;
    if (!remote_ || !stun::verifyIntegrity(bytes, m, remote_->pwd)) return;
    Transaction t = std::move(it->second);
    transactions_.erase(it);
    Pair* p = findPair(t.socketId, t.to);
    // RFC 8445 7.2.5.2.1: the response must come from where the request went, to the
    // socket it left from; otherwise the check fails.
    if (from != t.to || socketId != t.socketId) {
        if (p && !t.keepalive) {
            p->state = PairState::Failed;
            p->useCandidateSent = false;
        }
        return;
    }
    notePhoneHeard(now, socketId, from);
    if (onSelected(socketId, from)) {
        // An answer on the selected pair: both directions carry, no quick requests needed.
        nextQuickConsent_.reset();
        quickConsentSpent_ = false;
    }
    noteActivity(now, socketId, from);
    if (!p || t.keepalive) return;
    if (m.cls == stun::MessageClass::ErrorResponse) {
        if (m.errorCode && m.errorCode->code == stun::kErrorRoleConflict) {
            // RFC 8445 7.2.5.1: take the other role (unless already switched) and retry.
            if (t.controllingAtSend == controlling_) switchRole(!controlling_);
            p->useCandidateSent = false;
            triggerCheck(now, *p);
            return;
        }
        p->state = PairState::Failed;
        p->useCandidateSent = false;
        return;
    }
    onCheckSucceeded(now, *p, t);
}

void IceAgent::onCheckSucceeded(IceTime now, Pair& p, const Transaction& t) {
    p.state = PairState::Succeeded;
    if (!controlling_) {
        if (p.nominateOnSuccess) {
            p.nominated = true;
            selectPair(now, p);
        }
        return;
    }
    if (t.nominating) {
        p.nominated = true;
        selectPair(now, p);
        return;
    }
    // Regular nomination (RFC 8445 8.1.1): the first pair to succeed is nominated with a
    // second check carrying USE-CANDIDATE.
    if (!selected_) {
        bool nominationInFlight = std::any_of(pairs_.begin(), pairs_.end(),
                                              [](const Pair& q) { return q.useCandidateSent; });
        if (!nominationInFlight) startCheck(now, p, false, true);
    }
}

void IceAgent::selectPair(IceTime now, Pair& p) {
    PairKey key{p.socketId, p.remote};
    if (selected_ == key) return;
    if (selected_ && controlling_) {
        // Our own nominations: keep the higher-priority pair.
        Pair* cur = findPair(selected_->first, selected_->second);
        if (cur && cur->priority >= p.priority) return;
    }
    if (selected_ && !controlling_ && !mayFollowNomination(now, p)) {
        // Kept nominated: once the selected pair goes quiet, the phone's next packet on
        // this one moves us (noteActivity).
        deferredNomination_ = true;
        return;
    }
    bool first = !selected_;
    selected_ = key;
    lastReceived_ = now;
    IceAgentEvent e;
    e.kind = IceAgentEvent::Kind::SelectedPairChanged;
    e.pair = SelectedPair{p.socketId, p.remote};
    events_.push_back(e);
    if (first) {
        nextPace_.reset();
        triggered_.clear();
        nextKeepalive_ = now + kKeepaliveInterval;
    }
    setState(IceState::Connected);
}

bool IceAgent::mayFollowNomination(IceTime now, const Pair& p) const {
    // Controlled, a later nomination is followed when the phone really moved: the
    // controlling phone sends on the pair it nominated last (aggressive and renominating
    // peers nominate several: RFC 5245 8.1.1.2, RFC 8445 8.1.1), and a pair we kept by
    // priority instead would leave its DTLS and SCTP unheard. What it cannot be is someone
    // else's word: a check seen on the LAN can be sent again from any address there, and
    // its integrity still holds (RFC 8445 19.2). So the new pair must lead to an address
    // the phone signalled through the host, or to the phone's address on the selected
    // pair (another socket of ours); a pair known only from a check takes over only once
    // the selected pair has gone quiet, as a path that has died (consent lost, RFC 7675).
    if (p.remoteSignalled || p.remote == selected_->second) return true;
    return now - lastReceived_ > kSelectedQuietBeforeMove;
}

bool IceAgent::isReplayedRequest(int socketId, const net::SocketAddress& from,
                                 const stun::TransactionId& id) {
    for (const SeenRequest& r : seenRequests_) {
        // The same request again from the same place is the phone's own retransmission.
        if (r.id == id) return r.socketId != socketId || r.from != from;
    }
    if (seenRequests_.size() >= kRecentRequests) seenRequests_.pop_front();
    seenRequests_.push_back(SeenRequest{id, socketId, from});
    return false;
}

void IceAgent::noteActivity(IceTime now, int socketId, const net::SocketAddress& from) {
    if (!selected_) return;
    if (onSelected(socketId, from)) {
        lastReceived_ = now;
        unansweredSince_.reset();
        if (state_ == IceState::Disconnected) setState(IceState::Connected);
        return;
    }
    // The phone on a pair it nominated while the selected one has gone quiet: it moved.
    if (!deferredNomination_ || controlling_ || now - lastReceived_ <= kSelectedQuietBeforeMove)
        return;
    Pair* p = findPair(socketId, from);
    if (p && p->nominated && p->state == PairState::Succeeded) selectPair(now, *p);
}

void IceAgent::handleActivity(IceTime now, int socketId, const net::SocketAddress& from) {
    if (active()) noteActivity(now, socketId, from);
}

void IceAgent::handleDataSent(IceTime now) {
    if (active() && selected_ && !unansweredSince_) unansweredSince_ = now;
}

void IceAgent::notePhoneHeard(IceTime now, int socketId, const net::SocketAddress& from) {
    if (!onSelected(socketId, from)) return;
    // Only after a silence (lastReceived_ is the packet before this one), or while our
    // quick requests go unanswered (the phone's packets may reach us before ours reach
    // it): with packets flowing both ways nothing above has waited.
    if (now - lastReceived_ <= kQuickConsentAfter && !nextQuickConsent_) return;
    IceAgentEvent e;
    e.kind = IceAgentEvent::Kind::PhoneHeard;
    events_.push_back(e);
}

void IceAgent::runQuickConsent(IceTime now) {
    if (!selected_) return;
    if (!nextQuickConsent_) {
        if (!unansweredSince_ || quickConsentSpent_ || now - *unansweredSince_ < kQuickConsentAfter)
            return;
        nextQuickConsent_ = now;
        quickConsentEnd_ = now + kQuickConsentSpan;
    }
    if (now >= quickConsentEnd_) {
        nextQuickConsent_.reset();
        quickConsentSpent_ = true;
        return;
    }
    if (now < *nextQuickConsent_) return;
    *nextQuickConsent_ = now + kQuickConsentInterval;
    // Sent once each, as keep-alives are: the next one follows soon anyway.
    if (Pair* p = findPair(selected_->first, selected_->second)) startCheck(now, *p, true, false);
}

void IceAgent::switchRole(bool controlling) {
    controlling_ = controlling;
    recomputePriorities();
}

int IceAgent::checkRank(const Pair& p) {
    // Behind NATs on both sides, the phone's checks towards our server-reflexive
    // candidate open a mapping in the phone's NAT that lets in only packets from that
    // address and port (the common port-restricted filter): a check from our
    // server-reflexive socket, towards the phone's public address (its server-reflexive
    // candidate, or a peer-reflexive one). Our host sockets leave our NAT through other
    // mappings, which a NAT that filters by address alone lets in once the phone has
    // checked us, and our own NAT opens to the phone once one of ours has gone out. So
    // the phone's public addresses are checked first, from the server-reflexive sockets
    // and then the host sockets; then its host candidates (a phone without NAT signals
    // its public address as one), in the same order of sockets; each rank by priority
    // (RFC 8445 6.1.2.6). On a LAN the order matters little: the phone's own check
    // reaches a host socket and is answered with our check at once.
    const bool reflexiveRemote = p.remoteType == CandidateType::ServerReflexive ||
                                 p.remoteType == CandidateType::PeerReflexive;
    const bool reflexiveBase = p.localType == CandidateType::ServerReflexive;
    return (reflexiveRemote ? 0 : 2) + (reflexiveBase ? 0 : 1);
}

bool IceAgent::checksBefore(const Pair& a, const Pair& b) const {
    const int ra = checkRank(a), rb = checkRank(b);
    if (ra != rb) return ra < rb;
    return a.priority > b.priority;
}

std::chrono::milliseconds IceAgent::checkRto() const {
    // RFC 8445 14.3: RTO = MAX(500 ms, Ta * (waiting + in progress)); the pair whose
    // check is being started is still waiting, so it counts among them, and so do frozen
    // pairs, whose checks are still to come as well.
    size_t n = 0;
    for (const Pair& q : pairs_)
        if (q.state == PairState::Waiting || q.state == PairState::InProgress ||
            q.state == PairState::Frozen)
            ++n;
    return std::max(std::chrono::milliseconds(kCheckRto),
                    std::chrono::duration_cast<std::chrono::milliseconds>(kCheckInterval * n));
}

void IceAgent::paceChecks(IceTime now) {
    if (now - startedAt_ > kCheckingTimeout) {
        setState(IceState::Failed);
        return;
    }
    // The next tick comes one interval after this one, whether or not this one sends; a
    // pair that turns up before it may bring it forward (wakePacer).
    const bool holding = !controlling_ && !heardFromPhone_ && now < startedAt_ + kFirstCheckHold;
    if (holding && !sendPacedCheck(now, true)) {
        nextPace_ = startedAt_ + kFirstCheckHold;
        return;
    }
    nextPace_ = now + kCheckInterval;
    if (holding || sendPacedCheck(now, false)) lastPacedCheck_ = now;
}

void IceAgent::wakePacer() {
    // Checks keep at least the interval apart; an idle pacer has nothing to wait for, so
    // a pair that appears then (the phone's candidates and first checks typically arrive
    // just after an idle tick) is checked on the next turn instead of up to Ta later.
    if (!nextPace_ || selected_) return;
    const IceTime earliest = lastPacedCheck_ ? *lastPacedCheck_ + kCheckInterval : startedAt_;
    if (earliest < *nextPace_) nextPace_ = earliest;
}

bool IceAgent::sendPacedCheck(IceTime now, bool reflexiveBaseOnly) {
    // After a role switch to controlling, a pair that already succeeded is nominated.
    if (!reflexiveBaseOnly && controlling_ &&
        std::none_of(pairs_.begin(), pairs_.end(),
                     [](const Pair& q) { return q.useCandidateSent; })) {
        Pair* best = nullptr;
        for (Pair& q : pairs_)
            if (q.state == PairState::Succeeded && (!best || q.priority > best->priority))
                best = &q;
        if (best) {
            startCheck(now, *best, false, true);
            return true;
        }
    }
    while (!reflexiveBaseOnly && !triggered_.empty()) {
        PairKey key = triggered_.front();
        triggered_.pop_front();
        Pair* p = findPair(key.first, key.second);
        if (p && p->state == PairState::Waiting) {
            startCheck(now, *p, false, false);
            return true;
        }
    }
    Pair* best = nullptr;
    for (Pair& q : pairs_) {
        if ((q.state == PairState::Waiting || q.state == PairState::Frozen) &&
            (!reflexiveBaseOnly || q.localType == CandidateType::ServerReflexive) &&
            (!best || checksBefore(q, *best)))
            best = &q;
    }
    if (!best) return false;
    startCheck(now, *best, false, false);
    return true;
}

void IceAgent::runTransactions(IceTime now) {
    std::vector<stun::TransactionId> expired;
    for (auto& [id, t] : transactions_) {
        if (t.retransmit && now >= t.nextSend) {
            out_.push_back(IceTransmit{t.socketId, t.to, t.bytes});
            ++t.sends;
            t.rto = std::min(t.rto * 2, std::max(t.rto, std::chrono::milliseconds(kCheckRtoMax)));
            t.nextSend = now + t.rto;
            if (t.sends >= kCheckMaxSends) {
                t.retransmit = false;
                t.deadline = t.nextSend;
            }
        } else if (!t.retransmit && now >= t.deadline) {
            expired.push_back(id);
        }
    }
    for (const auto& id : expired) {
        auto it = transactions_.find(id);
        Transaction t = std::move(it->second);
        transactions_.erase(it);
        if (t.keepalive) continue;
        Pair* p = findPair(t.socketId, t.to);
        if (!p || p->state != PairState::InProgress) continue;
        bool othersInFlight =
            std::any_of(transactions_.begin(), transactions_.end(), [&](auto& kv) {
                return kv.second.socketId == t.socketId && kv.second.to == t.to &&
                       !kv.second.keepalive;
            });
        if (!othersInFlight) {
            p->state = PairState::Failed;
            p->useCandidateSent = false;
        }
    }
}

void IceAgent::handleTimeout(IceTime now) {
    if (!active()) return;
    runTransactions(now);
    if (nextPace_ && now >= *nextPace_) paceChecks(now);
    if (state_ == IceState::Failed) return;
    if (nextKeepalive_ && now >= *nextKeepalive_) {
        // The 2 s check: judge the silence on the selected pair, then send a Binding
        // request on it whatever other traffic flows (keep-alive and consent).
        auto silence = now - lastReceived_;
        if (state_ == IceState::Connected && silence > kDisconnectedTimeout) {
            setState(IceState::Disconnected);
        } else if (state_ == IceState::Disconnected && silence > kFailedTimeout) {
            setState(IceState::Failed);
            return;
        }
        *nextKeepalive_ += kKeepaliveInterval;
        if (*nextKeepalive_ <= now) *nextKeepalive_ = now + kKeepaliveInterval;
        if (selected_) {
            if (Pair* p = findPair(selected_->first, selected_->second))
                startCheck(now, *p, true, false);
        }
    }
    runQuickConsent(now);
}

std::optional<IceTransmit> IceAgent::pollTransmit() {
    if (out_.empty()) return std::nullopt;
    IceTransmit t = std::move(out_.front());
    out_.pop_front();
    return t;
}

std::optional<IceAgentEvent> IceAgent::pollEvent() {
    if (events_.empty()) return std::nullopt;
    IceAgentEvent e = events_.front();
    events_.pop_front();
    return e;
}

std::optional<IceTime> IceAgent::pollTimeout() const {
    if (!active()) return std::nullopt;
    std::optional<IceTime> t = nextPace_;
    auto consider = [&](IceTime x) {
        if (!t || x < *t) t = x;
    };
    if (nextKeepalive_) consider(*nextKeepalive_);
    if (nextQuickConsent_)
        consider(std::min(*nextQuickConsent_, quickConsentEnd_));
    else if (selected_ && unansweredSince_ && !quickConsentSpent_)
        consider(*unansweredSince_ + kQuickConsentAfter);
    for (const auto& [id, tx] : transactions_) consider(tx.retransmit ? tx.nextSend : tx.deadline);
    return t;
}

}  // namespace rtc
