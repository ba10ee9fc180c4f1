// The ICE transport of one connection: the driver that gives the sans-IO gatherer and ICE
// agent real sockets, a clock and a thread.
//
// One owner thread per transport holds the sockets and loops: wait on the
// sockets with the next deadline, demultiplex each datagram by its first byte (RFC 7983:
// 0-3 STUN, 20-63 DTLS), feed gatherer and agent, send what they hand out, and run the
// upper layer's posted work and timer. DTLS and SCTP live on this same thread (post(),
// setTimerHook(), send()), so OpenSSL and usrsctp are never touched from two threads.
//
// Callbacks run on the owner thread, one at a time, in order. They must not block and
// must not call close() or destroy the transport (the façade re-queues them onto its
// serial executors); they may call send() and post().
//
// Once ICE has failed (final: it never connects again) the transport retires: the upper
// layer ends its part (onRetire), the sockets, the wake-up channel and the buffers are
// released and the owner thread ends, while the object, its credentials and its last
// state stay for whoever holds the connection. A later close() still reports "closed".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "rtc/gatherer.h"
#include "rtc/ice_agent.h"
#include "rtc/mdns.h"
#include "rtc/net.h"
#include "rtc/result.h"

namespace rtc {

// Resolves a remote ".local" host name by multicast DNS (RFC 6762): calls `done` exactly
// once, from any thread, with the address or std::nullopt after at most about 5 s.
using MdnsResolveFn = std::function<void(const std::string& name,
                                         std::function<void(std::optional<net::IpAddress>)> done)>;

struct IceTransportConfig {
    // "stun:host:port" URLs for server-reflexive gathering; may be empty.
    std::vector<std::string> stunUrls;
    // Fresh random credentials when left empty.
    std::optional<IceCredentials> localCredentials;
    // Multicast DNS for ".local" candidates; when empty, the process's shared resolver
    // (mdns::Resolver) is used, and where its sockets cannot be opened mDNS is off and
    // such candidates are discarded.
    MdnsResolveFn resolveMdns;
    // Tests replace the network and randomness here; the defaults are the real ones.
    std::optional<GathererEnv> gathererEnv;
    RandomSource random;
    std::function<IceTime()> now;
};

struct IceTransportCallbacks {
    // Each local candidate to signal (its text, "candidate:" prefix included), in
    // gathering order; then std::nullopt once gathering is complete.
    std::function<void(std::optional<std::string>)> onLocalCandidate;
    // Every change of the ICE connection state, never repeated.
    std::function<void(IceState)> onStateChange;
    // A non-STUN datagram (DTLS range) from the phone on the selected pair.
    std::function<void(std::span<const uint8_t>)> onData;
    // An authenticated STUN message from the phone on the selected pair after a silence
    // (IceAgentEvent::Kind::PhoneHeard): the path to the phone carries again.
    std::function<void(IceTime now)> onPhoneHeard;
    // Once, after "failed" has been reported: the upper layer ends what it runs on the
    // owner thread (it may still send() its goodbyes); then the transport retires.
    std::function<void()> onRetire;
};

// The upper layer's timer, asked for its deadline on every loop turn.
struct TimerHook {
    std::function<std::optional<IceTime>()> pollTimeout;
    std::function<void(IceTime now)> handleTimeout;
};

class IceTransport {
  public:
    // The name its owner thread carries.
    static constexpr const char* kOwnerThreadName = "rtc-ice";

    // Opens nothing yet; starts the owner thread.
    static Result<std::unique_ptr<IceTransport>> create(IceTransportConfig config,
                                                        IceTransportCallbacks callbacks);
    ~IceTransport();  // close(), then joins the owner thread
    IceTransport(const IceTransport&) = delete;
    IceTransport& operator=(const IceTransport&) = delete;

    const IceCredentials& localCredentials() const { return local_; }

    // From any thread. The remote description's ICE parameters; checks need them.
    void setRemoteParameters(IceCredentials remote, bool remoteIsLite);
    // From any thread. Starts the agent: "checking" is reported. Once.
    void start();
    // From any thread. Opens the host sockets and starts server-reflexive gathering.
    void startGathering();
    // From any thread. The phone's candidate text (see parseRemoteCandidate): refused
    // before setRemoteParameters() and when malformed; otherwise accepted and handed to
    // the owner thread (".local" names are resolved first, up to 5 s).
    Status addRemoteCandidate(const std::string& text);

    // From any thread: runs `fn` on the owner thread, in order. Dropped (false) after
    // close() and once the transport has retired.
    bool post(std::function<void()> fn);
    // Owner thread only (e.g. from post()): the upper layer's timer.
    void setTimerHook(TimerHook hook);
    // Owner thread only: sends one datagram on the selected pair. Datagrams are queued and
    // leave in batches, in order (every few datagrams, after each task and before the loop
    // waits), so a burst costs one system call per batch; a full send buffer keeps them
    // queued until the socket has room. After each batch it also takes what waits on
    // that pair's socket, to be handled on the loop's next turn, so a long burst of sends
    // never leaves the phone's replies to overflow the socket. An error means the
    // datagram was not queued (no pair, or the queue is at its bound).
    Status send(std::span<const uint8_t> bytes);
    // Owner thread only: whether a pair is selected.
    bool hasSelectedPair() const { return selected_.has_value(); }

    // Immediate close, from any thread but the owner's: stops gathering (a name lookup
    // in progress is abandoned, not waited for), checks and timers, reports "closed"
    // (for a started transport) on the owner thread, then ends that thread and closes
    // the sockets. Idempotent.
    void close();

