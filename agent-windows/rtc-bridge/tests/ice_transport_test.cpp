// The ICE transport over real sockets on the loopback interface: two of our transports
// connect to each other, pass datagrams, resolve a ".local" name, close promptly even
// while a STUN host name lookup hangs, and wait for room when the socket refuses sends.
#include "rtc/ice_transport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace rtc {
namespace {

using namespace std::chrono_literals;

GathererEnv loopbackOnly() {
    GathererEnv env;
    env.localAddresses = []() -> Result<std::vector<net::LocalAddress>> {
        net::LocalAddress a;
        a.interfaceName = "lo";
        a.interfaceIndex = 1;
        a.address = net::IpAddress::loopback(net::Family::V4);
        return std::vector<net::LocalAddress>{a};
    };
    return env;
}

// One transport and everything its callbacks reported.
struct Endpoint {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<IceState> states;
    std::vector<std::string> candidates;
    int completions = 0;
    std::vector<std::vector<uint8_t>> data;
    int retired = 0;
    std::unique_ptr<IceTransport> t;

    explicit Endpoint(IceTransportConfig config = {}) {
        if (!config.gathererEnv) config.gathererEnv = loopbackOnly();
        IceTransportCallbacks cb;
        cb.onLocalCandidate = [this](std::optional<std::string> c) {
            std::lock_guard lock(mu);
            if (c)
                candidates.push_back(*c);
            else
                ++completions;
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
        cb.onRetire = [this] {
            std::lock_guard lock(mu);
            ++retired;
        };
        auto r = IceTransport::create(std::move(config), cb);
        EXPECT_TRUE(r) << r.message();
        if (r) t = std::move(r.value());
    }

    template <class Pred>
    bool waitFor(Pred pred, std::chrono::seconds limit = 10s) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, limit, [&] { return pred(); });
    }
    bool waitState(IceState s) {
        return waitFor([&] { return std::find(states.begin(), states.end(), s) != states.end(); });
    }
    std::vector<std::string> gathered() {
        EXPECT_TRUE(waitFor([&] { return completions > 0; }));
        std::lock_guard lock(mu);
        return candidates;
    }
};

void exchangeParameters(Endpoint& a, Endpoint& b, bool aSeesLite = false) {
    a.t->setRemoteParameters(b.t->localCredentials(), aSeesLite);
    b.t->setRemoteParameters(a.t->localCredentials(), false);
}

TEST(IceTransport, TwoTransportsConnectAndPassDatagrams) {
    // Both sides controlled at first: the role conflict (RFC 8445 7.3.1.1) must sort out
    // who nominates.
    Endpoint a, b;
    exchangeParameters(a, b);
    a.t->startGathering();
    b.t->startGathering();
    a.t->start();
    b.t->start();
    auto ca = a.gathered();
    auto cb = b.gathered();
    ASSERT_EQ(ca.size(), 1u);
    EXPECT_NE(ca[0].find(" 127.0.0.1 "), std::string::npos);
    EXPECT_NE(ca[0].find(" ufrag " + a.t->localCredentials().ufrag), std::string::npos);
    for (auto& c : cb) EXPECT_TRUE(a.t->addRemoteCandidate(c));
    for (auto& c : ca) EXPECT_TRUE(b.t->addRemoteCandidate(c));
    ASSERT_TRUE(a.waitState(IceState::Connected));
    ASSERT_TRUE(b.waitState(IceState::Connected));

    std::vector<uint8_t> hello = {23, 'h', 'i'};
    std::vector<uint8_t> rtp = {128, 1, 2};  // outside the DTLS range: not handed up
    a.t->post([&] {
        EXPECT_TRUE(a.t->send(rtp));
        EXPECT_TRUE(a.t->send(hello));
    });
    ASSERT_TRUE(b.waitFor([&] { return !b.data.empty(); }));
    {
        std::lock_guard lock(b.mu);
        ASSERT_EQ(b.data.size(), 1u);
        EXPECT_EQ(b.data[0], hello);
    }
    a.t->close();
    b.t->close();
    std::lock_guard la(a.mu), lb(b.mu);
    EXPECT_EQ(a.states,
              (std::vector<IceState>{IceState::Checking, IceState::Connected, IceState::Closed}));
    EXPECT_EQ(b.states,
              (std::vector<IceState>{IceState::Checking, IceState::Connected, IceState::Closed}));
    EXPECT_EQ(a.completions, 1);
}

