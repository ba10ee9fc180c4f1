// A data channel the phone opened with DCEP, carried on one SCTP stream.
//
// Threads: the bridge calls the rtc::DataChannel methods from any thread; the SCTP
// association's owner thread calls the "association side" methods; handlers run on the
// channel's own serial queue. Handlers may call back into the channel (an echo handler
// sends from inside its message handler); nothing here waits for a handler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/dcep.h"
#include "rtc/executor.h"
#include "rtc/peer_connection.h"

namespace rtc {

// Receive window of a connection: complete messages of all its channels that were handed
// to their queues and have not yet been through a message handler. While they reach this
// many bytes the association stops reading from usrsctp, so its receive buffer fills and
// the phone's SCTP window closes instead of our memory growing. A message still being
// reassembled is not counted: it can only complete by being read, so counting it would
// stop reading for good once a message outgrew the budget.
inline constexpr std::size_t kReceiveBudgetBytes = 1048576;
// Largest message we take from a phone. The answer advertises a far larger
// max-message-size (any phone may send a gigabyte), so this is where memory is bounded:
// a bigger message is dropped piece by piece as it arrives, never held whole. 4 MiB
// leaves room for messages several times the receive budget (input operations are small
// JSON; echo-channel connection tests send around a megabyte), while a phone's worst
// case stays a few such buffers: one being reassembled, one past the budget waiting for
// its handler, 52/54 parts (kMaxPartialBytes), the echo of one queued for sending.
inline constexpr std::size_t kMaxReceivedMessageBytes = 4 * 1024 * 1024;
// Bytes of messages sent in parts with the deprecated PPIDs 52/54 held for all channels
// of a connection together: a phone may open many channels and leave a part-message on
// each. The message whose part would cross it is dropped, like an oversized one.
inline constexpr std::size_t kMaxPartialBytes = kMaxReceivedMessageBytes;
// Per-channel bound on bytes queued by sendText/sendBinary and not yet taken by usrsctp.
// A deliberate bound: a phone on a slow link then costs failed sends (warning lines)
// rather than memory growing until the process dies and takes every phone down.
inline constexpr std::size_t kMaxQueuedSendBytes = 16 * 1024 * 1024;
// What the phone accepts when its offer gives no max-message-size, or gives 0.
inline constexpr std::size_t kDefaultMaxMessageSize = 65535;

// The clock a message's lifetime is counted on; injected through ChannelLink, so the
// lifetime of channels the phone opened with maxPacketLifeTime is tested in fake time.
using SendClock = std::chrono::steady_clock;
using SendTime = SendClock::time_point;
using SendClockFn = std::function<SendTime()>;

// What the association may hand usrsctp for a channel with a lifetime. usrsctp applies a
// lifetime only when it would send a chunk again: data waiting in its send buffer goes
// out however old it is, and a message it has begun to send cannot be taken back. So the
// decision is made before a message is handed over, from what is already waiting there
// and how fast the path empties it: a message is handed over only if it is expected to
// arrive whole within what is left of its lifetime. Sans-IO: the association feeds it
// what it reads from usrsctp and the time.
class FreshnessGate {
  public:
    // The path's delivery rate is what usrsctp's buffer gave up, per unit of time it held
    // data, over the samples of this span: long enough to smooth the bursts in which a
    // SACK that fills a gap frees much at once, short enough to follow a path that gets
    // slower (a weaker Wi-Fi) within a second.
    static constexpr std::chrono::milliseconds kRateWindow{1000};
    // Shortest span a delivery-rate sample is taken over: a SACK acknowledges a few
    // packets, and rates measured between two SACKs are noise.
    static constexpr std::chrono::milliseconds kMinSampleSpan{40};

    // One look at usrsctp's send side: `buffered` bytes it holds (sent and not yet
    // acknowledged, or not yet sent), `srttMs` its smoothed round trip. Bytes that left
    // the buffer since the last look were acknowledged (or abandoned): while the buffer
    // never ran empty they measure what the path delivers.
    void observe(SendTime now, std::size_t buffered, uint32_t srttMs);
    // A message of `bytes` was handed to usrsctp since the last look.
    void handedOver(std::size_t bytes);
    enum class Verdict {
        Go,    // expected to arrive in time: hand it over
        Wait,  // the path's rate is not known yet: keep it until what waits ahead is gone
        Late,  // would arrive after its lifetime: drop it
    };
    // What to do with a message of `size` bytes with `remaining` of its lifetime left.
    // Go whenever nothing waits ahead of it: that is as early as it can arrive, and the
    // only way to learn the path is to use it. Late is final: what waits ahead drains at
    // the path's rate while the lifetime runs down at the clock's, so a message that
    // would be late now would be as late later; a fresher one behind it may still make it.
    Verdict judge(std::size_t size, std::chrono::milliseconds remaining) const;

    // The path's delivery rate in bytes per millisecond (0 before the first sample; the
    // last one stands while no sample is recent), and the lowest smoothed round trip
    // seen: for tests and counters.
    double rateBytesPerMs() const { return rate_; }
    uint32_t baseRttMs() const { return baseRttMs_; }
    std::size_t buffered() const { return buffered_; }

  private:
    struct Sample {
        SendTime at;
        double ms;
        std::size_t bytes;
    };

    bool seen_ = false;
    std::size_t buffered_ = 0;
    std::size_t handedSinceLook_ = 0;
    // The span being measured: it starts at a look that found data buffered and goes on
    // while every look finds some.
    bool measuring_ = false;
    SendTime spanStart_{};
    std::size_t spanBytes_ = 0;
    uint32_t srttMs_ = 0;
    uint32_t baseRttMs_ = 0;
    std::deque<Sample> samples_;
    double rate_ = 0;
};

// What a channel shares with its association; outlives both as long as either holds it.
class ChannelLink {
  public:
    // `receiveBudget`: see kReceiveBudgetBytes (the association's setting).
    // `now`: the clock lifetimes are counted on (steady_clock when empty).
    ChannelLink(std::size_t maxMessageSize, std::function<void()> wake,
                std::size_t receiveBudget = kReceiveBudgetBytes, SendClockFn now = {});

