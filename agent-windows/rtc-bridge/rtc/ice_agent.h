// The full ICE agent (RFC 8445), sans-IO: it owns no socket, thread or clock. The driver
// feeds it datagrams and the current time and drains what it wants sent, the events it
// produced and the time at which it next wants handleTimeout().
//
// One data stream, one component, UDP only. Roles: controlled against a normal offer,
// controlling against an ICE-lite peer (regular nomination of the first pair whose check
// succeeds). Role conflicts are resolved with the tie-breaker (RFC 8445 7.3.1.1, 7.2.5.1).
//
// State reporting (never the same state twice in a row, never "completed"):
//   start()                          -> "checking"
//   a pair nominated and succeeded   -> "connected"
//   at a 2 s check, >5 s silence on the selected pair -> "disconnected"
//   any packet on the selected pair while disconnected -> "connected"
//   at a 2 s check while disconnected, >30 s silence   -> "failed" (final)
//   >30 s of checking without a selected pair         -> "failed" (final)
//   close() after start()            -> "closed" (final)
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rtc/candidate.h"
#include "rtc/net.h"
#include "rtc/peer_connection.h"
#include "rtc/stun.h"

namespace rtc {

using IceClock = std::chrono::steady_clock;
using IceTime = IceClock::time_point;

// Timers and limits of the agent; each names the rule it implements.
namespace ice_timing {
// RFC 8445 14.2: pacing of ordinary and triggered checks (Ta, its default) while the
// state is "checking": they go at least this far apart, and at once when the last went
// longer ago. Only a reply to the phone's own check goes without waiting (handleRequest).
constexpr auto kCheckInterval = std::chrono::milliseconds(50);
// Controlled, our first ordinary check from a host socket waits this long after checking
// starts, unless a check of the phone's comes first. Our candidates reach the phone
// through the host after the answer, so a check that leaves at once tends to arrive
// before them; the phone then learns that address as peer-reflexive, and when the same
// address comes by signalling some stacks keep both, with a pair of top priority that
// never succeeds and that holds up their nomination until their next tick. The phone's
// own first check shows that it has our candidates; it is answered with our check at
// once anyway. On a LAN the phone's check comes well within the hold. Checks from a
// server-reflexive socket do not wait: behind a NAT that filters, nothing of the
// phone's can reach us before one of them has left (see checkRank). Behind a NAT, on
// the LAN as across it, their source as the phone sees it is no candidate that is
// still on its way (on the LAN: our LAN address with the wildcard socket's port), so
// they make no signalled twin; only a PC without NAT, whose server-reflexive candidate
// is that very source, may have one made at a phone that nominates at its tick.
// Why 40 ms: behind a firewall on the PC that lets in only replies (IPv6 without NAT,
// where no server-reflexive socket exists), the phone's checks are dropped until one of
// ours has left, so the whole hold is set-up time (at 100 ms the bridge came 60-70 ms
// after a browser PC there, now level with it); pion and Chromium phones on a LAN, whose
// host hands our candidates on at once, connect as fast as with 100 ms.
constexpr auto kFirstCheckHold = std::chrono::milliseconds(40);
// Once a pair is selected: a check every 2 s judges liveness and sends a Binding request
// on the selected pair (keep-alive, RFC 8445 11, and consent, RFC 7675).
constexpr auto kKeepaliveInterval = std::chrono::seconds(2);
// Data sent to the phone on the selected pair that nothing from the phone has followed
// for this long: a phone's SACK comes within its delayed-ack time (200 ms at most in the
// stacks phones run), so the path has most likely died. From then on a Binding request
// goes every kQuickConsentInterval besides the 2 s ones, until the phone answers one:
// its answer shows both directions carry again, and the layers above resume at once
// rather than when their own backed-off timers next try (SCTP's waits up to 2 s). The
// 2 s checks alone still judge "disconnected" and "failed". An idle phone never sees
// these; one that sends now and then (its input) may get one after our acknowledgement
// of its message, which it answers at once.
constexpr auto kQuickConsentAfter = std::chrono::milliseconds(500);
// Five small requests a second: enough to find the path back within a round trip or so
// of its return, few enough for a path that is most likely dead.
constexpr auto kQuickConsentInterval = std::chrono::milliseconds(200);
// For at most this long per silence: longer, and the link has been given up above (the
// disconnected time-out plus a grace of the same length), so a phone that has gone for
// good gets 50 such requests, not one every 200 ms until "failed".
constexpr auto kQuickConsentSpan = std::chrono::seconds(10);
// Silence on the selected pair for more than this gives "disconnected".
constexpr auto kDisconnectedTimeout = std::chrono::seconds(5);
// Silence for more than this (25 s failed time-out after the 5 s) gives "failed".
constexpr auto kFailedTimeout = std::chrono::seconds(30);
// Checking for more than this with no selected pair gives "failed".
constexpr auto kCheckingTimeout = std::chrono::seconds(30);
// Check transactions: first retransmission after 500 ms (RFC 8445 14.3 floor) or after
// Ta for every pair waiting or in progress when that is longer (14.3's RTO, so that
// retransmissions of many pairs add no burst to the paced checks), doubling, capped,
// at most 7 sends (RFC 8489 6.2.1 Rc) before the pair fails.
constexpr auto kCheckRto = std::chrono::milliseconds(500);
constexpr auto kCheckRtoMax = std::chrono::milliseconds(1600);
constexpr int kCheckMaxSends = 7;
// RFC 8445 6.1.2.5: a check list of at most 100 pairs; the lowest priority ones go.
constexpr size_t kMaxPairs = 100;
// Controlled, once a pair is selected: a nomination of a pair whose remote address the
// phone never signalled (learned from a check only) moves the session only after the
// selected pair has carried nothing from the phone for this long. A live pair carries
// the phone's reply to our keep-alive every 2 s, so this is two replies missed in a row,
// and it stays below the 5 s of silence that gives "disconnected".
constexpr auto kSelectedQuietBeforeMove = std::chrono::seconds(4);
// Transaction IDs of the phone's recent checks, kept to recognise a check sent again from
// another address (STUN has no replay protection of its own). A few seconds of checking
// or many minutes of keep-alives.
constexpr size_t kRecentRequests = 512;
}  // namespace ice_timing

// Random bytes, injectable for tests; the default draws from OpenSSL's CSPRNG.
using RandomSource = std::function<void(uint8_t* out, size_t size)>;
RandomSource defaultRandomSource();

// A string of `length` letters a-z A-Z, uniform, from `random`.
std::string randomIceString(size_t length, const RandomSource& random);

struct IceCredentials {
    std::string ufrag;  // 16 letters for ours
    std::string pwd;    // 32 letters for ours
};
// Fresh local credentials: ufrag of 16 and password of 32 letters.
IceCredentials generateIceCredentials(const RandomSource& random);

struct IceAgentConfig {
    IceCredentials local;
    // True only when the remote description declares ICE-lite.
    bool remoteIsLite = false;
    RandomSource random;  // defaultRandomSource() when empty
};

// A datagram to send from the local socket `socketId`.
struct IceTransmit {
    int socketId = -1;
    net::SocketAddress to;
    std::vector<uint8_t> bytes;
};

struct SelectedPair {
    int socketId = -1;
    net::SocketAddress remote;
    bool operator==(const SelectedPair&) const = default;
};

struct IceAgentEvent {
    // PhoneHeard: an authenticated STUN message from the phone on the selected pair (its
    // request, or its answer to one of ours) after more than kQuickConsentAfter without a
    // packet there, or while quick consent requests go: the path to the phone carries
    // again.
    enum class Kind { StateChanged, SelectedPairChanged, PhoneHeard };
    Kind kind = Kind::StateChanged;
    IceState state = IceState::New;  // StateChanged
    SelectedPair pair;               // SelectedPairChanged
};

class IceAgent {
  public:
    explicit IceAgent(IceAgentConfig config);

