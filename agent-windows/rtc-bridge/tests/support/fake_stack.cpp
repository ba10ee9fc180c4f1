/*
 * Plays the connection stack in memory: the bridge works on the fakes through the rtc interfaces,
 * while the test fires their events and reads back what was done to them. FakeStack::create()
 * builds and keeps the connections, and announce() on a connection builds a channel and passes it
 * to the bridge. Each object guards its state with its own fakeMu_, but handlers and hooks are
 * called with it free, so they may call into the same object. Events run on the caller's thread.
 */
#include "fake_stack.h"

#include <utility>

namespace bridge::testing {

// ---- FakeDataChannel ----

void FakeDataChannel::onOpen(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(fakeMu_);
    onOpen_ = std::move(handler);
}

void FakeDataChannel::onMessage(std::function<void(std::string_view, bool)> handler) {
    std::lock_guard<std::mutex> lock(fakeMu_);
    onMessage_ = std::move(handler);
}

// Common end of the three send calls. With an error set it returns that and records nothing;
// otherwise it copies the bytes, notes text or binary, and runs the hook after the send is already
// visible in sent().
rtc::Status FakeDataChannel::record(std::string_view bytes, bool binary) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(fakeMu_);
        if (sendError_) return rtc::Error{*sendError_};
        sent_.push_back(Sent{std::string(bytes), binary});
        // Copied under the lock and run after it, so a hook may call failSends() or sent() on this
        // channel without deadlock.
        hook = sendHook_;
    }
    if (hook) hook();
    return {};
}

rtc::Status FakeDataChannel::sendText(std::string_view text) {
    return record(text, false);
}

rtc::Status FakeDataChannel::sendBinary(std::string_view bytes) {
    return record(bytes, true);
}

rtc::Status FakeDataChannel::sendSharedText(std::shared_ptr<const std::string> text) {
    {
        // The lock ends before record(), which takes the same mutex. The pointer itself is kept,
        // so a test can tell a shared string from an equal copy.
        std::lock_guard<std::mutex> lock(fakeMu_);
        if (!sendError_) sharedSent_.push_back(text);
    }
    return record(text ? std::string_view(*text) : std::string_view(), false);
}

std::vector<std::shared_ptr<const std::string>> FakeDataChannel::sharedSent() const {
    std::lock_guard<std::mutex> lock(fakeMu_);
    return sharedSent_;
}

void FakeDataChannel::setSendHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(fakeMu_);
    sendHook_ = std::move(hook);
}

void FakeDataChannel::open() {
    std::function<void()> h;
    {
        std::lock_guard<std::mutex> lock(fakeMu_);
        // Nothing notes that the channel has opened: a handler set after this call is not run for
        // it, and a second open() runs the handler again.
        h = onOpen_;
    }
    if (h) h();
}

void FakeDataChannel::deliver(std::string_view bytes, bool binary) {
    std::function<void(std::string_view, bool)> h;
    {
        std::lock_guard<std::mutex> lock(fakeMu_);
        h = onMessage_;
    }
    // A copy, as the stack hands over: the handler must not rely on the caller's buffer.
    const std::string copy(bytes);
    if (h) h(copy, binary);
}

bool FakeDataChannel::hasOpenHandler() const {
    std::lock_guard<std::mutex> lock(fakeMu_);
    return static_cast<bool>(onOpen_);
}

bool FakeDataChannel::hasMessageHandler() const {
    std::lock_guard<std::mutex> lock(fakeMu_);
    return static_cast<bool>(onMessage_);
}

void FakeDataChannel::failSends(std::optional<std::string> message) {
    std::lock_guard<std::mutex> lock(fakeMu_);
    // A message makes each later send fail with it; std::nullopt lets sends through again.
    sendError_ = std::move(message);
}

std::vector<FakeDataChannel::Sent> FakeDataChannel::sent() const {
    std::lock_guard<std::mutex> lock(fakeMu_);
    return sent_;
}

// ---- FakePeerConnection ----

void FakePeerConnection::onLocalCandidate(
    std::function<void(std::optional<rtc::LocalCandidate>)> h) {
    std::lock_guard<std::mutex> lock(fakeMu_);
    onCandidate_ = std::move(h);
}

void FakePeerConnection::onDataChannel(std::function<void(std::shared_ptr<rtc::DataChannel>)> h) {
    std::lock_guard<std::mutex> lock(fakeMu_);
    onChannel_ = std::move(h);
}

