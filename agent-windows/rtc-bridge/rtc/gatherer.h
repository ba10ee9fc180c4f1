// Local candidate gathering: host candidates on every usable interface address and
// server-reflexive candidates from the configured STUN servers.
//
// Sans-IO in the style of the ICE agent: the owner (the connection's driver) passes the
// time in, sends what pollTransmit() hands out on the named base's socket, feeds the
// datagrams its sockets receive to handleDatagram(), and calls handleTimeout() at
// pollTimeout() and whenever the `wake` callback has fired. Opening sockets and resolving
// names go through GathererEnv so tests can replace them.
//
// The gatherer owns the sockets it opens (host sockets and the STUN sockets) as "bases";
// they stay open after gathering ends because the ICE agent checks from every one of them.
//
// Name lookups run on detached helper threads: stop() never waits for one. A lookup that
// finishes after stop() (or after the gatherer is gone) is discarded; see ResolveSlot.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rtc/candidate.h"
#include "rtc/net.h"
#include "rtc/result.h"
#include "rtc/stun.h"

namespace rtc {

using GatherClock = std::chrono::steady_clock;
using GatherTime = GatherClock::time_point;

// The Binding request schedule of server-reflexive gathering: sent at these offsets from
// the first send (RFC 5389 7.2.1 doubling from a 500 ms RTO) ...
constexpr std::chrono::milliseconds kStunSendOffsets[] = {
    std::chrono::milliseconds(0), std::chrono::milliseconds(500), std::chrono::milliseconds(1500),
    std::chrono::milliseconds(3500)};
// ... and given up this long after the first send.
constexpr std::chrono::milliseconds kStunGiveUp{5000};

// A parsed "stun:" URL.
struct StunServer {
    std::string host;  // without brackets
    uint16_t port = 3478;
};
// "stun:HOST", "stun:HOST:PORT", "stun:[V6]:PORT"; a "?..." query is ignored. Other
// schemes (turn:, stuns:) are not ours and give std::nullopt, as does a malformed URL.
std::optional<StunServer> parseStunUrl(std::string_view url);

// Kernel buffer sizes asked for every socket of a connection (host bases and
// server-reflexive sockets alike: any of them may become the selected pair's).
//
// Sending: a 200,000-byte frame leaves as about 170 datagrams of about 1,200 bytes, and the
// kernel charges each datagram's whole allocation (a little over 2 KB for 1,200 bytes) until
// the interface has sent it, so one frame's burst takes about 350 KB. A full send buffer
// loses the datagram (UDP never waits) and SCTP then waits for a retransmission timeout.
// 1 MiB holds the bursts of about three frames.
//
// Receiving: the phone acknowledges every second packet, so a frame brings about 85 small
// SACK datagrams, and at 30 frames/s that is about 2,600 a second on one connection. Each
// small datagram is charged about 1 KB (the kernel's bookkeeping outweighs the payload),
// about 2.6 MB/s of buffer. A lost SACK stalls the sender on a timer, so the buffer must
// ride out the moments the owner thread is not running (busy sending, or off the CPU on
// a loaded machine): 1 MiB is about 400 ms of that stream.
//
// What the system grants: Windows grants the request (its documented Winsock default is
// 8 KB, fewer than ten such datagrams). Linux doubles the request but first caps it at
// net.core.rmem_max / wmem_max, 212,992 by default, so there a socket gets 425,984
// bytes: twice the default of 212,992, about 160 ms of the SACK stream, which the owner
// loop's reading between sends (ice_transport.cpp) keeps well ahead of. Where an
// administrator has raised the caps, the full 1 MiB is used; the bridge never asks for
// privileges to pass them.
inline constexpr int kConnectionReceiveBuffer = 1 << 20;
inline constexpr int kConnectionSendBuffer = 1 << 20;

// A socket candidates are gathered on, and that ICE checks are sent from.
struct GatherBase {
    net::UdpSocket socket;
    net::SocketAddress local;  // bound address and port; the wildcard for STUN sockets
    bool host = true;          // bound to an interface address (host) or a STUN socket
};

struct GatheredCandidate {
    CandidateType type = CandidateType::Host;
    net::SocketAddress address;
    std::optional<net::SocketAddress> related;  // server-reflexive: wildcard and base port
    int base = 0;                               // index into the gatherer's bases
    bool signal = true;  // false for IPv6 link-local host candidates: used, never signalled
};

// A candidate, or (no candidate) the single completion report, always last.
struct GatherEvent {
    std::optional<GatheredCandidate> candidate;
};

struct GatherTransmit {
    int base = 0;
    net::SocketAddress to;
    std::vector<uint8_t> bytes;
};

struct GathererEnv {
    std::function<Result<std::vector<net::LocalAddress>>()> localAddresses;
    std::function<Result<net::UdpSocket>(const net::SocketAddress&)> bindSocket;
    // Blocking lookup; runs on a helper thread, so it must not capture the gatherer.
    std::function<Result<std::vector<net::IpAddress>>(const std::string&, net::Family)> resolve;
    // Starts a task off the owner's thread; the default is a detached std::thread.
    std::function<void(std::function<void()>)> runDetached;
    std::function<stun::TransactionId()> newTransactionId;

