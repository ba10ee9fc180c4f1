/*
 * Runs the bridge's offer path in a test, with fake time and a fake connection stack behind the
 * runtime. SetUp() and TearDown() swap the runtime and the output sink in and out. The helpers
 * build on one another, from offerLine() through startOffer() and answer() to connect(). From
 * startOffer() on, they wait for the clock's threads to settle before the test looks at any state.
 */
#include "bridge_fixture.h"

#include <mutex>
#include <thread>

#include "phone_link.h"

namespace bridge::testing {

void BridgeTest::SetUp() {
    resetPeerTableForTests();
    auto rt = std::make_shared<Runtime>();
    // These callbacks hold a bare `this`, so the runtime must not outlive the fixture's use of it;
    // TearDown() drops it once the threads are joined.
    rt->now = [this] { return clock.now(); };
    rt->sleepUntil = [this](Runtime::Clock::time_point t) { return clock.sleepUntil(t); };
    rt->spawnThread = [this](std::function<void()> fn) { clock.spawn(std::move(fn)); };
    rt->createConnection = [this](const rtc::Configuration& c) { return stack.create(c); };
    rt->prepareConnections = [this] {
        std::lock_guard<std::mutex> lock(preparedMu_);
        prepared_.push_back(clock.now());
    };
    setRuntime(rt);
    events().install();
}

std::vector<Runtime::Clock::time_point> BridgeTest::preparedAt() {
    std::lock_guard<std::mutex> lock(preparedMu_);
    return prepared_;
}

void BridgeTest::TearDown() {
    // A writer held by blockOn() would keep its thread from ending, and shutdown() joins every
    // tracked thread, so the release comes first. The sink is removed only when those threads can
    // emit no more.
    events().release();
    clock.shutdown();
    events().uninstall();
    setRuntime(nullptr);
    resetPeerTableForTests();
}

void BridgeTest::offerLine(const std::string& phoneID, const std::string& sdp) {
    handleOffer(sdp, phoneID);
}

void BridgeTest::startOffer(const std::string& phoneID, const std::string& sdp) {
    offerLine(phoneID, sdp);
    clock.waitIdle();
}

std::shared_ptr<FakePeerConnection> BridgeTest::answer(const std::string& phoneID) {
    const std::size_t before = stack.count();
    startOffer(phoneID);
    clock.advanceAndSettle(300ms);
    EXPECT_EQ(stack.count(), before + 1) << "the offer built no connection";
    return stack.last();
}

Phone BridgeTest::connect(const std::string& phoneID) {
    Phone phone;
    phone.pc = answer(phoneID);
    // Null means the stack has built no connection at all; answer() has already failed the test by
    // then.
    if (!phone.pc) return phone;
    phone.pc->fireIceState(rtc::IceState::Checking);
    phone.pc->fireIceState(rtc::IceState::Connected);
    // Announcing hands the channel to the bridge's handler; open() then runs whatever open handler
    // is set by that time.
    phone.frames = phone.pc->announce("frames");
    phone.ctl = phone.pc->announce("ctl");
    phone.loxen = phone.pc->announce("loxen");
    phone.frames->open();
    phone.ctl->open();
    phone.loxen->open();
    clock.waitIdle();
    return phone;
}

PeerView BridgeTest::view(const std::string& phoneID) {
    // One hold of peersMu covers all the copies, so the fields agree with one another.
    std::lock_guard<std::mutex> lock(peersMu);
    PeerView v;
    const Peer* p = findPeer(phoneID);
    if (p == nullptr) return v;
    v.exists = true;
    v.hasPc = static_cast<bool>(p->pc);
    v.hasFrames = static_cast<bool>(p->dcFrames);
    v.hasCtl = static_cast<bool>(p->dcCtl);
    v.hasLoxen = static_cast<bool>(p->dcLoxen);
    v.framesEnabled = p->framesEnabled;
    v.framesSent = p->framesSent;
    v.fallen = p->fallen;
    v.gen = p->gen;
    v.pending = p->pending;
    v.pc = p->pc;
    v.frames = p->dcFrames;
    v.ctl = p->dcCtl;
    v.loxen = p->dcLoxen;
    return v;
}

std::string shortOf(const std::string& phoneID) {
    return shortID(phoneID);
}

bool waitFor(const std::function<bool()>& pred) {
    // Real time, because fake time stands still unless the test advances it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) {
            ADD_FAILURE() << "condition never came true";
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

}  // namespace bridge::testing
