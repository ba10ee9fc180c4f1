// The peer table: one Peer per phone that has ever offered, the process-wide frame
// counters, the watch ticker's run-once guard, and the runtime (clock, sleeping, threads,
// connection factory) that every timed or threaded part of the bridge goes through.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/peer_connection.h"

namespace bridge {

struct Peer {
    std::string phoneID;
    rtc::PeerConnectionPtr pc;
    std::shared_ptr<rtc::DataChannel> dcFrames;
    std::shared_ptr<rtc::DataChannel> dcCtl;
    std::shared_ptr<rtc::DataChannel> dcLoxen;
    bool framesEnabled = true;
    std::int64_t framesSent = 0;
    bool fallen = false;
    std::int64_t gen = 0;
    std::vector<std::string> pending;
};

// Guards `peers` and every field of every Peer. Taken before outMu (inside emit), never
// while it is held.
extern std::mutex peersMu;
// Records are never removed, and std::map never moves its nodes, so a Peer* stays valid
// for the life of the process.
extern std::map<std::string, Peer> peers;
// Touched only by the frame fan-out on the main thread.
extern std::int64_t frameIn;
extern std::int64_t frameOut;

// A run-once guard that tests can re-arm; std::once_flag cannot be reset.
class RunOnce {
  public:
    // Runs `fn` if no earlier call has run it.
    void call(const std::function<void()>& fn);
    void rearmForTests();

  private:
    std::mutex onceMu_;
    bool done_ = false;
};
extern RunOnce tickOnce;

// Under peersMu: the phone's Peer, or nullptr.
Peer* findPeer(const std::string& phoneID);
// Under peersMu: the phone's Peer, created (frames enabled, all else empty) when absent.
Peer& findOrCreatePeer(const std::string& phoneID);

// Everything that waits, starts a thread or builds a connection. Production uses the real
// clock, detached threads and the stack's factory; unit tests swap in a fake clock whose
// sleeps end when the test advances time.
// The name of every thread the bridge starts itself (offers, grace timers, the ticker).
inline constexpr const char* kBridgeThreadName = "loxen-bridge";

struct Runtime {
    using Clock = std::chrono::steady_clock;
    std::function<Clock::time_point()> now;
    // Sleeps until `deadline` (at once when it has passed). Returns false only when a test
    // runtime shuts down; the sleeping thread then stops without acting.
    std::function<bool(Clock::time_point deadline)> sleepUntil;
    // Runs `fn` on a new thread of its own, without waiting for it.
    std::function<void(std::function<void()> fn)> spawnThread;
    std::function<rtc::Result<rtc::PeerConnectionPtr>(const rtc::Configuration&)> createConnection;
    // The stack's one-time set-up, run by each offer while it settles; may be empty.
    std::function<void()> prepareConnections;
};
using RuntimePtr = std::shared_ptr<const Runtime>;

// The runtime in force. Every thread copies it once and keeps using that copy, so a test
// that swaps runtimes never pulls the clock from under a running thread.
RuntimePtr currentRuntime();
// nullptr restores the production runtime.
void setRuntime(RuntimePtr rt);

// Empties the table, zeroes the counters and re-arms tickOnce. Tests only, with no thread
// of the bridge running.
void resetPeerTableForTests();

}  // namespace bridge