    // The real network for every member left empty.
    static GathererEnv real();
};

class Gatherer {
  public:
    // `stunUrls` from the configuration; `wake` is called (from a helper thread, possibly
    // while the gatherer's lookup state is locked: it must only signal the owner, e.g.
    // Waker::wake) when a lookup has finished and handleTimeout() has work.
    Gatherer(std::vector<std::string> stunUrls, std::function<void()> wake,
             GathererEnv env = GathererEnv::real());
    ~Gatherer();
    Gatherer(const Gatherer&) = delete;
    Gatherer& operator=(const Gatherer&) = delete;

    // Opens the host sockets and reports their candidates, and starts every lookup.
    void start(GatherTime now);
    // A datagram that arrived on base `base`. True when it was the answer to one of our
    // Binding requests (then it is ours and goes nowhere else).
    bool handleDatagram(GatherTime now, int base, const net::SocketAddress& from,
                        std::span<const uint8_t> bytes);
    // Takes in finished lookups, retransmits, gives up; call at pollTimeout() and after a
    // wake.
    void handleTimeout(GatherTime now);
    // Ends gathering at once: lookups in progress are abandoned (not waited for), no more
    // requests go out and no more events (the completion report included) are produced.
    // The bases stay open.
    void stop();

    std::optional<GatherTransmit> pollTransmit();
    std::optional<GatherEvent> pollEvent();
    // The next retransmission or give-up; std::nullopt while only lookups are pending.
    std::optional<GatherTime> pollTimeout() const;

    bool isComplete() const { return completeReported_; }
    // Bases are only ever added (by start() and handleTimeout(), on the owner's thread),
    // never moved or removed: a base's index and address stay valid for the gatherer's life.
    int baseCount() const { return int(bases_.size()); }
    GatherBase& base(int i) { return *bases_[size_t(i)]; }

    // Shared between the gatherer and one lookup's helper thread.
    struct ResolveSlot;

  private:
    enum class AttemptState { Resolving, Sending, Done };
    struct Attempt {
        StunServer server;
        net::Family family = net::Family::V4;
        AttemptState state = AttemptState::Resolving;
        std::shared_ptr<ResolveSlot> slot;
        net::SocketAddress serverAddress;
        int base = -1;
        stun::TransactionId tid{};
        GatherTime firstSend{};
        size_t sent = 0;  // requests sent so far (index into kStunSendOffsets)
    };

    void beginSending(GatherTime now, Attempt& a, const net::IpAddress& server);
    void sendRequest(const Attempt& a);
    void report(GatheredCandidate c);
    void maybeComplete();

    std::vector<std::string> urls_;
    std::function<void()> wake_;
    GathererEnv env_;
    std::vector<std::unique_ptr<GatherBase>> bases_;
    std::vector<Attempt> attempts_;
    std::vector<GatheredCandidate> reported_;  // for dropping duplicates
    std::deque<GatherTransmit> transmits_;
    std::deque<GatherEvent> events_;
    bool started_ = false;
    bool stopped_ = false;
    bool completeReported_ = false;
};

// Drives one gatherer on the calling thread with real sockets and time until it completes
// or `limit` passes: for benchmarks, tools and live tests (a connection's driver runs its
// own loop instead). Events in order, the completion report included when it came.
struct GatherRun {
    std::vector<GatherEvent> events;
    std::chrono::microseconds elapsed{0};  // start to completion (or to the limit)
    bool complete = false;
};
Result<GatherRun> runGathering(std::vector<std::string> stunUrls, std::chrono::milliseconds limit,
                               GathererEnv env = GathererEnv::real());

}  // namespace rtc
