// SCTP over DTLS with usrsctp in AF_CONN mode (RFC 8261), and the data channels the
// phone opens on it (RFC 8831, RFC 8832).
//
// Driving an association (the connection's owner thread does all of this):
//   1. Once DTLS is up, create() it: the socket connects at once, so our INIT is in the
//      outbox before the phone's first packet is fed in (both sides connect; usrsctp
//      resolves the simultaneous open).
//   2. Feed every decrypted DTLS application record to handleIncoming() (which checks
//      its CRC32c).
//   3. Whenever the wake callback fires (from any thread: the stack's SCTP clock, a
//      handler finishing, a send being queued), call process() and then hand every
//      packet of takeOutgoing() to DTLS. Calling them more often is harmless.
//   4. close() aborts; afterwards hand takeOutgoing() to DTLS once more so the ABORT leaves.
// usrsctp's timers (retransmissions, delayed SACKs) run on the stack's SCTP clock thread
// (see kSctpTickMs) or, after an idle spell, inside process() and handleIncoming(); they
// only ever reach us through the outbox and the wake callback, so OpenSSL and the socket
// are only touched by the owner thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/data_channel.h"
#include "rtc/executor.h"
#include "rtc/packet_queue.h"
#include "rtc/result.h"

struct socket;  // usrsctp's

