#include "rtc/ice_transport.h"

#include <algorithm>
#include <cstdio>

#include "platform/thread_name.h"

namespace rtc {
namespace {

// Datagrams read from one socket per loop turn, so a flooding peer cannot starve the
// other sockets or the timers.
constexpr int kMaxReadsPerSocket = 64;
// DTLS records that arrive before a pair is selected are held (a phone may start its
// handshake as soon as its own check succeeds); a few are enough for a flight.
constexpr size_t kMaxEarlyDatagrams = 16;
// The largest UDP payload.
constexpr size_t kReceiveBuffer = 65536;
// While the owner thread sends (a frame is about 170 datagrams, several frames may go out
// in one task), it sends its queue and takes what waits on the selected pair's socket
// after every this many datagrams: about 38 KB out, against which a phone sends a few
// dozen SACKs of under 100 bytes, far below a socket's buffer. It matches SCTP's burst
// (kSctpMaxBurst + 1 packets): the packets one SACK releases leave as one batch (one
// segmented message where the platform has UDP GSO), not cut in two with a read between
// that mostly finds nothing.
constexpr int kSendsBetweenReads = 32;
// Bound on datagrams held that way until the loop's next reading step; beyond it they
// wait in the socket's own buffer. Replies are small (a SACK is under 100 bytes), and the
// sends of one task are bounded too (see the SCTP pump): this is far more than a turn's.
constexpr size_t kMaxHeldDatagrams = 4096;
constexpr size_t kMaxHeldBytes = 1 << 20;
// Held datagrams dispatched per loop turn, like the per-socket bound above.
constexpr int kMaxHeldPerTurn = 256;
// Datagrams taken from a socket per system call where the platform batches (a phone's
// replies come a few at a time; a flood takes several calls, up to the per-turn bound).
constexpr size_t kRecvBatch = 16;
// Bound on datagrams queued to send. The SCTP pump hands out a bounded number per turn and
// the queue drains every turn unless the socket's send buffer is full; if it stays full
// this long, newer datagrams are refused (lost, as a full buffer loses them) rather
// than memory growing: SCTP retransmits.
constexpr size_t kMaxQueuedDatagrams = 4096;
constexpr size_t kMaxQueuedBytes = 4 << 20;
// After the system reported a shortage of buffers (ENOBUFS), the queue waits this long
// before it tries again: the condition gives no wake-up of its own to wait for.
constexpr auto kNoBuffersRetry = std::chrono::milliseconds(1);

}  // namespace

Result<std::unique_ptr<IceTransport>> IceTransport::create(IceTransportConfig config,
                                                           IceTransportCallbacks callbacks) {
    std::unique_ptr<IceTransport> t(new IceTransport(std::move(config), std::move(callbacks)));
    if (!t->inbox_->waker->isOpen())
        return Error{"ICE transport: cannot create its wake-up channel"};
    IceTransport* self = t.get();
    std::thread([self, owner = t->owner_] {
        platform::setThreadName(kOwnerThreadName);
        self->run(owner->stop.get_token());
        // The last step: from here on `self` may be destroyed at any moment.
        std::lock_guard lock(owner->mu);
        owner->ended = true;
        owner->cv.notify_all();
    }).detach();
    t->threadStarted_ = true;
    return t;
}

IceTransport::IceTransport(IceTransportConfig config, IceTransportCallbacks callbacks)
    : config_(std::move(config)), cb_(std::move(callbacks)), inbox_(std::make_shared<Inbox>()) {
    if (!config_.random) config_.random = defaultRandomSource();
    clock_ = config_.now ? config_.now : [] { return IceClock::now(); };
    local_ = config_.localCredentials ? *config_.localCredentials
                                      : generateIceCredentials(config_.random);
    agent_ = std::make_unique<IceAgent>(IceAgentConfig{local_, false, config_.random});
    // The gatherer's helper threads may finish after we are gone: they reach the waker
    // only through a weak reference.
    std::weak_ptr<Inbox> weak = inbox_;
    auto wake = [weak] {
        if (auto in = weak.lock()) {
            std::lock_guard lock(in->mu);
            if (!in->closed) in->waker->wake();
        }
    };
    gatherer_ = std::make_unique<Gatherer>(
        config_.stunUrls, wake, config_.gathererEnv ? *config_.gathererEnv : GathererEnv::real());
}

IceTransport::~IceTransport() {
    close();
    if (!threadStarted_) return;
    if (isOwnerThread()) {
        // Destroyed from one of its own callbacks: a contract violation. Waiting would
        // deadlock; leaving the thread running on freed memory would be worse.
        std::fprintf(stderr, "rtc: ICE transport destroyed on its own thread\n");
        std::abort();
    }
    waitOwnerEnded();
}

bool IceTransport::ownerEnded() const {
    std::lock_guard lock(owner_->mu);
    return owner_->ended;
}

void IceTransport::waitOwnerEnded() {
    std::unique_lock lock(owner_->mu);
    owner_->cv.wait(lock, [&] { return owner_->ended; });
}

bool IceTransport::post(std::function<void()> fn) {
    std::lock_guard lock(inbox_->mu);
    if (inbox_->closed) return false;
    inbox_->tasks.push_back(std::move(fn));
    // The owner thread posting to itself (the SCTP pump rescheduling itself, a handler
    // starting DTLS) needs no wake: the loop looks for tasks before it waits. That saves
    // a write and a read of the waker for each such post.
    if (!isOwnerThread()) inbox_->waker->wake();
    return true;
}

void IceTransport::setRemoteParameters(IceCredentials remote, bool remoteIsLite) {
    {
        std::lock_guard lock(mu_);
        remoteUfrags_ = {remote.ufrag};
        remoteSet_ = true;
    }
    post([this, remote, remoteIsLite] {
        agent_->setRemoteIsLite(remoteIsLite);
        agent_->setRemoteCredentials(remote);
    });
}

void IceTransport::start() {
    if (started_.exchange(true)) return;
    post([this] { agent_->start(now()); });
}

void IceTransport::startGathering() {
    if (gatheringStarted_.exchange(true)) return;
    post([this] { gatherer_->start(now()); });
}

Status IceTransport::addRemoteCandidate(const std::string& text) {
    std::vector<std::string> ufrags;
    {
        std::lock_guard lock(mu_);
        if (!remoteSet_) return Error{"remote description not set"};
        ufrags = remoteUfrags_;
    }
    if (closed_) return Error{"ICE transport closed"};
    RemoteCandidateResult r = parseRemoteCandidate(text, ufrags);
    switch (r.outcome) {
        case RemoteCandidateOutcome::Refused:
            return Error{r.error};
        case RemoteCandidateOutcome::EndOfCandidates:
        case RemoteCandidateOutcome::Discarded:
            return Status::ok();
        case RemoteCandidateOutcome::Accepted:
            post([this, c = r.candidate] { agent_->addRemoteCandidate(c); });
            return Status::ok();
        case RemoteCandidateOutcome::NeedsMdns: {
            std::weak_ptr<Inbox> weak = inbox_;
            RemoteCandidate c = r.candidate;
            // Runs on the resolver's thread: only queue the result for the owner thread.
            auto done = [this, weak, c](std::optional<net::IpAddress> ip) {
                auto in = weak.lock();
                if (!in || !ip) return;
                std::lock_guard lock(in->mu);
                if (in->closed) return;  // tasks never run after close: `this` is not used
                RemoteCandidate resolved = c;
                resolved.ip = *ip;
                in->tasks.push_back([this, resolved] { agent_->addRemoteCandidate(resolved); });
                in->waker->wake();
            };
            if (config_.resolveMdns) {
                config_.resolveMdns(c.address, done);
                return Status::ok();
            }
            std::lock_guard lock(mu_);
            if (!mdnsTried_) {
                mdnsTried_ = true;
                mdns_ = mdns::Resolver::acquire();
            }
            // Without multicast DNS the name cannot be resolved: discarded.
            if (mdns_) mdnsIds_.push_back(mdns_->resolve(c.address, done));
            return Status::ok();
        }
    }
    return Status::ok();
}

void IceTransport::setTimerHook(TimerHook hook) {
    timer_ = std::move(hook);
}

std::span<uint8_t> IceTransport::RecvSlab::buffer() const {
    return {bytes.get(), info.size() * kReceiveBuffer};
}

void IceTransport::RecvSlab::allocate() {
    if (bytes) return;
    // new[] without value-initialisation: the pages stay untouched until written.
    bytes.reset(new uint8_t[kRecvBatch * kReceiveBuffer]);
    info.resize(kRecvBatch);
}

Status IceTransport::send(std::span<const uint8_t> bytes) {
    if (retired()) return Error{"ICE has failed"};
    if (!selected_) return Error{"no selected ICE candidate pair"};
    if (selected_->socketId >= gatherer_->baseCount()) return Error{"ICE base gone"};
    const int base = selected_->socketId;
    bool queued = enqueue(base, selected_->remote, bytes);
    if (queued) agent_->handleDataSent(now());
    if (++sendsSinceRead_ >= kSendsBetweenReads) {
        sendsSinceRead_ = 0;
        flushOutbox();
        holdInbound(base);
    }
    if (!queued) return Error{"send queue full"};
    return Status::ok();
}

bool IceTransport::enqueue(int base, const net::SocketAddress& to, std::span<const uint8_t> bytes) {
    if (outbox_.size() >= kMaxQueuedDatagrams || outBytes_.size() + bytes.size() > kMaxQueuedBytes)
        return false;
    outbox_.push_back(Queued{base, to, outBytes_.size(), bytes.size()});
    outBytes_.insert(outBytes_.end(), bytes.begin(), bytes.end());
    return true;
}

void IceTransport::flushOutbox() {
    if (outbox_.empty() || sendBlocked()) return;
    size_t done = 0;
    while (done < outbox_.size()) {
        // One batch per run of datagrams from the same socket; their destinations may
        // differ (checks on several pairs), which one batch call carries.
        const int base = outbox_[done].base;
        size_t end = done;
        batch_.clear();
        for (; end < outbox_.size() && outbox_[end].base == base; ++end) {
            const Queued& q = outbox_[end];
            batch_.push_back(net::OutgoingDatagram{
                std::span<const uint8_t>(outBytes_.data() + q.offset, q.size), q.to});
        }
        if (base < 0 || base >= gatherer_->baseCount()) {
            done = end;  // the socket is gone: nowhere to send them
            continue;
        }
        net::BatchSendResult r = gatherer_->base(base).socket.sendBatch(batch_);
        sendBatchCalls_.fetch_add(1, std::memory_order_relaxed);
        done += r.done;
        if (r.stop == net::BatchSendResult::Stop::WouldBlock) {
            blockedBase_ = base;
            break;
        }
        if (r.stop == net::BatchSendResult::Stop::NoBuffers) {
            retrySendAt_ = now() + kNoBuffersRetry;
            break;
        }
    }
    if (done == outbox_.size()) {
        outbox_.clear();
        outBytes_.clear();
        return;
    }
    const size_t cut = outbox_[done].offset;
    outbox_.erase(outbox_.begin(), outbox_.begin() + ptrdiff_t(done));
    outBytes_.erase(outBytes_.begin(), outBytes_.begin() + ptrdiff_t(cut));
    for (Queued& q : outbox_) q.offset -= cut;
}

void IceTransport::holdInbound(int base) {
    // Only taken here, never dispatched: dispatching would run the upper layers (DTLS,
    // SCTP) inside their own send.
    holdSlab_.allocate();
    net::UdpSocket& sock = gatherer_->base(base).socket;
    while (held_.size() < kMaxHeldDatagrams && heldBytes_.size() < kMaxHeldBytes) {
        const size_t room = std::min(kRecvBatch, kMaxHeldDatagrams - held_.size());
        auto r = sock.recvBatch(holdSlab_.buffer(), kReceiveBuffer,
                                std::span(holdSlab_.info).first(room));
        if (!r || r.value() == 0) return;
        for (size_t k = 0; k < r.value(); ++k) {
            const net::ReceivedDatagram& d = holdSlab_.info[k];
            const uint8_t* p = holdSlab_.bytes.get() + k * kReceiveBuffer;
            held_.push_back(Held{base, d.from, heldBytes_.size(), d.size});
            heldBytes_.insert(heldBytes_.end(), p, p + d.size);
        }
        if (r.value() < room) return;  // the socket is empty
    }
}

void IceTransport::dispatchHeld(IceTime t, int budget) {
    // Dispatching may send and so hold more: those join the end of the queue, and the
    // queue is read by index, never by reference into it.
    for (; budget > 0 && hasHeld(); --budget) {
        Held h = held_[heldNext_++];
        heldOne_.assign(heldBytes_.begin() + ptrdiff_t(h.offset),
                        heldBytes_.begin() + ptrdiff_t(h.offset + h.size));
        dispatch(t, h.base, h.from, heldOne_);
    }
    // Drop what was dispatched, so the bounds in holdInbound() count only what waits.
    if (heldNext_ == 0) return;
    if (!hasHeld()) {
        held_.clear();
        heldBytes_.clear();
    } else {
        const size_t cut = held_[heldNext_].offset;
        held_.erase(held_.begin(), held_.begin() + ptrdiff_t(heldNext_));
        heldBytes_.erase(heldBytes_.begin(), heldBytes_.begin() + ptrdiff_t(cut));
        for (Held& h : held_) h.offset -= cut;
    }
    heldNext_ = 0;
}

void IceTransport::close() {
    if (closed_.exchange(true)) return;
    {
        std::lock_guard lock(inbox_->mu);
        // The last task: stop gathering (lookups are abandoned, not awaited) and the agent,
        // and deliver "closed" from the owner thread.
        inbox_->tasks.push_back([this] { finish(); });
        inbox_->closed = true;
        // The stop is requested only once the task is queued, and under the queue's lock:
        // a loop that sees the stop then always finds the task on its way out. Requested
        // before queuing, the loop could leave and take the queue for the last time in
        // between, and the task ("closed" with it) would never run. Then wake: woken
        // before the stop, the loop could run the task, miss the stop and wait forever.
        owner_->stop.request_stop();
        if (inbox_->waker) inbox_->waker->wake();
    }
    if (isOwnerThread()) {
        // From a callback on the owner thread, the loop ends once the callback returns.
        releaseMdns();
        return;
    }
    if (threadStarted_) waitOwnerEnded();
    // A transport that retired before this close has no thread left to say "closed" on;
    // with the thread gone, everything it owned is this thread's to finish.
    if (!finished_) finish();
    {
        std::lock_guard lock(inbox_->mu);
        inbox_->tasks.clear();
        // Nothing wakes a closed inbox: its channel's descriptors go now, also for a
        // transport that stays around (one whose offer was refused stays in its record).
        inbox_->waker.reset();
    }
    releaseMdns();
}

void IceTransport::releaseMdns() {
    std::shared_ptr<mdns::Resolver> resolver;
    std::vector<uint64_t> ids;
    {
        std::lock_guard lock(mu_);
        resolver = std::move(mdns_);
        ids.swap(mdnsIds_);
    }
    // After cancel() a resolution's callback neither runs nor will run.
    if (resolver)
        for (uint64_t id : ids) resolver->cancel(id);
}

void IceTransport::finish() {
    finished_ = true;
    timer_.reset();
    if (retired()) {
        // ICE had started (it failed), so "closed" follows.
        if (cb_.onStateChange) cb_.onStateChange(IceState::Closed);
        return;
    }
    gatherer_->stop();
    agent_->close();
    flush(now());
}

void IceTransport::retire() {
    // ICE has failed for good: nothing will ever be sent or received here again. What the
    // connection holds on the machine goes now rather than when the phone next offers,
    // which for a phone that never comes back is never.
    if (cb_.onRetire) cb_.onRetire();
    {
        std::lock_guard lock(inbox_->mu);
        inbox_->closed = true;
    }
    // What was posted before still runs, as post() promised (a close() waiting for its
    // teardown task among them), and the goodbyes leave, best effort.
    runTasks();
    flushOutbox();
    timer_.reset();
    {
        std::lock_guard lock(inbox_->mu);
        inbox_->tasks.clear();
        inbox_->waker.reset();
    }
    // The bases (their sockets with them), the gathering state and the agent's pairs and
    // transactions go too: a failed agent never acts again, and "closed" needs no agent.
    gatherer_.reset();
    agent_.reset();
    recvSlab_ = RecvSlab{};
    holdSlab_ = RecvSlab{};
    std::vector<Held>().swap(held_);
    heldNext_ = 0;
    std::vector<uint8_t>().swap(heldBytes_);
    std::vector<uint8_t>().swap(heldOne_);
    std::vector<Queued>().swap(outbox_);
    std::vector<uint8_t>().swap(outBytes_);
    std::vector<net::OutgoingDatagram>().swap(batch_);
    std::vector<Pending>().swap(early_);
    releaseMdns();
}

void IceTransport::runTasks() {
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard lock(inbox_->mu);
        tasks.swap(inbox_->tasks);
    }
    for (auto& t : tasks) t();
    // What the tasks sent leaves before the loop reads.
    flushOutbox();
}

