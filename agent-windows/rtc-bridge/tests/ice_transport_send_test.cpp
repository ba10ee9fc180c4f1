// The ICE transport when its socket refuses sends as a full send buffer does (EAGAIN,
// WSAEWOULDBLOCK), on every platform: a loopback socket never does, so the send buffer is
// played by a net::SendGate that the test opens and closes. Nothing is lost, the order is
// kept, and while the socket has no room the transport waits for it instead of trying
// again and again.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>

#include "rtc/ice_transport.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;

constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();

// Room for a number of datagrams (taken as they go), none, or unlimited; and what the
// transport did with it.
class ScriptedGate : public net::SendGate {
  public:
    size_t admit(std::span<const net::OutgoingDatagram> batch) override {
        std::lock_guard lock(mu_);
        ++attempts_;
        if (room_ == 0) {
            // Tried again after a refusal with no room reported in between: a busy loop.
            if (refusedSinceRoom_) ++retriesWithoutRoom_;
            refusedSinceRoom_ = true;
            ++refusals_;
            pollsAtLastRefusal_ = pollsWithoutRoom_;
            cv_.notify_all();
            return 0;
        }
        const size_t n = std::min(room_, batch.size());
        if (room_ != kUnlimited) room_ -= n;
        admitted_ += n;
        return n;
    }
    bool hasRoom() override {
        std::lock_guard lock(mu_);
        if (room_ > 0) {
            refusedSinceRoom_ = false;
            return true;
        }
        ++pollsWithoutRoom_;
        cv_.notify_all();
        return false;
    }

    void setRoom(size_t n) {
        std::lock_guard lock(mu_);
        room_ = n;
    }
    struct Counts {
        size_t attempts, refusals, admitted, pollsWithoutRoom, retriesWithoutRoom;
    };
    Counts counts() {
        std::lock_guard lock(mu_);
        return {attempts_, refusals_, admitted_, pollsWithoutRoom_, retriesWithoutRoom_};
    }
    // Until the transport has been refused `refusals` times in all and has since waited
    // for room at least once.
    bool waitBlocked(size_t refusals) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 20s, [&] {
            return refusals_ >= refusals && refusedSinceRoom_ &&
                   pollsWithoutRoom_ > pollsAtLastRefusal_;
        });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    size_t room_ = kUnlimited;
    bool refusedSinceRoom_ = false;
    size_t attempts_ = 0, refusals_ = 0, admitted_ = 0, pollsWithoutRoom_ = 0;
    size_t retriesWithoutRoom_ = 0;
    size_t pollsAtLastRefusal_ = 0;
};

struct Endpoint {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<IceState> states;
    std::vector<std::string> candidates;
    bool gathered = false;
    std::vector<std::vector<uint8_t>> data;
    std::unique_ptr<IceTransport> t;

    explicit Endpoint(std::shared_ptr<net::SendGate> gate = nullptr) {
        IceTransportConfig config;
        GathererEnv env;
        env.localAddresses = []() -> Result<std::vector<net::LocalAddress>> {
            net::LocalAddress a;
            a.interfaceName = "lo";
            a.interfaceIndex = 1;
            a.address = net::IpAddress::loopback(net::Family::V4);
            return std::vector<net::LocalAddress>{a};
        };
        env.bindSocket = [gate](const net::SocketAddress& at) {
            net::SocketOptions opts;
            opts.sendGate = gate;
            return net::UdpSocket::bind(at, opts);
        };
        config.gathererEnv = env;
        IceTransportCallbacks cb;
        cb.onLocalCandidate = [this](std::optional<std::string> c) {
            std::lock_guard lock(mu);
            if (c)
                candidates.push_back(*c);
            else
                gathered = true;
            cv.notify_all();
        };
        cb.onStateChange = [this](IceState s) {
            std::lock_guard lock(mu);
            states.push_back(s);
            cv.notify_all();
        };
        cb.onData = [this](std::span<const uint8_t> b) {
            std::lock_guard lock(mu);
            data.emplace_back(b.begin(), b.end());
            cv.notify_all();
        };
        auto r = IceTransport::create(std::move(config), cb);
        EXPECT_TRUE(r) << r.message();
        if (r) t = std::move(r.value());
    }