namespace rtc {

// The port of the association on our side, always, and on the phone's side when its
// offer names none (RFC 8841 "sctp-port" default).
inline constexpr uint16_t kSctpPort = 5000;
// Streams we accept in each direction; the phone picks a stream per channel it opens.
inline constexpr uint16_t kSctpMaxStreams = 1024;
// Largest SCTP packet, common header included. A DTLS 1.2 AES-GCM record adds 37 bytes,
// so the datagram stays within the 1200 bytes DTLS keeps to (room for IPv6 and UDP
// headers on 1280-byte links). Path-MTU discovery is off: packets travel inside DTLS.
inline constexpr uint32_t kSctpMtu = 1160;
// Socket buffers: at least the receive budget, so a full budget never starves usrsctp.
inline constexpr int kSctpBufferBytes = 1024 * 1024;
// Delayed-SACK timer: short, since the sender's window is all the flow control we have.
inline constexpr uint32_t kSctpSackDelayMs = 20;
// Retransmission timer floor and cap, and expiries in a row before an association is
// given up (about 50 s of silence at the cap): see configureStack in sctp.cpp.
inline constexpr uint32_t kSctpRtoMinMs = 20;
inline constexpr uint32_t kSctpRtoMaxMs = 2000;
inline constexpr uint32_t kSctpRtoInitialMs = 1000;
// The floor an association actually uses follows its smoothed round trip: see
// SctpAssociation::followRoundTrip. Never below kSctpRtoMinMs nor above the initial RTO
// (usrsctp refuses a floor above it).
uint32_t sctpRtoFloorMs(uint32_t srttMs);
inline constexpr uint32_t kSctpMaxRetransmits = 32;
// usrsctp's "max burst" (its default is 4), which it applies to the congestion window:
// each time it sends, the window is cut to what is in flight plus this many packets,
// and since it sends while the flight is below the window, one SACK, send or timer
// releases at most this many packets plus one. At 30 frames/s the previous frame is
// acknowledged before the next is written, so with 4 every frame started from a window
// of 4 packets and climbed in slow start, a few packets per SACK and a wake-up of the
// owner loop for each. 31 lets a frame start with 32 packets (about 37 KB), one batch
// of the ICE transport's (it sends in batches of 32, one segmented message with UDP
// GSO), while a burst stays well within a phone's UDP receive buffer (Linux's default
// is about 208 KB).
inline constexpr uint32_t kSctpMaxBurst = 31;
// Bytes taken from usrsctp per read; messages larger than this are read in pieces and
// reassembled until their end.
inline constexpr std::size_t kSctpReadChunkBytes = 64 * 1024;
// How long close() waits for usrsctp to produce the ABORT of an established association.
inline constexpr int kSctpAbortWaitMs = 400;
// usrsctp's timers (retransmission, delayed SACK, shutdown, heartbeat) advance only when
// someone advances them. usrsctp's own timer thread would do it every 10 ms for the life
// of the process, three quarters of what a connected idle phone cost, so the stack
// advances them from a thread of its own: every kSctpTickMs while any association sent
// or received a packet within kSctpBusySpellMs, every kSctpIdleTickMs otherwise, and at
// once when a packet ends an idle spell. The spell outlasts the longest retransmission
// interval, and every timer but the heartbeat is armed by a packet, so those fire on
// time; a heartbeat (30 s apart) may run up to an idle tick late.
inline constexpr uint32_t kSctpTickMs = 10;
inline constexpr uint32_t kSctpBusySpellMs = kSctpRtoMaxMs + 1000;
inline constexpr uint32_t kSctpIdleTickMs = 1000;

namespace detail {
// Milliseconds until the next advance of usrsctp's timers, `sinceTick` ms after the last
// advance and `sincePacket` ms after the last packet in either direction.
uint32_t sctpTickWait(uint32_t sinceTick, uint32_t sincePacket);
}  // namespace detail

// ---- Process-wide usrsctp glue ------------------------------------------------------
// usrsctp is initialised once per process; its AF_CONN callbacks find their endpoint in
// a registry, so a callback for an endpoint that was already deregistered is ignored.

class SctpSink {
  public:
    virtual ~SctpSink() = default;
    // A packet usrsctp wants sent (called on the SCTP clock's thread or inside our own calls
    // into usrsctp: append it somewhere and return).
    virtual void onSctpPacket(std::string_view packet) = 0;
    // The socket became readable or writable, or an error is pending.
    virtual void onSctpEvent() = 0;
};

// Initialises usrsctp on first use (thread-safe); later calls do nothing.
void sctpInitOnce();
// Registers a sink; the returned id is the sconn_addr of the endpoint's socket and the
// argument of its upcall (sctpUpcall). usrsctp_register_address is done here too.
uintptr_t sctpRegister(std::shared_ptr<SctpSink> sink);
// After this returns no new callback reaches the sink (one already running may finish).
void sctpDeregister(uintptr_t id);
// The upcall to install with usrsctp_set_upcall(sock, sctpUpcall, (void*)id).
void sctpUpcall(struct socket* sock, void* arg, int flags);

// The CRC32c of SCTP packets is ours, not usrsctp's (see configureStack in sctp.cpp):
// every packet it sends gets its checksum on the way to the sink, and every packet from
// the wire goes in through sctpInput.
// Whether the checksum field of a whole SCTP packet (common header first) matches its
// bytes; false for anything shorter than the common header.
bool sctpChecksumValid(std::string_view packet);
// Writes the checksum of a whole SCTP packet into its checksum field (at least the common
// header's 12 bytes).
void sctpWriteChecksum(char* packet, std::size_t size);
// Hands a packet from the wire to usrsctp for the endpoint registered under `id`, if its
// checksum holds. False, and nothing handed on, when it does not: usrsctp no longer checks.
bool sctpInput(uintptr_t id, std::string_view packet);
// Sets the I bit (RFC 7053: "acknowledge at once") on the last DATA or I-DATA chunk of
// one SCTP packet and recomputes its checksum. False, and the packet untouched, when it
// carries no such chunk or is malformed. Used on the last packet of each flight we send
// (see SctpAssociation::forEachOutgoing).
bool sctpAskImmediateSack(std::span<char> packet);

// ---- The association ----------------------------------------------------------------

struct SctpOptions {
    uint16_t localPort = kSctpPort;
    uint16_t remotePort = kSctpPort;
    // The phone's "max-message-size"; 0 means the default.
    std::size_t maxMessageSize = kDefaultMaxMessageSize;
    // Pool for the channels' message queues.
    std::shared_ptr<ExecutorPool> pool = ExecutorPool::shared();
    // Bounds on what the phone makes us hold (see data_channel.h), and the piece a big
    // message is read in. The bridge keeps the defaults; a fuzz target sets them small,
    // so that every bound, and a message read in several pieces, is reached by messages
    // of a few KiB instead of megabytes.
    std::size_t receiveBudgetBytes = kReceiveBudgetBytes;
    std::size_t maxReceivedMessageBytes = kMaxReceivedMessageBytes;
    std::size_t maxPartialBytes = kMaxPartialBytes;
    std::size_t readChunkBytes = kSctpReadChunkBytes;
    // usrsctp's receive buffer, which the phone's window is made of: kSctpBufferBytes.
    int receiveBufferBytes = kSctpBufferBytes;
    // The clock channels' lifetimes are counted on; steady_clock when empty.
    SendClockFn now;
};

struct SctpCallbacks {
    // See "Driving an association" above. Must only signal (set a flag, write an event
    // fd): it runs on the SCTP clock's thread with usrsctp's locks held, on handler threads, and
    // inside our own calls; calling into the association from it, or taking a lock the
    // owner holds while calling into the association, deadlocks. Never called after
    // close() has returned.
    std::function<void()> wake;
    // Channel announcements run on this queue, one at a time; the channel opens (its open
    // handler starts, its messages flow) only after onChannel has returned. The handler
    // may call anything on the channel; sends fail until it has returned.
    std::shared_ptr<SerialQueue> announceQueue;
    std::function<void(std::shared_ptr<DataChannel>)> onChannel;
};

class SctpAssociation {
  public:
    enum class State { Connecting, Established, Ended };