void IceTransport::sendOn(int base, const net::SocketAddress& to, std::span<const uint8_t> bytes) {
    if (retired() || base < 0 || base >= gatherer_->baseCount()) return;
    // Through the same queue as the upper layer's datagrams, so a socket's datagrams
    // leave in the order they were made. One refused (no route, queue full) is a lost
    // datagram; ICE retransmits.
    (void)enqueue(base, to, bytes);
}

void IceTransport::run(std::stop_token st) {
    ownerId_ = std::this_thread::get_id();
    recvSlab_.allocate();
    std::vector<net::PollItem> items;
    bool reportedWaitError = false;
    while (!st.stop_requested()) {
        IceTime t = now();
        std::optional<IceTime> deadline = agent_->pollTimeout();
        auto consider = [&](std::optional<IceTime> x) {
            if (x && (!deadline || *x < *deadline)) deadline = x;
        };
        consider(gatherer_->pollTimeout());
        if (timer_ && timer_->pollTimeout) consider(timer_->pollTimeout());
        // Datagrams queued by the timers and dispatches of the last turn leave now.
        flushOutbox();
        consider(retrySendAt_);
        bool tasksWaiting;
        {
            std::lock_guard lock(inbox_->mu);
            tasksWaiting = !inbox_->tasks.empty();
        }
        std::chrono::milliseconds timeout(-1);
        if (hasHeld() || tasksWaiting) {
            timeout = std::chrono::milliseconds(0);
        } else if (deadline) {
            auto d = *deadline - t;
            timeout = d <= IceClock::duration::zero()
                          ? std::chrono::milliseconds(0)
                          : std::chrono::ceil<std::chrono::milliseconds>(d);
        }

        items.clear();
        for (int i = 0; i < gatherer_->baseCount(); ++i) {
            net::PollItem item{&gatherer_->base(i).socket};
            item.wantWritable = blockedBase_ == i;
            items.push_back(item);
        }
        auto waited = net::waitReadable(items, &*inbox_->waker, timeout);
        if (!waited && !reportedWaitError) {
            std::fprintf(stderr, "rtc: ICE transport wait failed: %s\n", waited.message().c_str());
            reportedWaitError = true;
        }
        // A socket with room again, or the buffer shortage waited out: the queue may go on.
        if (blockedBase_ &&
            (*blockedBase_ >= int(items.size()) || items[size_t(*blockedBase_)].writable))
            blockedBase_.reset();
        if (retrySendAt_ && now() >= *retrySendAt_) retrySendAt_.reset();

        runTasks();
        if (st.stop_requested()) break;

        t = now();
        // What send() took off a socket came before what still waits there.
        dispatchHeld(t, kMaxHeldPerTurn);
        for (size_t i = 0; i < items.size(); ++i) {
            if (!items[i].readable) continue;
            int base = int(i);
            for (size_t n = 0; n < size_t(kMaxReadsPerSocket);) {
                // A dispatch that sent may have held newer datagrams: read no further
                // until the next turn has dispatched them, to keep the arrival order
                // (the rest of a batch already read is older than they are).
                if (hasHeld()) break;
                auto r = gatherer_->base(base).socket.recvBatch(recvSlab_.buffer(), kReceiveBuffer,
                                                                recvSlab_.info);
                if (!r || r.value() == 0) break;
                for (size_t k = 0; k < r.value(); ++k) {
                    const net::ReceivedDatagram& d = recvSlab_.info[k];
                    dispatch(t, base, d.from,
                             std::span<const uint8_t>(recvSlab_.bytes.get() + k * kReceiveBuffer,
                                                      d.size));
                }
                n += r.value();
                if (r.value() < recvSlab_.info.size()) break;  // the socket is empty
            }
        }
        // Replies to what was read leave together.
        flushOutbox();
        t = now();
        gatherer_->handleTimeout(t);
        agent_->handleTimeout(t);
        if (timer_ && timer_->pollTimeout && timer_->handleTimeout) {
            auto due = timer_->pollTimeout();
            if (due && *due <= t) timer_->handleTimeout(t);
        }
        flush(t);
        if (agent_->state() == IceState::Failed) {
            retire();
            break;
        }
    }
    if (!retired()) {
        // close() may have queued its last task after the final turn took the queue.
        runTasks();
        // The goodbyes the closing queued (best effort: a full buffer is not waited for).
        flushOutbox();
    }
    // A later thread may get this thread's id.
    ownerId_ = std::thread::id{};
}