    const IceCredentials& localCredentials() const { return config_.local; }
    bool isControlling() const { return controlling_; }
    uint64_t tieBreaker() const { return tieBreaker_; }
    IceState state() const { return state_; }
    std::optional<SelectedPair> selectedPair() const;

    // The remote description's credentials; needed before checks can be sent.
    void setRemoteCredentials(IceCredentials remote);
    // Before start(): a remote ICE-lite agent makes us the controlling agent.
    void setRemoteIsLite(bool lite);
    // Begins checking ("checking" is reported). Called once the offer is set.
    void start(IceTime now);
    // Immediate close: "closed" if started, then the agent is inert.
    void close();

    // A local socket that takes part in checks: host sockets and the wildcard sockets of
    // server-reflexive candidates alike. `type` gives the local candidate's priority.
    void addLocalBase(int socketId, const net::SocketAddress& local, CandidateType type);
    // A remote candidate that parsed as accepted (or resolved by mDNS). Candidates that are
    // not UDP or carry no IP address are ignored.
    void addRemoteCandidate(const RemoteCandidate& c);

    // A STUN datagram received on `socketId` from `from`.
    void handleStun(IceTime now, int socketId, const net::SocketAddress& from,
                    std::span<const uint8_t> bytes);
    // Any other datagram from the phone (DTLS, SCTP inside it): it proves the pair alive.
    void handleActivity(IceTime now, int socketId, const net::SocketAddress& from);
    // A datagram of the layers above (DTLS) has gone to the phone on the selected pair.
    void handleDataSent(IceTime now);
    void handleTimeout(IceTime now);

