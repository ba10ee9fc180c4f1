#include "rtc/data_channel.h"

#include <algorithm>

#include "platform/record_heap.h"

namespace rtc {

void FreshnessGate::observe(SendTime now, std::size_t buffered, uint32_t srttMs) {
    if (srttMs > 0) {
        srttMs_ = srttMs;
        if (baseRttMs_ == 0 || srttMs < baseRttMs_) baseRttMs_ = srttMs;
    }
    const std::size_t before = buffered_ + handedSinceLook_;
    const std::size_t left = before > buffered ? before - buffered : 0;
    const bool wasBusy = seen_ && before > 0;
    seen_ = true;
    buffered_ = buffered;
    handedSinceLook_ = 0;
    if (measuring_ && wasBusy) {
        spanBytes_ += left;
        const auto span = now - spanStart_;
        const auto wanted =
            std::max<std::chrono::milliseconds>(kMinSampleSpan, std::chrono::milliseconds(srttMs_));
        // A span ends when it is long enough, or when the buffer ran empty: then the path
        // had no more to carry, and a span that short says too little to keep.
        if (span >= wanted) {
            samples_.push_back(
                {now, std::chrono::duration<double, std::milli>(span).count(), spanBytes_});
            measuring_ = false;
        } else if (buffered == 0) {
            measuring_ = false;
        }
    } else {
        measuring_ = false;
    }
    if (!measuring_ && buffered > 0) {
        measuring_ = true;
        spanStart_ = now;
        spanBytes_ = 0;
    }
    while (!samples_.empty() && now - samples_.front().at > kRateWindow) samples_.pop_front();
    if (!samples_.empty()) {
        double ms = 0, bytes = 0;
        for (const auto& s : samples_) {
            ms += s.ms;
            bytes += static_cast<double>(s.bytes);
        }
        rate_ = bytes / ms;
    }
}

void FreshnessGate::handedOver(std::size_t bytes) {
    handedSinceLook_ += bytes;
}

FreshnessGate::Verdict FreshnessGate::judge(std::size_t size,
                                            std::chrono::milliseconds remaining) const {
    if (remaining.count() < 0) return Verdict::Late;
    const std::size_t ahead = buffered_ + handedSinceLook_;
    if (ahead == 0) return Verdict::Go;
    if (rate_ <= 0) return Verdict::Wait;
    // It arrives once what waits ahead of it and itself have gone through the path at its
    // rate, and then half a round trip later. The base round trip: the time spent in the
    // path's queue is already in the bytes ahead.
    const double eta = static_cast<double>(ahead + size) / rate_ + baseRttMs_ / 2.0;
    return eta <= static_cast<double>(remaining.count()) ? Verdict::Go : Verdict::Late;
}

ChannelLink::ChannelLink(std::size_t maxMessageSize, std::function<void()> wake,
                         std::size_t receiveBudget, SendClockFn now)
    : maxMessageSize_(maxMessageSize == 0 ? kDefaultMaxMessageSize : maxMessageSize),
      receiveBudget_(receiveBudget),
      now_(std::move(now)),
      wakeFn_(std::move(wake)) {}

void ChannelLink::wake() {
    // Called under wakeMu_ so that end() can promise the callback is never called after
    // it returns; the callback only signals the owner loop, so holding the lock is cheap.
    std::lock_guard lk(wakeMu_);
    if (wakeFn_) wakeFn_();
}

void ChannelLink::detach() {
    ended_ = true;
    std::function<void()> dropped;
    {
        std::lock_guard lk(wakeMu_);
        dropped.swap(wakeFn_);
    }
}

void ChannelLink::addUndelivered(std::size_t n) {
    const std::size_t now = undelivered_.fetch_add(n) + n;
    std::size_t peak = peak_.load();
    while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
    }
}

void ChannelLink::releaseUndelivered(std::size_t n) {
    const std::size_t before = undelivered_.fetch_sub(n);
    // Crossing back under the budget: the owner loop stopped reading and must resume.
    if (before >= receiveBudget_ && before - n < receiveBudget_) wake();
}