void IceTransport::dispatch(IceTime t, int base, const net::SocketAddress& from,
                            std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    uint8_t first = bytes[0];
    if (stun::isStun(first)) {
        if (gatherer_->handleDatagram(t, base, from, bytes)) return;
        agent_->handleStun(t, base, from, bytes);
        flush(t);
        return;
    }
    // Any packet from the phone proves the pair alive; only DTLS (RFC 7983: 20..63)
    // travels up.
    agent_->handleActivity(t, base, from);
    flush(t);
    if (first < 20 || first > 63) return;
    if (selected_) {
        // The selected pair, or any pair that passed our check: a phone answers on the
        // pair it nominated, which may not have become ours yet.
        bool onSelected = selected_->socketId == base && selected_->remote == from;
        if ((onSelected || agent_->isValidPair(base, from)) && cb_.onData) cb_.onData(bytes);
    } else if (early_.size() < kMaxEarlyDatagrams) {
        early_.push_back(Pending{base, from, std::vector<uint8_t>(bytes.begin(), bytes.end())});
    }
}

void IceTransport::deliverPending() {
    if (!selected_) return;
    std::vector<Pending> early;
    early.swap(early_);
    for (const auto& p : early)
        if (((p.base == selected_->socketId && p.from == selected_->remote) ||
             agent_->isValidPair(p.base, p.from)) &&
            cb_.onData)
            cb_.onData(p.bytes);
}