TEST(IceTransport, CloseAlwaysDeliversClosedWhileTheLoopIsBusy) {
    // close() racing a loop that is awake (running the start tasks, gathering): however
    // the two interleave, the last task runs and "closed" is reported once. The window
    // is narrow (before the fix, about one round in tens of thousands lost its "closed"),
    // so many rounds, each a few microseconds.
    for (int i = 0; i < 3000; ++i) {
        Endpoint a;
        a.t->setRemoteParameters(
            IceCredentials{"abcdefghijklmnop", "abcdefghijklmnopqrstuvwxyzABCDEF"}, false);
        a.t->startGathering();
        a.t->start();
        a.t->post([] {});
        a.t->close();
        std::lock_guard lock(a.mu);
        ASSERT_EQ(std::count(a.states.begin(), a.states.end(), IceState::Closed), 1)
            << "round " << i;
    }
}

// Connects two transports on loopback (both gather, exchange candidates, start).
void connectPair(Endpoint& a, Endpoint& b) {
    exchangeParameters(a, b);
    a.t->startGathering();
    b.t->startGathering();
    a.t->start();
    b.t->start();
    auto ca = a.gathered();
    auto cb = b.gathered();
    for (auto& c : cb) EXPECT_TRUE(a.t->addRemoteCandidate(c));
    for (auto& c : ca) EXPECT_TRUE(b.t->addRemoteCandidate(c));
    ASSERT_TRUE(a.waitState(IceState::Connected));
    ASSERT_TRUE(b.waitState(IceState::Connected));
}

// A connection whose ICE has failed for good (the phone checked and vanished, or never
// answered at all) keeps no socket and no thread: they go once "failed" is reported, while
// the object stays and a later close still reports "closed". The clock of the transport
// is moved on instead of waiting out the 30 s.
TEST(IceTransport, AfterFailingItReleasesItsSocketsAndThreadThenStillReportsClosed) {
    for (bool connectFirst : {false, true}) {
        SCOPED_TRACE(connectFirst ? "connected, then the phone left" : "never connected");
        auto skew = std::make_shared<std::atomic<int64_t>>(0);
        IceTransportConfig config;
        config.now = [skew] { return IceClock::now() + std::chrono::nanoseconds(skew->load()); };
        Endpoint a(std::move(config));
        std::vector<IceState> expected{IceState::Checking};
        std::optional<Endpoint> b;
        if (connectFirst) {
            b.emplace();
            connectPair(a, *b);
            b->t->close();  // the phone is gone: nothing more reaches A
            *skew += std::chrono::nanoseconds(40s).count();
            a.t->post([] {});
            ASSERT_TRUE(a.waitState(IceState::Disconnected));
            // The next 2 s check finds more than 30 s of silence.
            *skew += std::chrono::nanoseconds(3s).count();
            a.t->post([] {});
            expected.insert(expected.end(), {IceState::Connected, IceState::Disconnected});
        } else {
            a.t->setRemoteParameters(
                IceCredentials{"abcdefghijklmnop", "abcdefghijklmnopqrstuvwxyzABCDEF"}, false);
            a.t->startGathering();
            a.t->start();
            a.gathered();
            *skew += std::chrono::nanoseconds(31s).count();
            a.t->post([] {});
        }
        expected.push_back(IceState::Failed);
        ASSERT_TRUE(a.waitState(IceState::Failed));
        // It ends on its own, just after the report (a bound, not a pace: a loaded machine
        // or wine may take a while).
        for (int i = 0; i < 2000 && !a.t->ownerEnded(); ++i) std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(a.t->ownerEnded());
        EXPECT_FALSE(a.t->post([] {}));
        const std::string cand = a.gathered().at(0);
        // "candidate:F 1 udp P 127.0.0.1 PORT typ host ...": its port is free again.
        std::istringstream fields(cand);
        std::string skip, port;
        for (int i = 0; i < 5; ++i) fields >> skip;
        fields >> port;
        auto rebound = net::UdpSocket::bind(net::SocketAddress(
            net::IpAddress::loopback(net::Family::V4), uint16_t(std::stoi(port))));
        EXPECT_TRUE(rebound) << cand << ": " << rebound.message();
        a.t->close();
        expected.push_back(IceState::Closed);
        std::lock_guard lock(a.mu);
        EXPECT_EQ(a.states, expected);
        EXPECT_EQ(a.retired, 1);
    }
}