void FakePeerConnection::onIceStateChange(std::function<void(rtc::IceState)> h) {
    std::lock_guard<std::mutex> lock(fakeMu_);
    onState_ = std::move(h);
}

rtc::Status FakePeerConnection::setRemoteDescription(rtc::SdpType type, const std::string& sdp) {
    // Comes before the lock and the checks, so a hook can hold the bridge at this step, or call
    // close() and have this same call answer "connection closed".
    if (hooks_.remoteDescription) hooks_.remoteDescription(index_);
    std::lock_guard<std::mutex> lock(fakeMu_);
    if (failures_.remoteDescription) return rtc::Error{*failures_.remoteDescription};
    if (closed_) return rtc::Error{"connection closed"};
    // Set only on success; until then addRemoteCandidate() refuses what it is given.
    remoteType_ = type;
    remoteSdp_ = sdp;
    return {};
}

rtc::Status FakePeerConnection::addRemoteCandidate(const std::string& text) {
    std::lock_guard<std::mutex> lock(fakeMu_);
    // Noted before both checks, so refused candidates show too: after a remote description,
    // "a=candidate:1" is in offered_ but not in accepted_.
    offered_.push_back(text);
    // The real stack's two refusals that matter to the bridge: no remote description yet,
    // and the attribute form, which does not parse.
    if (!remoteType_) return rtc::Error{"remote description not set"};
    // Searching backwards from position 0 can match only at the very start of the text.
    if (text.rfind("a=", 0) == 0) return rtc::Error{"candidate does not parse"};
    accepted_.push_back(text);
    return {};
}

rtc::Result<std::string> FakePeerConnection::createAnswer() {
    // Also outside the lock, so the test can still query this connection while the hook holds up
    // the answer.
    if (hooks_.answer) hooks_.answer(index_);
    std::lock_guard<std::mutex> lock(fakeMu_);
    if (failures_.createAnswer) return rtc::Error{*failures_.createAnswer};
    // The index tells answers apart: connection 0 gives "o=- 0 1", connection 2 gives "o=- 2 1".
    answerSdp_ = "v=0\r\no=- " + std::to_string(index_) + " 1 IN IP4 0.0.0.0\r\ns=-\r\n";
    return answerSdp_;
}

rtc::Status FakePeerConnection::setLocalDescription(rtc::SdpType type, const std::string& sdp) {
    std::lock_guard<std::mutex> lock(fakeMu_);
    if (failures_.localDescription) return rtc::Error{*failures_.localDescription};
    if (type != rtc::SdpType::Answer) return rtc::Error{"the bridge only answers"};
    localSdp_ = sdp;
    return {};
}

rtc::IceState FakePeerConnection::iceState() const {
    std::lock_guard<std::mutex> lock(fakeMu_);
    return state_;
}

std::optional<rtc::SdpType> FakePeerConnection::remoteDescriptionType() const {
    std::lock_guard<std::mutex> lock(fakeMu_);
    return remoteType_;
}

void FakePeerConnection::close() {
    std::lock_guard<std::mutex> lock(fakeMu_);
    // Fires no event and keeps the handlers; of the calls here, only setRemoteDescription()
    // refuses because of it.
    closed_ = true;
}

void FakePeerConnection::fireIceState(rtc::IceState s) {
    std::function<void(rtc::IceState)> h;
    {
        std::lock_guard<std::mutex> lock(fakeMu_);
        // Stored before the handler runs, so a handler that asks iceState() finds the new state.
        state_ = s;
        h = onState_;
    }
    if (h) h(s);
}

void FakePeerConnection::setIceStateQuietly(rtc::IceState s) {
    std::lock_guard<std::mutex> lock(fakeMu_);
    // Leaves the handler uncalled, so iceState() can differ from the last state the bridge was
    // told.
    state_ = s;
}

void FakePeerConnection::fireLocalCandidate(std::optional<std::string> text) {
    std::function<void(std::optional<rtc::LocalCandidate>)> h;
    {
        std::lock_guard<std::mutex> lock(fakeMu_);
        h = onCandidate_;
    }
    if (!h) return;
    if (text) {
        h(rtc::LocalCandidate(std::move(*text)));
    } else {
        // A missing text goes on as no candidate at all, not as an empty one.
        h(std::nullopt);
    }
}