SctpDataChannel::SctpDataChannel(uint16_t stream, DcepOpen open, std::shared_ptr<ChannelLink> link,
                                 std::shared_ptr<SerialQueue> queue)
    : stream_(stream), open_(std::move(open)), link_(std::move(link)), queue_(std::move(queue)) {}

SctpDataChannel::~SctpDataChannel() {
    queue_->stop();
}

std::string SctpDataChannel::label() const {
    return open_.label;
}

void SctpDataChannel::onOpen(std::function<void()> handler) {
    if (!handler) return;
    std::lock_guard lk(channelMu_);
    if (state_ == State::Open) {
        queue_->post(std::move(handler));  // already open: still called, but not inline
    } else {
        // Kept until the channel opens, or for good if it never does: in the record heap.
        platform::RecordScope keep;
        openHandler_ = handler;
    }
}

void SctpDataChannel::onMessage(std::function<void(std::string_view, bool)> handler) {
    std::shared_ptr<std::function<void(std::string_view, bool)>> h;
    if (handler) {
        // Kept as long as the channel, which may be as long as its phone's record.
        platform::RecordScope keep;
        h = std::make_shared<std::function<void(std::string_view, bool)>>(handler);
    }
    std::lock_guard lk(channelMu_);
    messageHandler_ = std::move(h);
}

namespace {

// RFC 8831 6.6: SCTP cannot carry an empty message; it goes as one zero byte marked empty.
const std::shared_ptr<const std::string>& emptyPayload() {
    static const auto zero = std::make_shared<const std::string>(1, '\0');
    return zero;
}

}  // namespace

Status SctpDataChannel::sendText(std::string_view text) {
    return send(std::make_shared<const std::string>(text), false);
}

Status SctpDataChannel::sendBinary(std::string_view bytes) {
    return send(std::make_shared<const std::string>(bytes), true);
}

Status SctpDataChannel::sendSharedText(std::shared_ptr<const std::string> text) {
    return send(std::move(text), false);
}

Status SctpDataChannel::send(std::shared_ptr<const std::string> bytes, bool binary) {
    const std::size_t size = bytes ? bytes->size() : 0;
    if (size > link_->maxMessageSize()) {
        return Error{"message of " + std::to_string(size) +
                     " bytes exceeds the peer's maximum of " +
                     std::to_string(link_->maxMessageSize())};
    }
    Outgoing msg;
    if (size == 0) {
        msg.payload = emptyPayload();
        msg.ppid = binary ? Ppid::BinaryEmpty : Ppid::StringEmpty;
    } else {
        msg.payload = std::move(bytes);
        msg.ppid = binary ? Ppid::Binary : Ppid::String;
    }
    // Charged in full to every channel that queues it, shared or not: the bound is on
    // what one phone may hold back.
    msg.counted = msg.payload->size();
    msg.queuedAt = link_->now();
    {
        std::lock_guard lk(channelMu_);
        if (state_ == State::Connecting)
            return Error{"data channel \"" + open_.label + "\" is not open yet"};
        if (state_ == State::Closed || link_->ended())
            return Error{"data channel \"" + open_.label + "\" is closed"};
        if (queuedBytes_ + msg.counted > kMaxQueuedSendBytes) {
            return Error{"send queue of data channel \"" + open_.label + "\" is full (" +
                         std::to_string(queuedBytes_) + " bytes waiting)"};
        }
        queuedBytes_ += msg.counted;
        outgoing_.push_back(std::move(msg));
    }
    link_->wake();
    return Status::ok();
}

void SctpDataChannel::queueControl(std::string payload) {
    {
        std::lock_guard lk(channelMu_);
        // Not charged to the bound: the ACK must go whatever the bridge queued.
        outgoing_.push_front(
            Outgoing{std::make_shared<const std::string>(std::move(payload)), Ppid::Dcep, 0});
    }
    link_->wake();
}