    std::optional<IceTransmit> pollTransmit();
    std::optional<IceAgentEvent> pollEvent();
    std::optional<IceTime> pollTimeout() const;

    // For tests and logs.
    size_t pairCount() const { return pairs_.size(); }
    // A pair whose check of ours has succeeded: data from the phone is taken on it even
    // while another pair is selected (RFC 8445 12), since the phone may already send on
    // the pair it nominated before its nomination has reached us.
    bool isValidPair(int socketId, const net::SocketAddress& remote) const;
    size_t remoteCandidateCount() const { return remotes_.size(); }

  private:
    enum class PairState { Frozen, Waiting, InProgress, Succeeded, Failed };
    struct Base {
        int socketId;
        net::SocketAddress address;
        CandidateType type;
    };
    struct Remote {
        net::SocketAddress address;
        CandidateType type;
        uint32_t priority;
    };
    struct Pair {
        int socketId;
        net::SocketAddress remote;
        // What checkRank reads: the local base's and the remote candidate's types.
        CandidateType localType = CandidateType::Host;
        CandidateType remoteType = CandidateType::Host;
        uint32_t localPriority;
        uint32_t remotePriority;
        uint64_t priority = 0;
        PairState state = PairState::Waiting;
        bool nominateOnSuccess = false;  // USE-CANDIDATE seen before our check succeeded
        bool nominated = false;
        bool useCandidateSent = false;  // controlling: the current check nominates
        bool repliedAtOnce = false;     // a plain check of the phone's got our check at once
        // The remote address came by signalling (or was one of those already), not only
        // from a check of the phone's.
        bool remoteSignalled = false;
    };
    struct SeenRequest {
        stun::TransactionId id;
        int socketId;
        net::SocketAddress from;
    };
    struct Transaction {
        stun::TransactionId id;
        int socketId;
        net::SocketAddress to;
        std::vector<uint8_t> bytes;
        IceTime nextSend;
        std::chrono::milliseconds rto;
        int sends = 0;
        bool retransmit = true;
        bool keepalive = false;
        bool nominating = false;
        bool controllingAtSend = false;
        IceTime deadline;  // after the last send: give up
    };

    using PairKey = std::pair<int, net::SocketAddress>;

    void setState(IceState s);
    bool active() const { return started_ && !closed_ && state_ != IceState::Failed; }
    // Whether a packet on this socket from this address is on the selected pair.
    bool onSelected(int socketId, const net::SocketAddress& from) const {
        return selected_ && selected_->first == socketId && selected_->second == from;
    }
    uint64_t pairPriority(uint32_t local, uint32_t remote) const;
    void recomputePriorities();
    Pair* findPair(int socketId, const net::SocketAddress& remote);
    Pair* addPair(const Base& b, const Remote& r);
    void prunePairs();
    bool compatible(const Base& b, const net::SocketAddress& remote) const;
    const Base* findBase(int socketId) const;