    template <class Pred>
    bool waitFor(Pred pred) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 20s, [&] { return pred(); });
    }
    // Runs `fn` on the transport's owner thread and waits until it has run.
    void runOnOwner(std::function<void()> fn) {
        std::promise<void> ran;
        t->post([&] {
            fn();
            ran.set_value();
        });
        ran.get_future().wait();
    }
};

void connectPair(Endpoint& a, Endpoint& b) {
    a.t->setRemoteParameters(b.t->localCredentials(), false);
    b.t->setRemoteParameters(a.t->localCredentials(), false);
    for (Endpoint* e : {&a, &b}) {
        e->t->startGathering();
        e->t->start();
    }
    ASSERT_TRUE(a.waitFor([&] { return a.gathered; }));
    ASSERT_TRUE(b.waitFor([&] { return b.gathered; }));
    for (auto& c : b.candidates) EXPECT_TRUE(a.t->addRemoteCandidate(c));
    for (auto& c : a.candidates) EXPECT_TRUE(b.t->addRemoteCandidate(c));
    auto connected = [](Endpoint& e) {
        return std::find(e.states.begin(), e.states.end(), IceState::Connected) != e.states.end();
    };
    ASSERT_TRUE(a.waitFor([&] { return connected(a); }));
    ASSERT_TRUE(b.waitFor([&] { return connected(b); }));
}

std::vector<uint8_t> datagram(uint32_t seq) {
    std::vector<uint8_t> d(40 + (seq * 37) % 900, uint8_t(seq * 7));
    d[0] = 23;  // DTLS application data: handed up
    d[1] = uint8_t(seq >> 8);
    d[2] = uint8_t(seq);
    return d;
}

// A's socket refuses while a task of A's queues 200 datagrams; then it takes 50 and
// refuses again; then it takes everything. B gets all 200, whole and in order. While the
// socket has no room (also over 20 wake-ups of A's loop by tasks of its own) A sends
// nothing and waits for room; it tries again only once room is reported.
TEST(IceTransportSend, RefusedSendsWaitForRoomAndLoseNothing) {
    auto gate = std::make_shared<ScriptedGate>();
    Endpoint a(gate), b;
    connectPair(a, b);
    constexpr uint32_t kDatagrams = 200;
    constexpr size_t kPartialRoom = 50;
    constexpr size_t kWakes = 20;

    gate->setRoom(0);
    const ScriptedGate::Counts atClose = gate->counts();
    a.runOnOwner([&] {
        // Queued even though the socket refuses: send() only fails for a full queue.
        for (uint32_t i = 0; i < kDatagrams; ++i) EXPECT_TRUE(a.t->send(datagram(i)));
    });
    ASSERT_TRUE(gate->waitBlocked(atClose.refusals + 1));

    // Each task wakes A's loop for one more turn; no turn may try to send.
    const ScriptedGate::Counts blocked = gate->counts();
    for (size_t i = 0; i < kWakes; ++i) a.runOnOwner([] {});
    const ScriptedGate::Counts afterWakes = gate->counts();
    EXPECT_EQ(afterWakes.attempts, blocked.attempts);
    // A wait for room on every turn, and no more turns than the wake-ups, the phone's
    // datagrams and the timers give (a loop that spun would make thousands).
    EXPECT_GE(afterWakes.pollsWithoutRoom - blocked.pollsWithoutRoom, kWakes);
    EXPECT_LE(afterWakes.pollsWithoutRoom - blocked.pollsWithoutRoom, 5 * kWakes);
    {
        std::lock_guard lock(b.mu);
        EXPECT_TRUE(b.data.empty());
    }

    // Room for part of the queue: that part leaves, the rest waits again.
    gate->setRoom(kPartialRoom);
    a.t->post([] {});  // room freed wakes a waiting sender, as the system does
    ASSERT_TRUE(gate->waitBlocked(afterWakes.refusals + 1));
    EXPECT_EQ(gate->counts().admitted - atClose.admitted, kPartialRoom);

    gate->setRoom(kUnlimited);
    a.t->post([] {});
    ASSERT_TRUE(b.waitFor([&] { return b.data.size() >= kDatagrams; }));
    a.t->close();
    b.t->close();
    EXPECT_EQ(gate->counts().retriesWithoutRoom, 0u);
    std::lock_guard lock(b.mu);
    ASSERT_EQ(b.data.size(), kDatagrams);
    for (uint32_t i = 0; i < kDatagrams; ++i) ASSERT_EQ(b.data[i], datagram(i)) << i;
}

}  // namespace
}  // namespace rtc