void SctpDataChannel::postMessage(std::string message, bool binary) {
    // The handler is looked up when the message is delivered, so one registered inside
    // the announcement (before anything is posted) sees every message. The task keeps the
    // channel: a message that has arrived reaches its handler even when the association
    // was closed meanwhile and no one else holds the channel any more (the bridge lets go
    // of a phone's channels when it closes the connection for a new offer).
    auto self = shared_from_this();
    auto msg = std::make_shared<std::string>(std::move(message));
    const std::size_t size = msg->size();
    const bool posted = queue_->post([self, msg, binary, size] {
        std::shared_ptr<std::function<void(std::string_view, bool)>> h;
        {
            std::lock_guard lk(self->channelMu_);
            h = self->messageHandler_;
        }
        if (h) (*h)(*msg, binary);
        self->link_->releaseUndelivered(size);
    });
    if (!posted) link_->releaseUndelivered(size);
}

void SctpDataChannel::deliver(std::string message, bool binary) {
    link_->addUndelivered(message.size());
    std::lock_guard lk(channelMu_);
    if (!announced_) {
        held_.emplace_back(std::move(message), binary);
        return;
    }
    postMessage(std::move(message), binary);
}

void SctpDataChannel::markAnnounced() {
    std::lock_guard lk(channelMu_);
    if (announced_) return;
    announced_ = true;
    if (state_ == State::Connecting && !link_->ended()) {
        state_ = State::Open;
        if (openHandler_) queue_->post(std::move(openHandler_));
        openHandler_ = nullptr;
    }
    for (auto& [m, binary] : held_) postMessage(std::move(m), binary);
    std::vector<std::pair<std::string, bool>>().swap(held_);
}

void SctpDataChannel::markClosed() {
    std::lock_guard lk(channelMu_);
    state_ = State::Closed;
    openHandler_ = nullptr;
    // Nothing queued can leave any more; free it rather than hold it until the channel goes.
    // The channel may stay in its phone's record: its empty queue is made anew in the
    // record heap (a deque keeps a block even when empty), the old one goes with what it
    // held, and so do the reassembly's bytes.
    {
        platform::RecordScope keep;
        std::deque<Outgoing>().swap(outgoing_);
    }
    queuedBytes_ = 0;
    std::string().swap(partial_.bytes);
}

bool SctpDataChannel::isOpen() const {
    std::lock_guard lk(channelMu_);
    return state_ == State::Open && !link_->ended();
}

std::optional<std::chrono::milliseconds> SctpDataChannel::lifetime() const {
    if (open_.reliability() != Reliability::MaxLifetimeMs) return std::nullopt;
    return std::chrono::milliseconds(open_.reliabilityParameter);
}

std::chrono::milliseconds SctpDataChannel::remainingLifetime(const Outgoing& msg,
                                                             SendTime now) const {
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - msg.queuedAt);
    return std::chrono::milliseconds(open_.reliabilityParameter) - age;
}

std::optional<SctpDataChannel::Outgoing> SctpDataChannel::takeOutgoing() {
    const auto life = lifetime();
    const SendTime now = life ? link_->now() : SendTime{};
    std::lock_guard lk(channelMu_);
    while (!outgoing_.empty()) {
        Outgoing msg = std::move(outgoing_.front());
        outgoing_.pop_front();
        queuedBytes_ -= msg.counted;
        // A message past its lifetime is of no use to the phone: dropped here, never
        // begun. The DCEP ACK has no lifetime.
        if (life && msg.ppid != Ppid::Dcep && remainingLifetime(msg, now).count() < 0) {
            ++lateDrops_;
            continue;
        }
        return msg;
    }
    return std::nullopt;
}

void SctpDataChannel::dropLate(Outgoing msg) {
    (void)msg;  // taken off the queue already: its bytes go with it
    ++lateDrops_;
}

void SctpDataChannel::putBack(Outgoing msg) {
    std::lock_guard lk(channelMu_);
    if (state_ == State::Closed) return;
    queuedBytes_ += msg.counted;
    outgoing_.push_front(std::move(msg));
}

bool SctpDataChannel::hasOutgoing() const {
    std::lock_guard lk(channelMu_);
    return !outgoing_.empty();
}

std::size_t SctpDataChannel::queuedSendBytes() const {
    std::lock_guard lk(channelMu_);
    return queuedBytes_;
}

}  // namespace rtc