// While one task of A's sends a long burst, B's datagrams keep arriving: far more than
// the socket's buffer holds. A must take them off its socket between its own sends, or the
// kernel drops them (as it would drop a phone's SACKs while a frame goes out). No timing:
// B's sends have returned before A sends its next datagrams. They are handed up complete
// and in the order B sent them.
TEST(IceTransport, LongSendBurstStillTakesInboundDatagrams) {
    // A's socket gets a small buffer (a few dozen such datagrams), so the test does not
    // hang on how large the system lets buffers grow.
    IceTransportConfig small;
    small.gathererEnv = loopbackOnly();
    small.gathererEnv->bindSocket = [](const net::SocketAddress& at) {
        net::SocketOptions opts;
        opts.receiveBuffer = 16384;
        return net::UdpSocket::bind(at, opts);
    };
    Endpoint a(small), b;
    connectPair(a, b);
    constexpr int kRounds = 200;
    constexpr int kInboundPerRound = 10;  // 2,000 datagrams of 200 bytes in all
    constexpr int kOutboundPerRound = 16;
    std::vector<uint8_t> inbound(200, 'i');
    inbound[0] = 23;  // DTLS application data: handed up
    std::vector<uint8_t> outbound(100, 'o');
    outbound[0] = 128;  // outside the DTLS range: B reads and ignores it
    uint16_t seq = 0;   // B's owner thread only
    std::promise<void> burstDone;
    a.t->post([&] {
        for (int round = 0; round < kRounds; ++round) {
            std::promise<void> sent;
            b.t->post([&] {
                for (int i = 0; i < kInboundPerRound; ++i, ++seq) {
                    inbound[1] = uint8_t(seq >> 8);
                    inbound[2] = uint8_t(seq);
                    EXPECT_TRUE(b.t->send(inbound));
                }
                sent.set_value();
            });
            sent.get_future().wait();
            for (int i = 0; i < kOutboundPerRound; ++i) (void)a.t->send(outbound);
        }
        burstDone.set_value();
    });
    burstDone.get_future().wait();
    const size_t expected = size_t(kRounds) * kInboundPerRound;
    EXPECT_TRUE(a.waitFor([&] { return a.data.size() >= expected; }, 20s));
    std::lock_guard lock(a.mu);
    ASSERT_EQ(a.data.size(), expected);
    for (size_t i = 0; i < expected; ++i) {
        ASSERT_EQ(a.data[i].size(), inbound.size());
        EXPECT_EQ(size_t(a.data[i][1]) << 8 | a.data[i][2], i) << "datagram " << i;
    }
}

// Sends are queued and leave in batches: a burst that spans many batches, with sizes
// varying, arrives whole and in order, and so do the few datagrams of a task that ends
// before a batch is full.
TEST(IceTransport, BurstsLeaveInBatchesWholeAndInOrder) {
    Endpoint a, b;
    connectPair(a, b);
    constexpr uint32_t kBurst = 300;  // within B's socket buffer even if B never ran
    constexpr uint32_t kTail = 3;
    auto datagram = [](uint32_t seq) {
        std::vector<uint8_t> d(60 + (seq * 53) % 1100, uint8_t(seq));
        d[0] = 23;  // DTLS application data: handed up
        d[1] = uint8_t(seq >> 8);
        d[2] = uint8_t(seq);
        return d;
    };
    a.t->post([&] {
        for (uint32_t i = 0; i < kBurst; ++i) EXPECT_TRUE(a.t->send(datagram(i)));
    });
    a.t->post([&] {
        for (uint32_t i = kBurst; i < kBurst + kTail; ++i) EXPECT_TRUE(a.t->send(datagram(i)));
    });
    ASSERT_TRUE(b.waitFor([&] { return b.data.size() >= kBurst + kTail; }, 20s));
    std::lock_guard lock(b.mu);
    ASSERT_EQ(b.data.size(), kBurst + kTail);
    for (uint32_t i = 0; i < kBurst + kTail; ++i) ASSERT_EQ(b.data[i], datagram(i)) << i;
}