    // Creates the socket, applies the options, binds and connects.
    static Result<std::unique_ptr<SctpAssociation>> create(const SctpOptions& options,
                                                           SctpCallbacks callbacks);
    ~SctpAssociation();  // close()
    SctpAssociation(const SctpAssociation&) = delete;
    SctpAssociation& operator=(const SctpAssociation&) = delete;

    // One decrypted DTLS record: one SCTP packet from the phone. Dropped silently when
    // its CRC32c does not hold, as an SCTP stack drops a packet damaged on the way.
    void handleIncoming(std::string_view packet);
    // Packets handleIncoming dropped for a bad checksum (or too short to carry one).
    std::size_t badChecksums() const { return badChecksums_.load(); }
    // Reads what the receive budget allows, opens and closes channels, delivers messages
    // to their queues and hands queued sends to usrsctp as its buffer frees.
    void process();
    // Packets for DTLS, oldest first: all of them, or at most `max` (the rest stay for
    // the next call, and hasOutgoing() says whether there are any).
    std::vector<std::string> takeOutgoing();
    std::vector<std::string> takeOutgoing(std::size_t max);
    // The same without a copy: calls f with each packet, oldest first, at most `max` of
    // them; a view is valid during its call only. Returns how many there were.
    std::size_t forEachOutgoing(std::size_t max, const std::function<void(std::string_view)>& f);
    bool hasOutgoing() const;
    // Aborts the association (SO_LINGER 0): every channel is closed for sending, queued
    // messages and reports are still delivered, no callback of ours runs afterwards.
    // Waits at most kSctpAbortWaitMs for usrsctp to produce the ABORT.
    void close();

    State state() const;
    // Bytes of complete messages handed to the channels and not yet through a message
    // handler (all channels).
    std::size_t undeliveredBytes() const;
    std::size_t undeliveredPeak() const;
    // Highest number of bytes ever held at once for messages still being put together
    // (pieces of one SCTP message, and the parts of 52/54 messages of all channels).
    std::size_t reassemblyPeak() const { return reassemblyPeak_.load(); }
    std::size_t channelCount() const;
    // Owner thread only: whether every message handed to usrsctp has been sent and
    // acknowledged (nothing in flight, nothing waiting for the window).
    bool allAcknowledged() const;
    // The retransmission timer's floor usrsctp applies to this association, in ms (0 when
    // there is no association).
    uint32_t rtoFloorMs() const;
    // Owner thread only: the path to the phone carries (the phone was heard on it). With
    // data unacknowledged and the retransmission timer backed off (the RTO above its
    // floor), asks usrsctp for a HEARTBEAT now; its answer makes usrsctp send the oldest
    // data again at once rather than when the timer expires (our builds' correction,
    // scripts/lib/usrsctp-hb-ack-rtx.patch). True when one was asked for.
    bool pathHeardAgain();

  private:
    class Sink;
    SctpAssociation(const SctpOptions& options, SctpCallbacks callbacks);
    Status open();
    void readAvailable();
    void handleNotification(const std::string& n);
    void handleMessage(uint16_t stream, uint32_t ppid, std::string message);
    void handleDcep(uint16_t stream, const std::string& message);
    void handlePart(SctpDataChannel& ch, std::string message);
    bool completeParts(SctpDataChannel& ch, std::string& message);
    void dropParts(SctpDataChannel& ch, bool more);
    void dropIncoming(uint16_t stream, uint32_t ppid);
    void notePeak();
    void flushSends();
    std::optional<SctpDataChannel::Outgoing> takeInTime(SctpDataChannel& ch, uint32_t& ttlMs);
    void observePath();
    void askSackForFlightEnd();
    void followRoundTrip();
    void resetOutgoing(uint16_t stream);
    void endAll();

    const SctpOptions options_;
    SctpCallbacks callbacks_;
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<ChannelLink> link_;
    uintptr_t id_ = 0;
    struct socket* sock_ = nullptr;
    State state_ = State::Connecting;
    mutable std::mutex stateMu_;

    // Owner thread only.
    std::map<uint16_t, std::shared_ptr<SctpDataChannel>> channels_;
    std::vector<char> recvBuf_;
    std::string dataBuf_;
    std::string notificationBuf_;
    uint16_t curStream_ = 0;  // stream and PPID of the message being reassembled
    uint32_t curPpid_ = 0;
    bool dropping_ = false;         // the message being read is over the limit: skip to its end
    std::size_t partialBytes_ = 0;  // parts of 52/54 messages held, all channels together
    std::atomic<std::size_t> reassemblyPeak_{0};
    std::atomic<std::size_t> badChecksums_{0};
    uint16_t rotor_ = 0;                 // stream served last by flushSends
    FreshnessGate freshness_;            // for channels with a lifetime
    uint32_t rtoFloor_ = kSctpRtoMinMs;  // last set by followRoundTrip
    bool closed_ = false;
    PacketQueue taken_;  // packets taken from the sink, not yet handed out
};

}  // namespace rtc
