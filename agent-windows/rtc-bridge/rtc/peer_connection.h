// The stack's façade: exactly the calls the bridge makes on a WebRTC connection.
//
// Delivery rules every implementation keeps (the bridge relies on them):
//  - Handlers are never called inside a call the bridge makes; they run on serial
//    executors: per connection one ordered queue for candidate reports, one for ICE
//    state reports, one for channel announcements, and one per channel for messages.
//  - A channel is announced before its open and message handlers can run, so a message
//    handler registered inside the announcement loses nothing.
//  - close() is immediate: it calls no handler and waits for none; reports already
//    queued are still delivered, then "closed" (for a transport that had started).
//  - iceState() never blocks and takes no lock of the caller: it answers the last state
//    handed to the state handler (recorded just before the call), "new" before any.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/result.h"

namespace rtc {

enum class IceState { New, Checking, Connected, Completed, Disconnected, Failed, Closed };

// The W3C RTCIceConnectionState name; "unknown" for anything else.
const char* iceStateName(IceState s);

enum class SdpType { Offer, Answer };
const char* sdpTypeName(SdpType t);  // "offer", "answer"

struct Configuration {
    // ICE server URLs, e.g. "stun:host:3478". STUN only; no credentials.
    std::vector<std::string> iceServers;
};

// A gathered local candidate, ready to be signalled.
class LocalCandidate {
  public:
    explicit LocalCandidate(std::string text) : text_(std::move(text)) {}
    // The SDP candidate attribute with its "candidate:" prefix.
    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

class DataChannel {
  public:
    virtual ~DataChannel() = default;
    // The label from the phone's DCEP open, byte for byte.
    virtual std::string label() const = 0;
    // Called once when the channel is open, also when it already was at registration.
    virtual void onOpen(std::function<void()> handler) = 0;
    // Called for every complete message, one at a time, in the channel's order.
    // `binary` tells how the phone sent it; an empty message arrives as zero bytes.
    virtual void onMessage(std::function<void(std::string_view bytes, bool binary)> handler) = 0;
    // Queue a message; never waits for the network. Fails when the channel is not open,
    // its stream or association has ended, the message exceeds what the phone accepts,
    // or the channel's send queue is full.
    virtual Status sendText(std::string_view text) = 0;
    virtual Status sendBinary(std::string_view bytes) = 0;
    // As sendText, for a text that several channels send (a frame to every phone): each
    // keeps a reference to the one immutable copy instead of copying it. Null sends an
    // empty message.
    virtual Status sendSharedText(std::shared_ptr<const std::string> text) = 0;
};

class PeerConnection {
  public:
    virtual ~PeerConnection() = default;

    // Once per gathered local candidate to signal, in gathering order; then once with
    // std::nullopt when gathering is complete.
    virtual void onLocalCandidate(std::function<void(std::optional<LocalCandidate>)> handler) = 0;
    // Once per channel the phone opens, while it is still connecting.
    virtual void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) = 0;
    // Every change of the ICE connection state, in order, never repeated.
    virtual void onIceStateChange(std::function<void(IceState)> handler) = 0;

    virtual Status setRemoteDescription(SdpType type, const std::string& sdp) = 0;
    // The candidate text alone (no mid, no m-line index, no ufrag).
    virtual Status addRemoteCandidate(const std::string& text) = 0;
    virtual Result<std::string> createAnswer() = 0;
    virtual Status setLocalDescription(SdpType type, const std::string& sdp) = 0;

    virtual IceState iceState() const = 0;
    virtual std::optional<SdpType> remoteDescriptionType() const = 0;

    // Immediate close; see the delivery rules above.
    virtual void close() = 0;
};

using PeerConnectionPtr = std::shared_ptr<PeerConnection>;

// The real stack.
Result<PeerConnectionPtr> createPeerConnection(const Configuration& config);
// The stack's one-time set-up (the SCTP library and its threads, the crypto library's
// first key, certificate and DTLS context), which the first createPeerConnection() would
// otherwise pay for: call it ahead of time, on any thread; later calls do nothing.
void prepareConnections();

}  // namespace rtc