    // Asks the owner loop to run; safe from any thread, a no-op once the link ended.
    void wake();
    // The association ended (the phone aborted or shut it down, or we closed it): sends
    // fail from now on.
    void setEnded() { ended_ = true; }
    // We closed the association: also drops the wake callback; after this returns it is
    // never called again.
    void detach();
    bool ended() const { return ended_.load(); }

    std::size_t maxMessageSize() const { return maxMessageSize_; }
    SendTime now() const { return now_ ? now_() : SendClock::now(); }

    // Receive accounting, in bytes read from usrsctp and not yet handed to a handler.
    void addUndelivered(std::size_t n);
    void releaseUndelivered(std::size_t n);
    std::size_t undelivered() const { return undelivered_.load(); }
    // Highest value undelivered() ever reached, for tests of the receive bound.
    std::size_t undeliveredPeak() const { return peak_.load(); }

  private:
    const std::size_t maxMessageSize_;
    const std::size_t receiveBudget_;
    const SendClockFn now_;
    std::mutex wakeMu_;
    std::function<void()> wakeFn_;
    std::atomic<bool> ended_{false};
    std::atomic<std::size_t> undelivered_{0};
    std::atomic<std::size_t> peak_{0};
};

class SctpDataChannel final : public DataChannel,
                              public std::enable_shared_from_this<SctpDataChannel> {
  public:
    // A message waiting for usrsctp: payload as it goes on the wire (an empty message
    // already turned into its one zero byte) and its payload protocol identifier. The
    // payload is immutable and may be shared with other channels' queues.
    struct Outgoing {
        std::shared_ptr<const std::string> payload;
        Ppid ppid;
        std::size_t counted;  // bytes charged to the send-queue bound
        SendTime queuedAt{};  // when the bridge's send queued it: a lifetime starts here
    };

    SctpDataChannel(uint16_t stream, DcepOpen open, std::shared_ptr<ChannelLink> link,
                    std::shared_ptr<SerialQueue> queue);
    ~SctpDataChannel() override;

    // rtc::DataChannel
    std::string label() const override;
    void onOpen(std::function<void()> handler) override;
    void onMessage(std::function<void(std::string_view bytes, bool binary)> handler) override;
    Status sendText(std::string_view text) override;
    Status sendBinary(std::string_view bytes) override;
    Status sendSharedText(std::shared_ptr<const std::string> text) override;

    // Association side (owner thread).
    uint16_t stream() const { return stream_; }
    const DcepOpen& openMessage() const { return open_; }
    // Queues the DCEP ACK ahead of everything; allowed while the channel is connecting.
    void queueControl(std::string payload);
    // A complete message from the phone: counted in the link's undelivered bytes until
    // its handler has returned. Held until the announcement has returned, then handed to
    // the message queue.
    void deliver(std::string message, bool binary);
    // The channel-announced handler returned: the channel opens, its open handler is
    // started and held messages go to the message handler, in that order.
    void markAnnounced();
    // The phone reset the stream or the association ended: sends fail from now on;
    // messages already received are still delivered.
    void markClosed();
    bool isOpen() const;
    // The lifetime of a channel the phone opened with maxPacketLifeTime; none otherwise.
    std::optional<std::chrono::milliseconds> lifetime() const;
    // What is left at `now` of the lifetime of a message of this channel (negative once
    // it has passed); only for a channel with a lifetime.
    std::chrono::milliseconds remainingLifetime(const Outgoing& msg, SendTime now) const;
    // Sending: the owner takes the oldest message, and puts it back at the front when
    // usrsctp has no room for it yet, or, on a channel with a lifetime, when it cannot
    // tell yet whether it would arrive in time. On such a channel the messages whose
    // lifetime has passed while they waited are dropped first, whole, and the owner
    // drops (dropLate) those that would arrive too late: they were queued, so for the
    // sender they count as sent, as they would had the path lost them.
    std::optional<Outgoing> takeOutgoing();
    void dropLate(Outgoing msg);
    void putBack(Outgoing msg);
    bool hasOutgoing() const;
    std::size_t queuedSendBytes() const;
    // Messages dropped so far because they could not arrive within their lifetime.
    std::size_t lateDrops() const { return lateDrops_.load(); }

    // Reassembly of the deprecated partial PPIDs (52/54), owner thread only: the parts
    // received so far, and whether the rest of the current message is being dropped.
    struct PartialMessage {
        std::string bytes;
        bool dropping = false;
    };
    PartialMessage& partial() { return partial_; }

  private:
    enum class State { Connecting, Open, Closed };
    Status send(std::shared_ptr<const std::string> bytes, bool binary);
    void postMessage(std::string message, bool binary);

    const uint16_t stream_;
    const DcepOpen open_;
    const std::shared_ptr<ChannelLink> link_;
    const std::shared_ptr<SerialQueue> queue_;

    mutable std::mutex channelMu_;
    State state_ = State::Connecting;
    bool announced_ = false;
    std::function<void()> openHandler_;
    std::shared_ptr<std::function<void(std::string_view, bool)>> messageHandler_;
    std::vector<std::pair<std::string, bool>> held_;  // received before the announcement returned
    std::deque<Outgoing> outgoing_;
    std::size_t queuedBytes_ = 0;
    std::atomic<std::size_t> lateDrops_{0};

    PartialMessage partial_;
};

}  // namespace rtc
