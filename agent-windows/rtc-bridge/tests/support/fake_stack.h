// A scriptable fake of the stack's façade. Handlers the bridge registers are called only
// when the test fires them, from the test's thread, never inside a call the bridge makes,
// as the real stack's delivery rules require.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/peer_connection.h"

namespace bridge::testing {

class FakeDataChannel : public rtc::DataChannel {
  public:
    struct Sent {
        std::string bytes;
        bool binary;
        bool operator==(const Sent&) const = default;
    };

    explicit FakeDataChannel(std::string label) : label_(std::move(label)) {}

    std::string label() const override { return label_; }
    void onOpen(std::function<void()> handler) override;
    void onMessage(std::function<void(std::string_view, bool)> handler) override;
    rtc::Status sendText(std::string_view text) override;
    rtc::Status sendBinary(std::string_view bytes) override;
    // Recorded as a text send; the pointer is also kept (sharedSent()).
    rtc::Status sendSharedText(std::shared_ptr<const std::string> text) override;

    // Test side.
    void open();  // runs the open handler, if one was registered
    void deliver(std::string_view bytes, bool binary = false);
    bool hasOpenHandler() const;
    bool hasMessageHandler() const;
    // Sends fail with this text from now on; std::nullopt makes them succeed again.
    void failSends(std::optional<std::string> message);
    // Runs after each send is taken, outside the fake's lock, on the sender's thread.
    void setSendHook(std::function<void()> hook);
    std::vector<Sent> sent() const;
    std::vector<std::shared_ptr<const std::string>> sharedSent() const;

  private:
    const std::string label_;
    mutable std::mutex fakeMu_;
    std::function<void()> onOpen_;
    std::function<void(std::string_view, bool)> onMessage_;
    std::optional<std::string> sendError_;
    std::function<void()> sendHook_;
    std::vector<Sent> sent_;
    std::vector<std::shared_ptr<const std::string>> sharedSent_;
    rtc::Status record(std::string_view bytes, bool binary);
};

// What the next connections will refuse; each field is the error text of that step.
struct FakeFailures {
    std::optional<std::string> remoteDescription = std::nullopt;
    std::optional<std::string> createAnswer = std::nullopt;
    std::optional<std::string> localDescription = std::nullopt;
};

// Runs inside a fake call on the caller's thread, outside every lock of the fake.
using FakeHook = std::function<void(int index)>;

// Hooks of a connection, each run at the start of its call: let a test land another
// command at that point of an offer's handling.
struct FakeHooks {
    FakeHook remoteDescription = nullptr;  // setRemoteDescription()
    FakeHook answer = nullptr;             // createAnswer()
};

class FakePeerConnection : public rtc::PeerConnection {
  public:
    FakePeerConnection(int index, FakeFailures failures, FakeHooks hooks)
        : index_(index), failures_(std::move(failures)), hooks_(std::move(hooks)) {}

    void onLocalCandidate(std::function<void(std::optional<rtc::LocalCandidate>)> h) override;
    void onDataChannel(std::function<void(std::shared_ptr<rtc::DataChannel>)> h) override;
    void onIceStateChange(std::function<void(rtc::IceState)> h) override;
    rtc::Status setRemoteDescription(rtc::SdpType type, const std::string& sdp) override;
    rtc::Status addRemoteCandidate(const std::string& text) override;
    rtc::Result<std::string> createAnswer() override;
    rtc::Status setLocalDescription(rtc::SdpType type, const std::string& sdp) override;
    rtc::IceState iceState() const override;
    std::optional<rtc::SdpType> remoteDescriptionType() const override;
    void close() override;

    // Test side.
    // Records the state, then reports it, as the real stack does.
    void fireIceState(rtc::IceState s);
    // Changes the state the query answers without reporting it (a report still queued).
    void setIceStateQuietly(rtc::IceState s);
    void fireLocalCandidate(std::optional<std::string> text);
    // The phone opens a channel: announced to the bridge's handler, which must exist.
    std::shared_ptr<FakeDataChannel> announce(const std::string& label);

    int index() const { return index_; }
    bool closed() const;
    std::string remoteSdp() const;
    std::string answerSdp() const;  // what createAnswer produced
    std::string localSdp() const;
    // Every candidate text handed over, and those taken (after the remote description).
    std::vector<std::string> candidatesOffered() const;
    std::vector<std::string> candidatesAccepted() const;
    bool hasHandlers() const;

  private:
    const int index_;
    const FakeFailures failures_;
    const FakeHooks hooks_;
    mutable std::mutex fakeMu_;
    std::function<void(std::optional<rtc::LocalCandidate>)> onCandidate_;
    std::function<void(std::shared_ptr<rtc::DataChannel>)> onChannel_;
    std::function<void(rtc::IceState)> onState_;
    rtc::IceState state_ = rtc::IceState::New;
    std::optional<rtc::SdpType> remoteType_;
    std::string remoteSdp_;
    std::string answerSdp_;
    std::string localSdp_;
    bool closed_ = false;
    std::vector<std::string> offered_;
    std::vector<std::string> accepted_;
};

// The connection factory: records every configuration and connection it makes.
class FakeStack {
  public:
    rtc::Result<rtc::PeerConnectionPtr> create(const rtc::Configuration& config);

    // The next create() fails with this text.
    void failNextCreate(std::string message);
    // Applies to every connection created from now on.
    void setFailures(FakeFailures f);
    // Runs inside create(), before it returns connection number `index` (from 0): lets a
    // test land another command while an offer is building its connection.
    void setCreateHook(FakeHook hook);
    // Run at the start of setRemoteDescription() / createAnswer() of the connections
    // created from now on.
    void setRemoteHook(FakeHook hook);
    void setAnswerHook(FakeHook hook);

    std::size_t count() const;
    std::shared_ptr<FakePeerConnection> at(std::size_t i) const;
    std::shared_ptr<FakePeerConnection> last() const;
    std::vector<rtc::Configuration> configurations() const;

  private:
    mutable std::mutex fakeMu_;
    std::optional<std::string> createError_;
    FakeFailures failures_;
    FakeHook hook_;
    FakeHooks connectionHooks_;
    std::vector<std::shared_ptr<FakePeerConnection>> made_;
    std::vector<rtc::Configuration> configs_;
};

}  // namespace bridge::testing