    bool isOwnerThread() const { return std::this_thread::get_id() == ownerId_.load(); }
    // From any thread: whether the owner thread has ended (retired, or closed).
    bool ownerEnded() const;

    // From any thread: batch send calls made so far (each one system call where the
    // platform batches), for measuring how sends are grouped.
    uint64_t sendBatchCalls() const { return sendBatchCalls_.load(std::memory_order_relaxed); }

  private:
    IceTransport(IceTransportConfig config, IceTransportCallbacks callbacks);
    void run(std::stop_token st);
    void flush(IceTime now);
    void dispatch(IceTime now, int base, const net::SocketAddress& from,
                  std::span<const uint8_t> bytes);
    void deliverPending();
    void runTasks();
    void releaseMdns();
    void finish();
    void retire();
    // Waits until the owner thread has left run() (never from that thread).
    void waitOwnerEnded();
    void sendOn(int base, const net::SocketAddress& to, std::span<const uint8_t> bytes);
    bool enqueue(int base, const net::SocketAddress& to, std::span<const uint8_t> bytes);
    void flushOutbox();
    void holdInbound(int base);
    void dispatchHeld(IceTime now, int budget);
    bool hasHeld() const { return heldNext_ < held_.size(); }
    // Retiring releases the agent (and the gatherer with the sockets): owner thread until
    // it ends, then the closing thread's, like the agent itself.
    bool retired() const { return !agent_; }
    IceTime now() const { return clock_(); }

    IceTransportConfig config_;
    IceTransportCallbacks cb_;
    IceCredentials local_;
    std::function<IceTime()> clock_;

    // What other threads hand the owner thread. Shared so that a late mDNS answer or
    // lookup wake after destruction finds it closed instead of a freed transport.
    struct Inbox {
        std::mutex mu;
        std::vector<std::function<void()>> tasks;
        bool closed = false;
        // Released, under `mu` with `closed` set, when the transport retires: every wake
        // from another thread checks `closed` under `mu` first.
        std::optional<net::Waker> waker{std::in_place};
    };
    std::shared_ptr<Inbox> inbox_;

    // Owner-thread state.
    std::unique_ptr<Gatherer> gatherer_;
    std::unique_ptr<IceAgent> agent_;
    std::vector<bool> baseAdded_;
    std::optional<SelectedPair> selected_;
    std::optional<TimerHook> timer_;
    struct Pending {
        int base;
        net::SocketAddress from;
        std::vector<uint8_t> bytes;
    };
    std::vector<Pending> early_;  // DTLS that came before a pair was selected
    // Datagrams taken off a socket by send() between two sends, in arrival order, and
    // dispatched first on the loop's next reading step (held_[heldNext_] is the oldest).
    // Their bytes sit one after another in heldBytes_.
    struct Held {
        int base;
        net::SocketAddress from;
        size_t offset;
        size_t size;
    };
    std::vector<Held> held_;
    size_t heldNext_ = 0;
    std::vector<uint8_t> heldBytes_;
    // Datagrams read in one batch by the loop, and by send() while the loop's may be in
    // use: a slot of the largest datagram's size each. Left uninitialised, so only the
    // pages datagrams were written to are ever resident.
    struct RecvSlab {
        std::unique_ptr<uint8_t[]> bytes;
        std::vector<net::ReceivedDatagram> info;
        std::span<uint8_t> buffer() const;
        void allocate();  // once, on first use
    };
    RecvSlab recvSlab_;
    RecvSlab holdSlab_;
    std::vector<uint8_t> heldOne_;  // the held datagram being dispatched
    int sendsSinceRead_ = 0;
    // Datagrams waiting to leave, oldest first; their bytes one after another in
    // outBytes_. A base whose send buffer was full waits for room (blockedBase_); a
    // shortage of system buffers waits until retrySendAt_.
    struct Queued {
        int base;
        net::SocketAddress to;
        size_t offset;
        size_t size;
    };
    std::vector<Queued> outbox_;
    std::vector<uint8_t> outBytes_;
    std::vector<net::OutgoingDatagram> batch_;
    std::optional<int> blockedBase_;
    std::optional<IceTime> retrySendAt_;
    bool sendBlocked() const { return blockedBase_.has_value() || retrySendAt_.has_value(); }
    bool gatheringDone_ = false;

    // Shared with callers on other threads.
    std::mutex mu_;  // guards remoteUfrags_, remoteSet_, the mDNS members
    std::vector<std::string> remoteUfrags_;
    bool remoteSet_ = false;
    bool mdnsTried_ = false;
    std::shared_ptr<mdns::Resolver> mdns_;
    std::vector<uint64_t> mdnsIds_;  // resolutions to cancel at close
    std::atomic<bool> closed_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> gatheringStarted_{false};
    std::atomic<std::thread::id> ownerId_{};
    std::atomic<uint64_t> sendBatchCalls_{0};
    // The owner thread is detached, so that one that ends on its own (retiring) leaves
    // nothing behind for anyone to join; it says so here, as the last thing it does.
    struct OwnerState {
        std::stop_source stop;
        std::mutex mu;
        std::condition_variable cv;
        bool ended = false;
    };
    std::shared_ptr<OwnerState> owner_ = std::make_shared<OwnerState>();
    bool threadStarted_ = false;
    // Owner thread until it ends; then the closing thread's.
    bool finished_ = false;
};

}  // namespace rtc