std::shared_ptr<FakeDataChannel> FakePeerConnection::announce(const std::string& label) {
    auto dc = std::make_shared<FakeDataChannel>(label);
    std::function<void(std::shared_ptr<rtc::DataChannel>)> h;
    {
        std::lock_guard<std::mutex> lock(fakeMu_);
        h = onChannel_;
    }
    // The handler has finished before the caller gets the channel, so the test can open it or
    // deliver to it straight away. Without a handler the channel is still returned.
    if (h) h(dc);
    return dc;
}

bool FakePeerConnection::closed() const {
    std::lock_guard<std::mutex> lock(fakeMu_);
    return closed_;
}

std::string FakePeerConnection::remoteSdp() const {
    std::lock_guard<std::mutex> lock(fakeMu_);
    return remoteSdp_;
}

std::string FakePeerConnection::answerSdp() const {
    std::lock_guard<std::mutex> lock(fakeMu_);
    return answerSdp_;
}

std::string FakePeerConnection::localSdp() const {
    std::lock_guard<std::mutex> lock(fakeMu_);
    return localSdp_;
}

std::vector<std::string> FakePeerConnection::candidatesOffered() const {
    std::lock_guard<std::mutex> lock(fakeMu_);
    return offered_;
}

std::vector<std::string> FakePeerConnection::candidatesAccepted() const {
    std::lock_guard<std::mutex> lock(fakeMu_);
    return accepted_;
}

bool FakePeerConnection::hasHandlers() const {
    std::lock_guard<std::mutex> lock(fakeMu_);
    // One missing handler of the three is enough for false.
    return onCandidate_ && onChannel_ && onState_;
}

// ---- FakeStack ----

rtc::Result<rtc::PeerConnectionPtr> FakeStack::create(const rtc::Configuration& config) {
    FakeHook hook;
    std::shared_ptr<FakePeerConnection> pc;
    int index;
    {
        std::lock_guard<std::mutex> lock(fakeMu_);
        // Noted before the failure check, so a failed create adds to configurations() but not to
        // count().
        configs_.push_back(config);
        if (createError_) {
            // Taken out and cleared, so the failure hits one call and the next create() succeeds.
            std::string message = std::move(*createError_);
            createError_.reset();
            return rtc::Error{std::move(message)};
        }
        // Equals the position in made_, so a hook called with 0 can find its connection with
        // at(0).
        index = static_cast<int>(made_.size());
        // The new connection gets the failures and hooks as they stand now; set them before the
        // offer that builds it.
        pc = std::make_shared<FakePeerConnection>(index, failures_, connectionHooks_);
        made_.push_back(pc);
        hook = hook_;
    }
    // The connection is already listed and the lock is free, so the hook can look it up or block
    // without stopping other calls on the stack.
    if (hook) hook(index);
    return rtc::PeerConnectionPtr(pc);
}

void FakeStack::failNextCreate(std::string message) {
    std::lock_guard<std::mutex> lock(fakeMu_);
    createError_ = std::move(message);
}

void FakeStack::setFailures(FakeFailures f) {
    std::lock_guard<std::mutex> lock(fakeMu_);
    failures_ = std::move(f);
}

void FakeStack::setCreateHook(FakeHook hook) {
    std::lock_guard<std::mutex> lock(fakeMu_);
    hook_ = std::move(hook);
}

void FakeStack::setRemoteHook(FakeHook hook) {
    std::lock_guard<std::mutex> lock(fakeMu_);
    connectionHooks_.remoteDescription = std::move(hook);
}

void FakeStack::setAnswerHook(FakeHook hook) {
    std::lock_guard<std::mutex> lock(fakeMu_);
    connectionHooks_.answer = std::move(hook);
}

std::size_t FakeStack::count() const {
    std::lock_guard<std::mutex> lock(fakeMu_);
    return made_.size();
}

std::shared_ptr<FakePeerConnection> FakeStack::at(std::size_t i) const {
    std::lock_guard<std::mutex> lock(fakeMu_);
    return i < made_.size() ? made_[i] : nullptr;
}

std::shared_ptr<FakePeerConnection> FakeStack::last() const {
    std::lock_guard<std::mutex> lock(fakeMu_);
    // back() on an empty vector is undefined, hence null before the first connection.
    return made_.empty() ? nullptr : made_.back();
}

std::vector<rtc::Configuration> FakeStack::configurations() const {
    std::lock_guard<std::mutex> lock(fakeMu_);
    return configs_;
}

}  // namespace bridge::testing