    void handleRequest(IceTime now, int socketId, const net::SocketAddress& from,
                       std::span<const uint8_t> bytes, const stun::Message& m);
    void handleResponse(IceTime now, int socketId, const net::SocketAddress& from,
                        std::span<const uint8_t> bytes, const stun::Message& m);
    // The success response to `req`, naming `to` as its mapped address.
    void sendSuccess(int socketId, const net::SocketAddress& to, const stun::Message& req);
    void sendError(int socketId, const net::SocketAddress& to, const stun::Message& req, int code,
                   const char* reason, bool authenticated, std::vector<uint16_t> unknown = {});
    // A check without `retransmit` is sent once and given up after the keep-alive interval.
    void startCheck(IceTime now, Pair& p, bool keepalive, bool nominate, bool retransmit = true);
    // Queues the pair's check for the pacer, or with `immediate` sends it now.
    void triggerCheck(IceTime now, Pair& p, bool immediate = false);
    void onCheckSucceeded(IceTime now, Pair& p, const Transaction& t);
    void selectPair(IceTime now, Pair& p);
    // Controlled, a pair selected: whether the phone's nomination of `p` may move us there.
    bool mayFollowNomination(IceTime now, const Pair& p) const;
    // True for a request already seen from another address: a replay.
    bool isReplayedRequest(int socketId, const net::SocketAddress& from,
                           const stun::TransactionId& id);
    void noteActivity(IceTime now, int socketId, const net::SocketAddress& from);
    // The order of ordinary checks: lower ranks first, then by pair priority.
    static int checkRank(const Pair& p);
    bool checksBefore(const Pair& a, const Pair& b) const;
    // The first retransmission time of a new check (RFC 8445 14.3).
    std::chrono::milliseconds checkRto() const;
    void paceChecks(IceTime now);
    // Sends the check the pacer owes next, if any; with `reflexiveBaseOnly` (during the
    // first check hold) only one from a server-reflexive socket.
    bool sendPacedCheck(IceTime now, bool reflexiveBaseOnly);
    // Work appeared: the next paced check may go as soon as the interval allows.
    void wakePacer();
    void runTransactions(IceTime now);
    // The quick consent requests (kQuickConsentAfter): starts, sends and ends them.
    void runQuickConsent(IceTime now);
    void notePhoneHeard(IceTime now, int socketId, const net::SocketAddress& from);
    void switchRole(bool controlling);

    IceAgentConfig config_;
    std::optional<IceCredentials> remote_;
    bool controlling_ = false;
    uint64_t tieBreaker_ = 0;
    bool started_ = false;
    bool closed_ = false;
    IceState state_ = IceState::New;
    IceTime startedAt_{};
    bool heardFromPhone_ = false;  // a request of the phone's has passed its integrity check

    std::vector<Base> bases_;
    std::vector<Remote> remotes_;
    std::list<Pair> pairs_;  // stable addresses; order is irrelevant
    std::deque<PairKey> triggered_;
    std::map<stun::TransactionId, Transaction> transactions_;

    std::optional<PairKey> selected_;
    IceTime lastReceived_{};
    // Nominations not followed while the selected pair was alive (mayFollowNomination);
    // the first packet on such a pair after the selected one has gone quiet moves us there.
    bool deferredNomination_ = false;
    std::deque<SeenRequest> seenRequests_;
    std::optional<IceTime> nextPace_;
    std::optional<IceTime> lastPacedCheck_;
    std::optional<IceTime> nextKeepalive_;
    // Data sent on the selected pair with nothing from the phone since: when the first was.
    std::optional<IceTime> unansweredSince_;
    // While quick consent requests go: when the next one is due, and when they stop.
    std::optional<IceTime> nextQuickConsent_;
    IceTime quickConsentEnd_{};
    // A run of them ended unanswered: none again until the phone answers a request of ours.
    bool quickConsentSpent_ = false;

    std::deque<IceTransmit> out_;
    std::deque<IceAgentEvent> events_;
};

}  // namespace rtc