// Within one task, sends leave every 32 datagrams (an SCTP burst: see sctp.h), each
// batch one system call, and what is left goes after the task: 80 datagrams make two
// batch calls during the task and one after it, not five or more.
TEST(IceTransport, SendsWithinATaskLeaveInBatchesOfAnSctpBurst) {
    Endpoint a, b;
    connectPair(a, b);
    constexpr uint32_t kDatagrams = 80;  // within B's socket buffer even if B never ran
    std::vector<uint8_t> d(1000, 'd');
    d[0] = 23;  // DTLS application data: handed up
    uint64_t during = 0;
    std::promise<void> done;
    a.t->post([&] {
        const uint64_t before = a.t->sendBatchCalls();
        for (uint32_t i = 0; i < kDatagrams; ++i) {
            d[1] = uint8_t(i);
            EXPECT_TRUE(a.t->send(d));
        }
        during = a.t->sendBatchCalls() - before;
        done.set_value();
    });
    done.get_future().wait();
    EXPECT_EQ(during, 2u);
    ASSERT_TRUE(b.waitFor([&] { return b.data.size() >= kDatagrams; }, 20s));
    std::lock_guard lock(b.mu);
    ASSERT_EQ(b.data.size(), kDatagrams);
    for (uint32_t i = 0; i < kDatagrams; ++i) ASSERT_EQ(b.data[i][1], uint8_t(i)) << i;
}