void IceTransport::flush(IceTime t) {
    if (retired()) return;
    while (auto tx = gatherer_->pollTransmit()) sendOn(tx->base, tx->to, tx->bytes);
    while (auto ev = gatherer_->pollEvent()) {
        if (!ev->candidate) {
            gatheringDone_ = true;
            if (cb_.onLocalCandidate) cb_.onLocalCandidate(std::nullopt);
            continue;
        }
        const GatheredCandidate& c = *ev->candidate;
        if (size_t(c.base) >= baseAdded_.size()) baseAdded_.resize(size_t(c.base) + 1, false);
        if (!baseAdded_[size_t(c.base)]) {
            // Host sockets and server-reflexive candidates' sockets alike are bases
            // that checks are sent from.
            agent_->addLocalBase(c.base, gatherer_->base(c.base).local, c.type);
            baseAdded_[size_t(c.base)] = true;
        }
        if (c.signal && cb_.onLocalCandidate)
            cb_.onLocalCandidate(formatLocalCandidate(c.type, c.address, c.related, local_.ufrag));
    }
    while (auto tx = agent_->pollTransmit()) sendOn(tx->socketId, tx->to, tx->bytes);
    while (auto ev = agent_->pollEvent()) {
        if (ev->kind == IceAgentEvent::Kind::SelectedPairChanged) {
            selected_ = ev->pair;
            deliverPending();
        } else if (ev->kind == IceAgentEvent::Kind::PhoneHeard) {
            if (cb_.onPhoneHeard) cb_.onPhoneHeard(t);
        } else if (cb_.onStateChange) {
            cb_.onStateChange(ev->state);
        }
    }
}

}  // namespace rtc
