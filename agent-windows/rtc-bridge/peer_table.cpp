#include "peer_table.h"

#include <thread>
#include <utility>

#include "platform/record_heap.h"
#include "platform/thread_name.h"

namespace bridge {

std::mutex peersMu;
std::map<std::string, Peer> peers;
std::int64_t frameIn = 0;
std::int64_t frameOut = 0;
RunOnce tickOnce;

void RunOnce::call(const std::function<void()>& fn) {
    {
        std::lock_guard<std::mutex> lock(onceMu_);
        if (done_) return;
        // Set before `fn` runs, so a concurrent second caller returns at once, perhaps while `fn`
        // is still running.
        done_ = true;
    }
    fn();
}

void RunOnce::rearmForTests() {
    std::lock_guard<std::mutex> lock(onceMu_);
    done_ = false;
}

Peer* findPeer(const std::string& phoneID) {
    auto it = peers.find(phoneID);
    return it == peers.end() ? nullptr : &it->second;
}

Peer& findOrCreatePeer(const std::string& phoneID) {
    // Records stay for the life of the process, so they live apart from the memory that
    // comes and goes (platform/record_heap.h).
    platform::RecordScope keep;
    auto [it, inserted] = peers.try_emplace(phoneID);
    if (inserted) it->second.phoneID = phoneID;
    return it->second;
}

namespace {

RuntimePtr productionRuntime() {
    auto rt = std::make_shared<Runtime>();
    rt->now = [] { return Runtime::Clock::now(); };
    rt->sleepUntil = [](Runtime::Clock::time_point deadline) {
        std::this_thread::sleep_until(deadline);
        return true;
    };
    // The bridge's own threads (offers, grace timers, the ticker) end with the process,
    // which exits without joining anything. Each gets a name of its own: a thread takes
    // the name of the one that starts it, and grace timers and the ticker are started from
    // the stack's handler threads, whose name would make them look like its pool.
    rt->spawnThread = [](std::function<void()> fn) {
        std::thread([fn = std::move(fn)] {
            platform::setThreadName(kBridgeThreadName);
            fn();
        }).detach();
    };
    rt->createConnection = [](const rtc::Configuration& config) {
        return rtc::createPeerConnection(config);
    };
    rt->prepareConnections = [] { rtc::prepareConnections(); };
    return rt;
}

std::mutex runtimeMu;
RuntimePtr runtimeInForce;

}  // namespace

RuntimePtr currentRuntime() {
    std::lock_guard<std::mutex> lock(runtimeMu);
    if (!runtimeInForce) runtimeInForce = productionRuntime();
    return runtimeInForce;
}

void setRuntime(RuntimePtr rt) {
    std::lock_guard<std::mutex> lock(runtimeMu);
    runtimeInForce = std::move(rt);
}

void resetPeerTableForTests() {
    // Declared outside the lock's scope, so the old records are destroyed after peersMu is
    // released.
    std::map<std::string, Peer> dropped;
    {
        std::lock_guard<std::mutex> lock(peersMu);
        dropped.swap(peers);
        frameIn = 0;
        frameOut = 0;
    }
    tickOnce.rearmForTests();
}

}  // namespace bridge