// A task the owner thread posts to itself runs on a later turn without any other wake:
// a loop with no deadline that waited without looking at its queue would never run it.
TEST(IceTransport, TaskPostedFromItsOwnThreadRuns) {
    Endpoint a;
    std::promise<void> ran;
    a.t->post([&] { a.t->post([&] { a.t->post([&] { ran.set_value(); }); }); });
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST(IceTransport, LocalNameResolvedByMdnsThenUsed) {
    // A learns B only by a ".local" name; B learns A only from A's checks (peer-reflexive).
    // B treats A as ICE-lite, so B controls and nominates.
    IceTransportConfig config;
    std::atomic<int> lookups{0};
    config.resolveMdns = [&](const std::string& name,
                             std::function<void(std::optional<net::IpAddress>)> done) {
        ++lookups;
        EXPECT_EQ(name, "0e4b7f9a-peer.local");
        std::thread([done] {
            std::this_thread::sleep_for(50ms);
            done(net::IpAddress::loopback(net::Family::V4));
        }).detach();
    };
    Endpoint a(config), b;
    a.t->setRemoteParameters(b.t->localCredentials(), false);
    b.t->setRemoteParameters(a.t->localCredentials(), true);
    a.t->startGathering();
    b.t->startGathering();
    a.t->start();
    b.t->start();
    auto cb = b.gathered();
    ASSERT_EQ(cb.size(), 1u);
    std::string named = cb[0];
    named.replace(named.find("127.0.0.1"), 9, "0e4b7f9a-peer.local");
    EXPECT_TRUE(a.t->addRemoteCandidate(named));
    ASSERT_TRUE(a.waitState(IceState::Connected));
    ASSERT_TRUE(b.waitState(IceState::Connected));
    EXPECT_EQ(lookups, 1);
}

TEST(IceTransport, RemoteCandidateRules) {
    Endpoint a;
    const std::string good = "candidate:1 1 udp 2130706431 127.0.0.1 9 typ host";
    EXPECT_FALSE(a.t->addRemoteCandidate(good));  // before the remote description
    a.t->setRemoteParameters(IceCredentials{"remoteUfragXXXXX", "remotePasswordXXXXXXXXXXXXXXXXXX"},
                             false);
    EXPECT_TRUE(a.t->addRemoteCandidate(good));
    EXPECT_TRUE(a.t->addRemoteCandidate(""));
    EXPECT_TRUE(a.t->addRemoteCandidate("candidate:"));
    EXPECT_FALSE(a.t->addRemoteCandidate("a=" + good));
    EXPECT_TRUE(a.t->addRemoteCandidate(good + " ufrag someoneElse"));  // dropped silently
    EXPECT_FALSE(a.t->addRemoteCandidate("candidate:1 1 udp 1 127.0.0.1 70000 typ host"));
    a.t->close();
    EXPECT_FALSE(a.t->addRemoteCandidate(good));
    std::lock_guard lock(a.mu);
    EXPECT_TRUE(a.states.empty());  // never started: no "closed"
}

TEST(IceTransport, CloseDoesNotWaitForAHangingStunLookup) {
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto entered = std::make_shared<std::promise<void>>();
    auto enteredFuture = entered->get_future();
    auto finished = std::make_shared<std::promise<void>>();
    auto finishedFuture = finished->get_future();
    auto once = std::make_shared<std::once_flag>();
    auto doneOnce = std::make_shared<std::once_flag>();

    IceTransportConfig config;
    GathererEnv env = loopbackOnly();
    env.resolve = [=](const std::string&, net::Family f) -> Result<std::vector<net::IpAddress>> {
        // Only the first lookup reports; every lookup hangs until released.
        std::call_once(*once, [&] { entered->set_value(); });
        released.wait();
        if (f == net::Family::V4) std::call_once(*doneOnce, [&] { finished->set_value(); });
        return Error{"released"};
    };
    config.gathererEnv = env;
    config.stunUrls = {"stun:stun.example.invalid:3478", "stun:stun.example.invalid:5349"};
    auto ep = std::make_unique<Endpoint>(config);
    ep->t->setRemoteParameters(
        IceCredentials{"remoteUfragXXXXX", "remotePasswordXXXXXXXXXXXXXXXXXX"}, false);
    ep->t->start();
    ep->t->startGathering();
    ASSERT_EQ(enteredFuture.wait_for(10s), std::future_status::ready);

    auto closing = std::async(std::launch::async, [&] {
        ep->t->close();
        ep->t.reset();
    });
    bool closedPromptly = closing.wait_for(10s) == std::future_status::ready;
    release->set_value();  // let the lookups end, whatever happened
    closing.wait();
    EXPECT_TRUE(closedPromptly) << "close() waited for the name lookup";
    {
        std::lock_guard lock(ep->mu);
        EXPECT_EQ(ep->completions, 0);  // gathering was abandoned, never completed
        ASSERT_FALSE(ep->states.empty());
        EXPECT_EQ(ep->states.back(), IceState::Closed);
    }
    // The abandoned lookups finish after the transport is gone, harmlessly.
    EXPECT_EQ(finishedFuture.wait_for(10s), std::future_status::ready);
    std::this_thread::sleep_for(50ms);
}

// The socket refuses sends as a full send buffer does (EAGAIN, WSAEWOULDBLOCK), on every
// platform: a loopback socket never does, so the send buffer is played by a net::SendGate
// that the test opens and closes.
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

std::vector<uint8_t> gatedDatagram(uint32_t seq) {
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
TEST(IceTransport, RefusedSendsWaitForRoomAndLoseNothing) {
    auto gate = std::make_shared<ScriptedGate>();
    IceTransportConfig gated;
    gated.gathererEnv = loopbackOnly();
    gated.gathererEnv->bindSocket = [gate](const net::SocketAddress& at) {
        net::SocketOptions opts;
        opts.sendGate = gate;
        return net::UdpSocket::bind(at, opts);
    };
    Endpoint a(gated), b;
    connectPair(a, b);
    // Runs `fn` on A's owner thread and waits until it has run.
    auto runOnA = [&](std::function<void()> fn) {
        std::promise<void> ran;
        a.t->post([&] {
            fn();
            ran.set_value();
        });
        ran.get_future().wait();
    };
    constexpr uint32_t kDatagrams = 200;
    constexpr size_t kPartialRoom = 50;
    constexpr size_t kWakes = 20;

    gate->setRoom(0);
    const ScriptedGate::Counts atClose = gate->counts();
    runOnA([&] {
        // Queued even though the socket refuses: send() only fails for a full queue.
        for (uint32_t i = 0; i < kDatagrams; ++i) EXPECT_TRUE(a.t->send(gatedDatagram(i)));
    });
    ASSERT_TRUE(gate->waitBlocked(atClose.refusals + 1));

    // Each task wakes A's loop for one more turn; no turn may try to send.
    const ScriptedGate::Counts blocked = gate->counts();
    for (size_t i = 0; i < kWakes; ++i) runOnA([] {});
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
    ASSERT_TRUE(b.waitFor([&] { return b.data.size() >= kDatagrams; }, 20s));
    a.t->close();
    b.t->close();
    EXPECT_EQ(gate->counts().retriesWithoutRoom, 0u);
    std::lock_guard lock(b.mu);
    ASSERT_EQ(b.data.size(), kDatagrams);
    for (uint32_t i = 0; i < kDatagrams; ++i) ASSERT_EQ(b.data[i], gatedDatagram(i)) << i;
}

}  // namespace
}  // namespace rtc
