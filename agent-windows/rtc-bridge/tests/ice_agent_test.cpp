// The ICE agent against a scripted phone, on a fake clock: every state report and timer
// is checked in simulated time.
#include "rtc/ice_agent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace rtc {
namespace {

using namespace std::chrono_literals;
using ice_timing::kCheckInterval;
using ice_timing::kFirstCheckHold;
using std::chrono::milliseconds;

net::SocketAddress sa(const char* ip, uint16_t port) {
    return net::SocketAddress(*net::IpAddress::parse(ip), port);
}

// Reproducible "randomness": a counter stream.
RandomSource counterRandom(uint8_t seed) {
    auto state = std::make_shared<uint8_t>(seed);
    return [state](uint8_t* out, size_t n) {
        for (size_t i = 0; i < n; ++i) out[i] = (*state)++;
    };
}

RemoteCandidate hostCandidate(const char* ip, uint16_t port, uint32_t priority = 2130706431) {
    auto r = parseRemoteCandidate("candidate:1 1 udp " + std::to_string(priority) + " " + ip + " " +
                                      std::to_string(port) + " typ host",
                                  {});
    EXPECT_EQ(r.outcome, RemoteCandidateOutcome::Accepted);
    return r.candidate;
}

struct Sent {
    IceTime at;
    IceTransmit tx;
    stun::Message msg;
};

const IceCredentials kPhone{"PHONEufragPHONEu", "PHONEpasswordPHONEpasswordPHONEp"};
constexpr int kSock = 1;

// The agent plus a scripted phone that answers the agent's checks when asked to.
class Sim {
  public:
    explicit Sim(bool remoteIsLite = false)
        : agent(IceAgentConfig{generateIceCredentials(counterRandom(1)), remoteIsLite,
                               counterRandom(7)}) {
        agent.setRemoteCredentials(kPhone);
        agent.addLocalBase(kSock, local, CandidateType::Host);
    }

    IceAgent agent;
    IceTime t0{};  // the epoch of the fake clock
    IceTime now{};
    net::SocketAddress local = sa("10.0.0.1", 5000);
    net::SocketAddress phone = sa("10.0.0.2", 6000);
    bool phoneAnswers = true;
    std::vector<Sent> sent;
    std::vector<IceAgentEvent> events;
    uint64_t phoneTieBreaker = 1;
    int phoneErrorCode = 0;                   // answer checks with this error instead of success
    std::string phoneAnswerKey = kPhone.pwd;  // the key the phone signs its answers with
    // Checks sent to these addresses get no answer (a path that has died). A check sent to
    // any other address is answered by the phone, also one sent to a stranger: the
    // stranger relays it to the phone and the phone's answer back.
    std::vector<net::SocketAddress> deadPaths;

    void drain() {
        while (auto tx = agent.pollTransmit()) {
            auto m = stun::parse(tx->bytes);
            ASSERT_TRUE(m) << m.message();
            sent.push_back(Sent{now, *tx, *m});
            if (m->cls == stun::MessageClass::Request && phoneAnswers &&
                std::find(deadPaths.begin(), deadPaths.end(), tx->to) == deadPaths.end())
                answer(*tx, *m);
        }
        while (auto e = agent.pollEvent()) events.push_back(*e);
    }

    void answer(const IceTransmit& tx, const stun::Message& req) {
        // The phone checks our credentials as a real peer would.
        EXPECT_EQ(*req.username, kPhone.ufrag + ":" + agent.localCredentials().ufrag);
        EXPECT_TRUE(stun::verifyIntegrity(tx.bytes, req, kPhone.pwd));
        stun::Message r;
        r.transactionId = req.transactionId;
        if (phoneErrorCode) {
            r.cls = stun::MessageClass::ErrorResponse;
            r.errorCode = stun::ErrorCode{phoneErrorCode, "err"};
        } else {
            r.cls = stun::MessageClass::SuccessResponse;
            r.mappedAddress = stun::Address{};
        }
        auto bytes = stun::serialize(r, std::string_view(phoneAnswerKey));
        agent.handleStun(now, tx.socketId, tx.to, bytes);
    }

    // Runs the agent's timers up to `d` from now, answering as configured.
    void run(std::chrono::nanoseconds d) {
        IceTime end = now + d;
        for (int i = 0; i < 1000000; ++i) {
            auto t = agent.pollTimeout();
            if (!t || *t > end) break;
            if (*t > now) now = *t;
            agent.handleTimeout(now);
            drain();
        }
        now = end;
    }

    std::vector<uint8_t> phoneRequest(bool useCandidate, const std::string& pwd,
                                      bool controlling = true, uint32_t priority = 1845501695) {
        stun::Message m;
        m.cls = stun::MessageClass::Request;
        m.transactionId = stun::randomTransactionId();
        m.username = agent.localCredentials().ufrag + ":" + kPhone.ufrag;
        m.priority = priority;
        m.useCandidate = useCandidate;
        if (controlling)
            m.iceControlling = phoneTieBreaker;
        else
            m.iceControlled = phoneTieBreaker;
        return stun::serialize(m, pwd);
    }

    // The phone's connectivity check arriving now from `from`.
    void phoneCheck(bool useCandidate, std::optional<net::SocketAddress> from = std::nullopt,
                    bool controlling = true) {
        auto bytes = phoneRequest(useCandidate, agent.localCredentials().pwd, controlling);
        agent.handleStun(now, kSock, from.value_or(phone), bytes);
        drain();
    }

    void start() {
        agent.start(now);
        drain();
    }

    std::vector<IceState> states() const {
        std::vector<IceState> s;
        for (const auto& e : events)
            if (e.kind == IceAgentEvent::Kind::StateChanged) s.push_back(e.state);
        return s;
    }

    // Connects with an aggressive phone (USE-CANDIDATE on its first check).
    void connect() {
        agent.addRemoteCandidate(hostCandidate("10.0.0.2", 6000));
        start();
        phoneCheck(true);
        run(300ms);
        ASSERT_EQ(agent.state(), IceState::Connected);
    }

    std::vector<Sent> requestsTo(const net::SocketAddress& to,
                                 bool withUseCandidate = false) const {
        std::vector<Sent> r;
        for (const auto& s : sent)
            if (s.msg.cls == stun::MessageClass::Request && s.tx.to == to &&
                (!withUseCandidate || s.msg.useCandidate))
                r.push_back(s);
        return r;
    }
};

double secondsBetween(IceTime a, IceTime b) {
    return std::chrono::duration<double>(b - a).count();
}

TEST(IceCredentials, LettersOnlyWithTheRightLengths) {
    auto c = generateIceCredentials(defaultRandomSource());
    EXPECT_EQ(c.ufrag.size(), 16u);
    EXPECT_EQ(c.pwd.size(), 32u);
    for (char ch : c.ufrag + c.pwd) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(ch))) << ch;
    auto d = generateIceCredentials(defaultRandomSource());
    EXPECT_NE(c.ufrag, d.ufrag);
    EXPECT_NE(c.pwd, d.pwd);
}

TEST(IceCredentials, EveryLetterCanBeDrawn) {
    std::set<char> seen;
    for (char ch : randomIceString(4000, defaultRandomSource())) seen.insert(ch);
    EXPECT_EQ(seen.size(), 52u);
}

TEST(IceAgent, NewUntilStartedThenChecking) {
    Sim s;
    EXPECT_EQ(s.agent.state(), IceState::New);
    EXPECT_FALSE(s.agent.pollTimeout());
    s.start();
    EXPECT_EQ(s.states(), std::vector<IceState>{IceState::Checking});
    EXPECT_FALSE(s.agent.isControlling());
}

TEST(IceAgent, ChecksArePacedTaApartWhileChecking) {
    Sim s;
    s.phoneAnswers = false;
    for (int i = 0; i < 8; ++i) s.agent.addRemoteCandidate(hostCandidate("10.0.0.2", 6000 + i));
    s.start();
    s.run(kFirstCheckHold + 1450ms);
    // First sends of distinct transactions, in time order.
    std::vector<IceTime> firstSends;
    std::set<stun::TransactionId> seen;
    for (const auto& x : s.sent)
        if (x.msg.cls == stun::MessageClass::Request && seen.insert(x.msg.transactionId).second)
            firstSends.push_back(x.at);
    ASSERT_EQ(firstSends.size(), 8u);
    for (size_t i = 0; i < firstSends.size(); ++i)
        EXPECT_EQ(firstSends[i] - s.t0, kFirstCheckHold + kCheckInterval * i) << i;
    // Each check is a proper controlled-agent request.
    const auto& m = s.sent.front().msg;
    EXPECT_EQ(*m.username, kPhone.ufrag + ":" + s.agent.localCredentials().ufrag);
    EXPECT_EQ(m.priority, 1862270975u);
    EXPECT_TRUE(m.iceControlled);
    EXPECT_FALSE(m.iceControlling);
    EXPECT_FALSE(m.useCandidate);
    EXPECT_TRUE(m.hasFingerprint);
}

// Checks stay at least Ta apart, but the pacer keeps no fixed beat: a pair that turns
// up while it has had nothing to send is checked at once, not at its next idle tick.
TEST(IceAgent, NewPairIsCheckedAsSoonAsPacingAllows) {
    enum class Work { Candidate, PhoneCheck, LocalBase };
    struct Case {
        const char* what;
        bool checkAtStart;  // a pair exists from the start: a check goes at kFirstCheckHold
        milliseconds workAt;
        Work work;
        milliseconds want;  // when the new pair's first check goes
    } cases[] = {
        {"candidate while idle", false, 250ms, Work::Candidate, 250ms},
        {"phone's check from an unknown address while idle", false, 250ms, Work::PhoneCheck, 250ms},
        {"local base while idle", false, 250ms, Work::LocalBase, 250ms},
        {"candidate 330 ms after a check", true, kFirstCheckHold + 330ms, Work::Candidate,
         kFirstCheckHold + 330ms},
        {"candidate 20 ms after a check waits for the interval", true, kFirstCheckHold + 20ms,
         Work::Candidate, kFirstCheckHold + kCheckInterval},
        {"phone's check 20 ms after a check is answered at once", true, kFirstCheckHold + 20ms,
         Work::PhoneCheck, kFirstCheckHold + 20ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sim s;
        s.phoneAnswers = false;
        if (c.checkAtStart) s.agent.addRemoteCandidate(hostCandidate("10.0.0.2", 6000));
        // An IPv6 candidate pairs with nothing until an IPv6 base exists.
        if (c.work == Work::LocalBase) s.agent.addRemoteCandidate(hostCandidate("fd00::2", 6000));
        s.start();
        s.run(c.workAt);
        net::SocketAddress target = sa("10.0.0.3", 6100);
        switch (c.work) {
            case Work::Candidate:
                s.agent.addRemoteCandidate(hostCandidate("10.0.0.3", 6100));
                break;
            case Work::PhoneCheck:
                s.phoneCheck(false, target);
                break;
            case Work::LocalBase:
                target = sa("fd00::2", 6000);
                s.agent.addLocalBase(2, sa("fd00::1", 5000), CandidateType::Host);
                break;
        }
        s.drain();
        s.run(1s);
        auto reqs = s.requestsTo(target);
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(reqs.front().at - s.t0, c.want);
        // Whatever the beat, no two first sends of our own checks are closer than Ta
        // (a reply to the phone's check is its own exception, above).
        if (c.work == Work::PhoneCheck) continue;
        std::vector<IceTime> firstSends;
        std::set<stun::TransactionId> seen;
        for (const auto& x : s.sent)
            if (x.msg.cls == stun::MessageClass::Request && seen.insert(x.msg.transactionId).second)
                firstSends.push_back(x.at);
        for (size_t i = 1; i < firstSends.size(); ++i)
            EXPECT_GE(firstSends[i] - firstSends[i - 1], kCheckInterval) << i;
    }
}

// However many candidates the phone signals, checks and their retransmissions together
// stay near one per Ta: each new check's retransmission timer is Ta for every pair
// waiting or in progress (RFC 8445 14.3), so a long check list slows its retransmissions
// instead of adding a burst.
TEST(IceAgent, ManyCandidatesNeverBurst) {
    for (int candidates : {4, 40}) {
        SCOPED_TRACE(candidates);
        Sim s;
        s.phoneAnswers = false;
        for (int i = 0; i < candidates; ++i)
            s.agent.addRemoteCandidate(hostCandidate("10.0.0.2", uint16_t(6000 + i)));
        s.start();
        s.run(10s);
        std::vector<IceTime> sends;
        for (const auto& x : s.sent)
            if (x.msg.cls == stun::MessageClass::Request) sends.push_back(x.at);
        ASSERT_GE(sends.size(), size_t(candidates));
        // Every window of one second (starting at each send) holds at most two sends per Ta.
        const size_t most = size_t(2 * (1s / kCheckInterval));
        for (size_t i = 0; i < sends.size(); ++i) {
            size_t n = 0;
            for (size_t j = i; j < sends.size() && sends[j] < sends[i] + 1s; ++j) ++n;
            EXPECT_LE(n, most) << "window from send " << i;
        }
        // The first check's first retransmission waits for the whole list's turn.
        auto first = s.requestsTo(sa("10.0.0.2", 6000));
        ASSERT_GE(first.size(), 2u);
        EXPECT_GE(first[1].at - first[0].at,
                  std::max<std::chrono::nanoseconds>(500ms, kCheckInterval * candidates));
    }
}

// Behind NATs on both sides, only a check from our server-reflexive socket to the phone's
// public address gets through a port-restricted phone NAT, and it is the one that opens
// ours: it goes first, without the first-check hold. The phone's public address is then
// checked from the host sockets (a NAT filtering by address lets those in once the phone
// has checked us), and its host candidates last. The hold is over by the second slot, so
// the host sockets' checks take their turns from then on.
TEST(IceAgent, ServerReflexiveSocketChecksFirst) {
    static_assert(kFirstCheckHold <= kCheckInterval, "the table assumes the hold ends first");
    constexpr int kWild = 9, kSock6 = 2;
    const auto srflx = sa("203.0.113.2", 6100);
    struct Want {
        int socket;
        net::SocketAddress to;
        milliseconds at;
    };
    struct Case {
        const char* what;
        bool srflxCandidate;  // the phone signals a server-reflexive candidate
        std::vector<Want> want;
    } cases[] = {
        {"the phone behind a NAT",
         true,
         {{kWild, srflx, 0ms},
          {kSock, srflx, kCheckInterval},
          {kWild, sa("10.0.0.2", 6000), 2 * kCheckInterval},
          {kSock, sa("10.0.0.2", 6000), 3 * kCheckInterval},
          {kSock6, sa("2001:db8:2::2", 6000), 4 * kCheckInterval}}},
        {"a phone without NAT: its host candidate is its public address",
         false,
         {{kWild, sa("10.0.0.2", 6000), 0ms},
          {kSock, sa("10.0.0.2", 6000), kCheckInterval},
          {kSock6, sa("2001:db8:2::2", 6000), 2 * kCheckInterval}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sim s;
        s.phoneAnswers = false;
        s.agent.addLocalBase(kWild, sa("0.0.0.0", 7000), CandidateType::ServerReflexive);
        s.agent.addLocalBase(kSock6, sa("2001:db8:1::2", 5000), CandidateType::Host);
        s.agent.addRemoteCandidate(hostCandidate("10.0.0.2", 6000));
        s.agent.addRemoteCandidate(hostCandidate("2001:db8:2::2", 6000));
        if (c.srflxCandidate) {
            auto r = parseRemoteCandidate(
                "candidate:2 1 udp 1694498815 203.0.113.2 6100 typ srflx raddr 10.0.0.2 rport "
                "6000",
                {});
            ASSERT_EQ(r.outcome, RemoteCandidateOutcome::Accepted);
            s.agent.addRemoteCandidate(r.candidate);
        }
        s.start();
        s.run(kFirstCheckHold + kCheckInterval * c.want.size());
        std::vector<const Sent*> firsts;
        std::set<stun::TransactionId> seen;
        for (const auto& x : s.sent)
            if (x.msg.cls == stun::MessageClass::Request && seen.insert(x.msg.transactionId).second)
                firsts.push_back(&x);
        ASSERT_GE(firsts.size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(firsts[i]->tx.socketId, c.want[i].socket);
            EXPECT_EQ(firsts[i]->tx.to, c.want[i].to);
            EXPECT_EQ(firsts[i]->at - s.t0, c.want[i].at);
        }
    }
}

TEST(IceAgent, CheckRetransmissionScheduleThenPairFails) {
    Sim s;
    s.phoneAnswers = false;
    s.agent.addRemoteCandidate(hostCandidate("10.0.0.2", 6000));
    s.start();
    s.run(12s);
    auto reqs = s.requestsTo(s.phone);
    std::vector<double> at;
    for (const auto& r : reqs) at.push_back(secondsBetween(s.t0, r.at));
    std::vector<double> want = {0, 0.5, 1.5, 3.1, 4.7, 6.3, 7.9};
    const double first = secondsBetween(s.t0, s.t0 + kFirstCheckHold);
    ASSERT_EQ(at.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(at[i], first + want[i], 1e-6);
    for (const auto& r : reqs) EXPECT_EQ(r.msg.transactionId, reqs[0].msg.transactionId);
}

TEST(IceAgent, AggressiveNominationRememberedUntilOwnCheckSucceeds) {
    Sim s;
    s.phoneAnswers = false;
    s.agent.addRemoteCandidate(hostCandidate("10.0.0.2", 6000));
    s.start();
    s.run(10ms);
    // The phone's only USE-CANDIDATE rides on its first check, before ours succeeded.
    s.phoneCheck(true);
    EXPECT_EQ(s.agent.state(), IceState::Checking);
    // We answered it with a success carrying its address (and checked the pair back).
    auto it = std::find_if(s.sent.rbegin(), s.sent.rend(), [](const Sent& x) {
        return x.msg.cls == stun::MessageClass::SuccessResponse;
    });
    ASSERT_NE(it, s.sent.rend());
    auto& resp = *it;
    EXPECT_EQ(resp.tx.to, s.phone);
    ASSERT_TRUE(resp.msg.mappedAddress);
    EXPECT_EQ(resp.msg.mappedAddress->port, 6000);
    EXPECT_TRUE(stun::verifyIntegrity(resp.tx.bytes, resp.msg, s.agent.localCredentials().pwd));
    // Our triggered check now succeeds: the remembered nomination selects the pair.
    s.phoneAnswers = true;
    s.run(600ms);
    EXPECT_EQ(s.agent.state(), IceState::Connected);
    ASSERT_TRUE(s.agent.selectedPair());
    EXPECT_EQ(s.agent.selectedPair()->remote, s.phone);
    EXPECT_EQ(s.agent.selectedPair()->socketId, kSock);
    EXPECT_EQ(s.states(), (std::vector<IceState>{IceState::Checking, IceState::Connected}));
}

// Our first check of a pair often goes before the phone has our answer and is lost. The
// phone's first check of the pair then gets our check back at once: a phone that nominates
// regularly (pion) does so when our check reaches a pair its own check confirmed, else
// only at its next tick. A nomination is answered at once too, since the phone sends its
// data on that pair. Any further plain check of the pair waits for the pacer's next tick.
TEST(IceAgent, PhoneCheckIsAnsweredWithOurCheckAtOnce) {
    struct Case {
        const char* what;
        bool earlierPlainCheck;  // one at 20 ms, whose reply was lost too
        bool useCandidate;       // the check at `at`
        milliseconds at;         // after our first check
        milliseconds want;       // our check answering it, after our first check
    } cases[] = {
        {"nominating check", false, true, 20ms, 20ms},
        {"plain check", false, false, 20ms, 20ms},
        {"nominating check after a plain one", true, true, 30ms, 30ms},
        // The next tick keeps the interval after our reply to the earlier check.
        {"second plain check waits for the next tick", true, false, 30ms, 20ms + kCheckInterval},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sim s;
        s.phoneAnswers = false;
        s.agent.addRemoteCandidate(hostCandidate("10.0.0.2", 6000));
        s.start();
        s.run(kFirstCheckHold + 20ms);  // our first check went and was lost
        ASSERT_EQ(s.requestsTo(s.phone).size(), 1u);
        if (c.earlierPlainCheck) {
            s.phoneCheck(false);
            ASSERT_EQ(s.requestsTo(s.phone).size(), 2u);
        }
        s.run(c.at - 20ms);
        s.phoneAnswers = true;
        const size_t before = s.requestsTo(s.phone).size();
        s.phoneCheck(c.useCandidate);
        s.run(400ms);
        auto reqs = s.requestsTo(s.phone);
        ASSERT_EQ(reqs.size(), before + 1);
        EXPECT_EQ(reqs.back().at - s.t0, kFirstCheckHold + c.want);
        EXPECT_FALSE(reqs.back().msg.useCandidate);
        if (!c.useCandidate) {
            EXPECT_EQ(s.agent.state(), IceState::Checking);
            s.phoneCheck(true);  // the phone nominates once our check has reached it
        }
        EXPECT_EQ(s.agent.state(), IceState::Connected);
        ASSERT_TRUE(s.agent.selectedPair());
        EXPECT_EQ(s.agent.selectedPair()->remote, s.phone);
    }
}

// Our candidates reach the phone through the host after the answer, so a check sent the
// moment checking starts tends to arrive before them and makes a peer-reflexive twin of a
// candidate the phone is about to learn by signalling (pion then waits for its next tick to
// nominate). The first ordinary check waits a little, unless the phone's own check shows
// that it has our candidates; a controlling agent (a lite phone) waits for nothing.
TEST(IceAgent, FirstCheckWaitsForThePhoneOrTheHold) {
    struct Case {
        const char* what;
        bool lite;
        std::optional<milliseconds> phoneCheckAt;
        bool goodIntegrity;
        milliseconds want;  // our first request to the phone's first candidate
    } cases[] = {
        {"nothing from the phone", false, std::nullopt, true, kFirstCheckHold},
        {"the phone's check comes first", false, 30ms, true, 30ms},
        {"a check failing integrity does not count", false, 30ms, false, kFirstCheckHold},
        {"controlling against a lite phone", true, std::nullopt, true, 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sim s(c.lite);
        s.phoneAnswers = false;
        s.agent.addRemoteCandidate(hostCandidate("10.0.0.2", 6000));
        s.agent.addRemoteCandidate(hostCandidate("10.0.0.3", 6000));
        s.start();
        if (c.phoneCheckAt) {
            s.run(*c.phoneCheckAt);
            EXPECT_TRUE(s.requestsTo(s.phone).empty());
            auto bytes = s.phoneRequest(false, c.goodIntegrity ? s.agent.localCredentials().pwd
                                                               : std::string("wrong password"));
            s.agent.handleStun(s.now, kSock, s.phone, bytes);
            s.drain();
        }
        s.run(1s);
        auto reqs = s.requestsTo(s.phone);
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(reqs.front().at - s.t0, c.want);
        // The other pair follows at the usual interval.
        auto other = s.requestsTo(sa("10.0.0.3", 6000));
        ASSERT_FALSE(other.empty());
        EXPECT_EQ(other.front().at - reqs.front().at, kCheckInterval);
    }
}

TEST(IceAgent, SucceededPairWaitsForUseCandidate) {
    Sim s;
    s.agent.addRemoteCandidate(hostCandidate("10.0.0.2", 6000));
    s.start();
    s.run(1s);  // our check succeeded; the phone has not nominated
    EXPECT_EQ(s.agent.state(), IceState::Checking);
    s.phoneCheck(false);
    EXPECT_EQ(s.agent.state(), IceState::Checking);
    s.phoneCheck(true);
    EXPECT_EQ(s.agent.state(), IceState::Connected);
}

TEST(IceAgent, ControlledFollowsTheLatestNomination) {
    // A controlling phone that nominates a second pair sends its data there, whatever
    // the pairs' priorities; staying on the first would leave that data unheard.
    Sim s;
    net::SocketAddress second = sa("10.0.0.2", 7000);
    s.agent.addRemoteCandidate(hostCandidate("10.0.0.2", 6000, 2130706431));
    s.agent.addRemoteCandidate(hostCandidate("10.0.0.2", 7000, 1000));
    s.start();
    s.run(1s);  // both pairs checked
    s.phoneCheck(true);
    ASSERT_TRUE(s.agent.selectedPair());
    EXPECT_EQ(s.agent.selectedPair()->remote, s.phone);
    s.phoneCheck(true, second);
    ASSERT_TRUE(s.agent.selectedPair());
    EXPECT_EQ(s.agent.selectedPair()->remote, second);
    EXPECT_EQ(s.agent.state(), IceState::Connected);
    // A state is reported once however many times the pair changes.
    EXPECT_EQ(s.states(), (std::vector<IceState>{IceState::Checking, IceState::Connected}));
    // Data is taken on either checked pair, never from an address we did not check.
    EXPECT_TRUE(s.agent.isValidPair(kSock, s.phone));
    EXPECT_TRUE(s.agent.isValidPair(kSock, second));
    EXPECT_FALSE(s.agent.isValidPair(kSock, sa("10.0.0.9", 6000)));
    EXPECT_FALSE(s.agent.isValidPair(kSock + 1, s.phone));
}

// Someone on the phone's LAN sends one of the phone's checks again from its own address.
// Integrity holds, and the copy is answered, but it makes no candidate, no check of ours
// to the stranger, and no sign of life for the selected pair.
TEST(IceAgent, ACheckSentAgainFromAnotherAddressIsOnlyAnswered) {
    Sim s;
    s.connect();
    const auto stranger = sa("10.0.0.66", 40000);
    const auto check = s.phoneRequest(true, s.agent.localCredentials().pwd);
    s.agent.handleStun(s.now, kSock, s.phone, check);
    s.drain();
    const size_t pairs = s.agent.pairCount();
    const size_t remotes = s.agent.remoteCandidateCount();
    s.phoneAnswers = false;  // the phone falls silent: only the copies arrive
    IceTime last = s.now;
    size_t answers = 0;
    for (int i = 0; i < 3; ++i) {
        s.run(1s);
        const size_t before = s.sent.size();
        s.agent.handleStun(s.now, kSock, stranger, check);
        s.drain();
        for (size_t k = before; k < s.sent.size(); ++k) {
            EXPECT_EQ(s.sent[k].tx.to, stranger);
            EXPECT_EQ(s.sent[k].msg.cls, stun::MessageClass::SuccessResponse);
            ++answers;
        }
    }
    EXPECT_EQ(answers, 3u);
    EXPECT_TRUE(s.requestsTo(stranger).empty());
    EXPECT_EQ(s.agent.pairCount(), pairs);
    EXPECT_EQ(s.agent.remoteCandidateCount(), remotes);
    EXPECT_EQ(s.agent.selectedPair()->remote, s.phone);
    // The phone's own retransmission of the same check, from where it came, still counts.
    s.agent.handleStun(s.now, kSock, s.phone, check);
    s.drain();
    EXPECT_EQ(s.agent.state(), IceState::Connected);
    last = s.now;
    s.run(8s);
    EXPECT_EQ(s.agent.state(), IceState::Disconnected);
    EXPECT_GT(secondsBetween(last, s.now), 5.0);
}

// The stranger sends a nominating check of the phone's that we never saw, relays our check
// to the phone and the phone's answer back: the pair passes, and it is nominated. The
// session stays where the phone's traffic is.
TEST(IceAgent, ARelayedNominationFromAnUnsignalledAddressDoesNotMoveALiveSession) {
    Sim s;
    s.connect();
    const auto stranger = sa("10.0.0.66", 40000);
    // Not relayed yet: one check of ours for each request the stranger sends, none resent.
    s.deadPaths.push_back(stranger);
    for (int i = 0; i < 3; ++i) {
        s.phoneCheck(true, stranger);
        s.run(1s);
    }
    s.run(5s);
    EXPECT_EQ(s.requestsTo(stranger).size(), 3u);
    // Relayed: the pair passes our check, and the phone's nomination stands on it.
    s.deadPaths.clear();
    s.phoneCheck(true, stranger);
    s.run(10ms);
    EXPECT_TRUE(s.agent.isValidPair(kSock, stranger));
    for (int i = 0; i < 100; ++i) {  // the phone's DTLS on the selected pair for 10 s
        s.run(100ms);
        s.agent.handleActivity(s.now, kSock, s.phone);
        s.phoneCheck(i % 20 == 0, stranger);
        s.agent.handleActivity(s.now, kSock, stranger);
        s.drain();
        ASSERT_EQ(s.agent.selectedPair()->remote, s.phone) << i;
    }
    EXPECT_EQ(s.states(), (std::vector<IceState>{IceState::Checking, IceState::Connected}));
    for (const auto& e : s.events)
        if (e.kind == IceAgentEvent::Kind::SelectedPairChanged) {
            EXPECT_EQ(e.pair.remote, s.phone);
        }
}

// The moves a real phone makes are followed: to an address it signalled, to its own
// address on another socket of ours, and (its NAT mapping changed) to an address known
// only from its checks once the old path has gone quiet, before "disconnected".
TEST(IceAgent, ControlledFollowsThePhonesOwnMoves) {
    constexpr int kSock2 = 2;
    {
        Sim s;  // another of our sockets, the same phone address: at once
        s.agent.addLocalBase(kSock2, sa("10.0.0.1", 5002), CandidateType::Host);
        s.connect();
        ASSERT_EQ(s.agent.selectedPair()->socketId, kSock);
        s.agent.handleStun(s.now, kSock2, s.phone,
                           s.phoneRequest(true, s.agent.localCredentials().pwd));
        s.drain();
        s.run(10ms);
        EXPECT_EQ(s.agent.selectedPair(), (SelectedPair{kSock2, s.phone}));
    }
    {
        Sim s;  // learned from a check, then signalled through the host: at once
        s.connect();
        const auto moved = sa("10.0.0.2", 6100);
        s.phoneCheck(true, moved);
        s.run(10ms);
        ASSERT_EQ(s.agent.selectedPair()->remote, s.phone);
        s.agent.addRemoteCandidate(hostCandidate("10.0.0.2", 6100));
        s.phoneCheck(true, moved);
        EXPECT_EQ(s.agent.selectedPair()->remote, moved);
    }
    {
        Sim s;  // only from its checks: once the old path has been quiet for 4 s
        s.connect();
        const auto moved = sa("10.0.0.2", 6100);
        s.run(1s);
        s.agent.handleActivity(s.now, kSock, s.phone);
        const IceTime lastOnOld = s.now;
        s.deadPaths.push_back(s.phone);
        s.phoneCheck(true, moved);
        IceTime movedAt{};
        for (int i = 0; i < 100 && !movedAt.time_since_epoch().count(); ++i) {
            s.run(50ms);
            s.agent.handleActivity(s.now, kSock, moved);  // its DTLS, now on the new path
            s.drain();
            if (s.agent.selectedPair()->remote == moved) movedAt = s.now;
        }
        ASSERT_EQ(s.agent.selectedPair()->remote, moved);
        EXPECT_GT(secondsBetween(lastOnOld, movedAt), 4.0);
        EXPECT_LE(secondsBetween(lastOnOld, movedAt), 4.1);
        s.run(10s);
        EXPECT_EQ(s.states(), (std::vector<IceState>{IceState::Checking, IceState::Connected}));
    }
}

TEST(IceAgent, AnUncheckedPairIsNotValid) {
    Sim s;
    s.phoneAnswers = false;
    s.agent.addRemoteCandidate(hostCandidate("10.0.0.2", 6000));
    s.start();
    s.run(1s);  // our checks go unanswered
    EXPECT_FALSE(s.agent.isValidPair(kSock, s.phone));
    s.phoneAnswers = true;
    s.run(2s);
    EXPECT_TRUE(s.agent.isValidPair(kSock, s.phone));
}

TEST(IceAgent, NominationNeedsOurOwnSuccessfulCheck) {
    Sim s;
    s.phoneAnswers = false;
    s.agent.addRemoteCandidate(hostCandidate("10.0.0.2", 6000));
    s.start();
    s.phoneCheck(true);
    s.run(20s);  // our checks never get an answer
    EXPECT_NE(s.agent.state(), IceState::Connected);
    EXPECT_FALSE(s.agent.selectedPair());
}

TEST(IceAgent, BadIntegrityOrFingerprintNeitherNominatesNorAnswers) {
    for (int variant = 0; variant < 3; ++variant) {
        Sim s;
        s.agent.addRemoteCandidate(hostCandidate("10.0.0.2", 6000));
        s.start();
        s.run(1s);  // our check of the pair succeeded
        size_t before = s.sent.size();
        std::vector<uint8_t> bytes;
        if (variant == 0) {
            bytes = s.phoneRequest(true, "wrong-password");
        } else if (variant == 1) {
            bytes = s.phoneRequest(true, s.agent.localCredentials().pwd);
            bytes.back() ^= 1;  // fingerprint broken
        } else {
            stun::Message m;  // no fingerprint at all
            m.transactionId = stun::randomTransactionId();
            m.username = s.agent.localCredentials().ufrag + ":" + kPhone.ufrag;
            m.useCandidate = true;
            m.iceControlling = 1;
            bytes = stun::serialize(m, s.agent.localCredentials().pwd, false);
        }
        s.agent.handleStun(s.now, kSock, s.phone, bytes);
        s.drain();
        EXPECT_EQ(s.sent.size(), before) << variant;
        EXPECT_EQ(s.agent.state(), IceState::Checking) << variant;
    }
}

TEST(IceAgent, BadIntegrityDoesNotKeepTheSelectedPairAlive) {
    Sim s;
    s.connect();
    s.phoneAnswers = false;
    // Forged checks every 500 ms for 8 s.
    for (int i = 0; i < 16; ++i) {
        s.run(500ms);
        s.agent.handleStun(s.now, kSock, s.phone, s.phoneRequest(false, "forged"));
        s.drain();
    }
    EXPECT_EQ(s.agent.state(), IceState::Disconnected);
}

TEST(IceAgent, ErrorResponsesForUnauthenticatedOrUnknown) {
    Sim s;
    s.agent.addRemoteCandidate(hostCandidate("10.0.0.2", 6000));
    s.start();
    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>()> make;
        int code;
    };
    auto base = [&](bool withUser, const std::string& user) {
        stun::Writer w(stun::MessageClass::Request, stun::kMethodBinding,
                       stun::randomTransactionId());
        if (withUser) w.addString(stun::attr::kUsername, user);
        return w;
    };
    std::vector<Case> cases = {
        {"no username, no integrity",
         [&] {
             auto w = base(false, "");
             w.addFingerprint();
             return w.take();
         },
         400},
        {"username for another agent",
         [&] {
             auto w = base(true, "someoneElse:" + kPhone.ufrag);
             w.addMessageIntegrity(s.agent.localCredentials().pwd);
             w.addFingerprint();
             return w.take();
         },
         401},
        {"unknown comprehension-required attribute",
         [&] {
             auto w = base(true, s.agent.localCredentials().ufrag + ":" + kPhone.ufrag);
             w.addU32(0x7F01, 0);
             w.addMessageIntegrity(s.agent.localCredentials().pwd);
             w.addFingerprint();
             return w.take();
         },
         420},
    };
    for (auto& c : cases) {
        size_t before = s.sent.size();
        s.agent.handleStun(s.now, kSock, s.phone, c.make());
        s.drain();
        ASSERT_EQ(s.sent.size(), before + 1) << c.name;
        const auto& m = s.sent.back().msg;
        EXPECT_EQ(m.cls, stun::MessageClass::ErrorResponse) << c.name;
        ASSERT_TRUE(m.errorCode) << c.name;
        EXPECT_EQ(m.errorCode->code, c.code) << c.name;
        if (c.code == 420) {
            EXPECT_EQ(m.unknownAttributes, std::vector<uint16_t>{0x7F01});
        }
    }
    EXPECT_EQ(s.agent.state(), IceState::Checking);
}

TEST(IceAgent, PeerReflexiveCandidateLearnedFromPhoneCheck) {
    Sim s;
    s.phoneAnswers = true;
    s.start();  // no remote candidate signalled at all
    auto prflx = sa("10.0.0.77", 7000);
    s.phoneCheck(true, prflx);
    EXPECT_EQ(s.agent.remoteCandidateCount(), 1u);
    s.run(300ms);
    EXPECT_FALSE(s.requestsTo(prflx).empty());
    EXPECT_EQ(s.agent.state(), IceState::Connected);
    EXPECT_EQ(s.agent.selectedPair()->remote, prflx);
    // The same address signalled later adds nothing new.
    s.agent.addRemoteCandidate(hostCandidate("10.0.0.77", 7000));
    EXPECT_EQ(s.agent.remoteCandidateCount(), 1u);
    EXPECT_EQ(s.agent.pairCount(), 1u);
}

TEST(IceAgent, KeepaliveOnSelectedPairEvery2sWhateverTraffic) {
    Sim s;
    s.connect();
    IceTime connectedAt = s.now;  // selection happened within the last 300 ms
    size_t before = s.sent.size();
    for (int i = 0; i < 100; ++i) {  // DTLS traffic every 100 ms for 10 s
        s.run(100ms);
        s.agent.handleActivity(s.now, kSock, s.phone);
    }
    std::vector<IceTime> keepalives;
    for (size_t i = before; i < s.sent.size(); ++i)
        if (s.sent[i].msg.cls == stun::MessageClass::Request && s.sent[i].tx.to == s.phone)
            keepalives.push_back(s.sent[i].at);
    ASSERT_GE(keepalives.size(), 4u);
    for (size_t i = 1; i < keepalives.size(); ++i)
        EXPECT_EQ(keepalives[i] - keepalives[i - 1], std::chrono::nanoseconds(2s));
    EXPECT_LE(keepalives[0] - connectedAt, std::chrono::nanoseconds(2s));
    EXPECT_EQ(s.agent.state(), IceState::Connected);
}

// "disconnected" comes at the first 2 s check with more than 5 s of silence, whatever the
// phase of the silence against the check grid: 5 to 7 s after the last packet.
TEST(IceAgent, DisconnectedFiveToSevenSecondsAfterLastPacket) {
    for (int phaseMs : {0, 1, 500, 1000, 1500, 1999}) {
        Sim p;
        p.connect();
        // Traffic until a chosen phase against the 2 s grid, then total silence.
        p.run(milliseconds(4000 + phaseMs));
        p.agent.handleActivity(p.now, kSock, p.phone);
        IceTime last = p.now;
        p.phoneAnswers = false;
        IceTime reported{};
        for (int ms = 0; ms < 10000 && p.agent.state() != IceState::Disconnected; ++ms) {
            p.run(1ms);
            reported = p.now;
        }
        ASSERT_EQ(p.agent.state(), IceState::Disconnected) << phaseMs;
        double gap = secondsBetween(last, reported);
        EXPECT_GT(gap, 5.0) << phaseMs;
        EXPECT_LE(gap, 7.0 + 0.001) << phaseMs;
    }
}

TEST(IceAgent, BackToConnectedWhenPacketsArriveOnSelectedPair) {
    for (int kind = 0; kind < 2; ++kind) {
        Sim s;
        s.connect();
        s.phoneAnswers = false;
        s.run(8s);
        ASSERT_EQ(s.agent.state(), IceState::Disconnected);
        // A packet from another address is not the selected pair: no change.
        s.agent.handleActivity(s.now, kSock, sa("10.0.0.9", 6000));
        s.drain();
        EXPECT_EQ(s.agent.state(), IceState::Disconnected);
        if (kind == 0) {
            s.agent.handleActivity(s.now, kSock, s.phone);  // a DTLS record
        } else {
            s.phoneCheck(false);  // an authenticated check
        }
        s.drain();
        EXPECT_EQ(s.agent.state(), IceState::Connected) << kind;
        EXPECT_EQ(s.states(), (std::vector<IceState>{IceState::Checking, IceState::Connected,
                                                     IceState::Disconnected, IceState::Connected}));
    }
}

// Requests to the phone sent in [from, to), as offsets from `from` in ms.
std::vector<long> requestOffsetsMs(const Sim& s, IceTime from, IceTime to) {
    std::vector<long> out;
    for (const auto& r : s.requestsTo(s.phone))
        if (r.at >= from && r.at < to)
            out.push_back(
                static_cast<long>(std::chrono::duration_cast<milliseconds>(r.at - from).count()));
    return out;
}

size_t phoneHeardEvents(const Sim& s) {
    return static_cast<size_t>(std::count_if(s.events.begin(), s.events.end(), [](const auto& e) {
        return e.kind == IceAgentEvent::Kind::PhoneHeard;
    }));
}

// Data sent to the phone that nothing from the phone follows for 500 ms: a Binding
// request every 200 ms besides the 2 s keep-alives, until the phone answers one of them
// (its own checks arriving, a path that carries one way, do not end them). An idle
// phone, or one whose packets keep coming, is sent nothing more than the keep-alives.
TEST(IceAgent, QuickConsentRequestsWhileDataGoesUnansweredUntilThePhoneAnswersOne) {
    enum class Phone { Idle, Replies, SilentThenAnswers, ChecksOnlyThenAnswers };
    for (Phone kind :
         {Phone::Idle, Phone::Replies, Phone::SilentThenAnswers, Phone::ChecksOnlyThenAnswers}) {
        SCOPED_TRACE(static_cast<int>(kind));
        Sim s;
        s.connect();
        // Just after a keep-alive, so that the 2 s grid is known: 2000, 4000 ms from here.
        s.run(2s - (s.now - s.requestsTo(s.phone).back().at) + 1ms);
        const IceTime keepalive = s.requestsTo(s.phone).back().at;
        const IceTime cut = s.now;
        s.phoneAnswers = false;
        if (kind != Phone::Idle) s.agent.handleDataSent(s.now);
        for (int i = 0; i < 30; ++i) {  // 3 s
            s.run(100ms);
            if (kind == Phone::Replies) s.agent.handleActivity(s.now, kSock, s.phone);
            // The phone's own checks, once the quick requests have begun.
            if (kind == Phone::ChecksOnlyThenAnswers && i >= 10 && i % 5 == 0) s.phoneCheck(false);
            if (kind != Phone::Idle) s.agent.handleDataSent(s.now);
        }
        const IceTime back = s.now;
        const size_t heardBefore = phoneHeardEvents(s);
        s.phoneAnswers = true;
        s.run(3s);
        auto during = requestOffsetsMs(s, cut, back);
        auto after = requestOffsetsMs(s, back, s.now);
        const long grid =
            static_cast<long>(std::chrono::duration_cast<milliseconds>(cut - keepalive).count());
        auto keepalivesOnly = [&](const std::vector<long>& v, long base) {
            for (long t : v)
                if ((t + base + grid) % 2000 != 0) return false;
            return true;
        };
        switch (kind) {
            case Phone::Idle:
            case Phone::Replies:
                EXPECT_TRUE(keepalivesOnly(during, 0));
                EXPECT_EQ(during.size(), 1u);  // the one at 2 s
                break;
            case Phone::SilentThenAnswers:
            case Phone::ChecksOnlyThenAnswers: {
                // From 500 ms after the data, every 200 ms (with the keep-alive at 2 s).
                std::vector<long> quick;
                for (long t : during)
                    if ((t + grid) % 2000 != 0) quick.push_back(t);
                ASSERT_FALSE(quick.empty());
                EXPECT_EQ(quick.front(), 500);
                for (size_t i = 1; i < quick.size(); ++i) EXPECT_EQ(quick[i] - quick[i - 1], 200);
                EXPECT_GE(quick.back(), 2800);
                // The first request after the return is answered; then keep-alives only.
                ASSERT_FALSE(after.empty());
                EXPECT_LE(after.front(), 200);
                std::vector<long> rest(after.begin() + 1, after.end());
                const long backMs =
                    static_cast<long>(std::chrono::duration_cast<milliseconds>(back - cut).count());
                EXPECT_TRUE(keepalivesOnly(rest, backMs)) << ::testing::PrintToString(after);
                EXPECT_GT(phoneHeardEvents(s), heardBefore);
                break;
            }
        }
        EXPECT_EQ(s.agent.state(), IceState::Connected);
    }
}

// A phone gone for good: the quick requests stop 10 s after they started and do not
// start again, and the states come exactly when they come for an idle phone.
TEST(IceAgent, QuickConsentRequestsEndAfterTenSecondsAndLeaveTheStateTimingAlone) {
    auto run = [](bool data) {
        Sim s;
        s.connect();
        s.phoneAnswers = false;
        const IceTime cut = s.now;
        if (data) s.agent.handleDataSent(s.now);
        std::vector<std::pair<IceState, IceTime>> reports;
        size_t seen = s.events.size();
        for (int i = 0; i < 400; ++i) {  // 40 s, data queued all the while
            s.run(100ms);
            if (data) s.agent.handleDataSent(s.now);
            for (; seen < s.events.size(); ++seen)
                if (s.events[seen].kind == IceAgentEvent::Kind::StateChanged)
                    reports.emplace_back(s.events[seen].state, s.now);
        }
        auto requests = requestOffsetsMs(s, cut, s.now);
        return std::make_pair(reports, requests);
    };
    const auto [idleStates, idleRequests] = run(false);
    const auto [dataStates, dataRequests] = run(true);
    EXPECT_EQ(dataStates, idleStates);
    ASSERT_EQ(dataStates.size(), 2u);  // disconnected, failed
    std::vector<long> extra;
    for (long t : dataRequests)
        if (std::find(idleRequests.begin(), idleRequests.end(), t) == idleRequests.end())
            extra.push_back(t);
    ASSERT_FALSE(extra.empty());
    EXPECT_EQ(extra.front(), 500);
    EXPECT_LT(extra.back(), 500 + 10000);
    EXPECT_GE(extra.size(), 45u);  // every 200 ms for 10 s, less those on the 2 s grid
}

// The transport learns that the phone's path carries again from the PhoneHeard event:
// for an authenticated request or answer of the phone's on the selected pair after half
// a second without a packet there, and for nothing else (a DTLS record, a forged
// request, another address, a check amid the phone's traffic).
TEST(IceAgent, PhoneHeardForAuthenticatedStunOnTheSelectedPairAfterASilenceOnly) {
    Sim s;
    s.connect();
    s.phoneAnswers = false;
    s.run(3s);
    size_t n = phoneHeardEvents(s);
    s.agent.handleStun(s.now, kSock, s.phone, s.phoneRequest(false, "forged"));
    s.phoneCheck(false, sa("10.0.0.9", 6000));
    s.drain();
    EXPECT_EQ(phoneHeardEvents(s), n);
    s.phoneCheck(false);
    EXPECT_EQ(phoneHeardEvents(s), n + 1);
    // Amid the phone's packets: nothing to report.
    s.run(300ms);
    s.agent.handleActivity(s.now, kSock, s.phone);
    s.run(300ms);
    s.phoneCheck(false);
    EXPECT_EQ(phoneHeardEvents(s), n + 1);
    s.phoneAnswers = true;
    // Keep-alives, answered: at least one of the next two comes half a second or more
    // after the packet before it.
    s.run(4s);
    EXPECT_GE(phoneHeardEvents(s), n + 2);
}

TEST(IceAgent, FailedThirtyToThirtyTwoSecondsAfterLastPacketOnlyFromDisconnected) {
    Sim s;
    s.connect();
    s.phoneAnswers = false;
    s.agent.handleActivity(s.now, kSock, s.phone);
    IceTime last = s.now;
    IceTime failedAt{};
    for (int ms = 0; ms < 40000 && s.agent.state() != IceState::Failed; ++ms) {
        s.run(1ms);
        failedAt = s.now;
    }
    ASSERT_EQ(s.agent.state(), IceState::Failed);
    double gap = secondsBetween(last, failedAt);
    EXPECT_GT(gap, 30.0);
    EXPECT_LE(gap, 32.001);
    EXPECT_EQ(s.states(), (std::vector<IceState>{IceState::Checking, IceState::Connected,
                                                 IceState::Disconnected, IceState::Failed}));
    // Final: packets no longer bring it back, nothing more is sent or scheduled.
    size_t sentBefore = s.sent.size();
    s.agent.handleActivity(s.now, kSock, s.phone);
    s.phoneCheck(true);
    s.run(10s);
    EXPECT_EQ(s.agent.state(), IceState::Failed);
    EXPECT_EQ(s.sent.size(), sentBefore);
    EXPECT_FALSE(s.agent.pollTimeout());
}

TEST(IceAgent, FailedAfterThirtySecondsOfCheckingWithoutPair) {
    Sim s;
    s.phoneAnswers = false;
    s.agent.addRemoteCandidate(hostCandidate("10.0.0.2", 6000));
    s.start();
    s.run(30s);
    EXPECT_EQ(s.agent.state(), IceState::Checking);  // exactly 30 s is not "more than"
    s.run(250ms);
    EXPECT_EQ(s.agent.state(), IceState::Failed);
    EXPECT_EQ(s.states(), (std::vector<IceState>{IceState::Checking, IceState::Failed}));
}

TEST(IceAgent, FailedAfterThirtySecondsEvenWithoutAnyRemoteCandidate) {
    Sim s;
    s.start();
    s.run(31s);
    EXPECT_EQ(s.states(), (std::vector<IceState>{IceState::Checking, IceState::Failed}));
}

TEST(IceAgent, ClosedOnlyForAStartedTransportAndNeverTwice) {
    {
        Sim s;
        s.agent.close();
        s.drain();
        EXPECT_TRUE(s.states().empty());
    }
    {
        Sim s;
        s.connect();
        s.agent.close();
        s.agent.close();
        s.drain();
        EXPECT_EQ(s.states(), (std::vector<IceState>{IceState::Checking, IceState::Connected,
                                                     IceState::Closed}));
        EXPECT_FALSE(s.agent.pollTimeout());
        size_t before = s.sent.size();
        s.phoneCheck(true);
        EXPECT_EQ(s.sent.size(), before);
    }
    {
        Sim s;  // closed after failing: "failed" then "closed"
        s.start();
        s.run(31s);
        s.agent.close();
        s.drain();
        EXPECT_EQ(s.states(),
                  (std::vector<IceState>{IceState::Checking, IceState::Failed, IceState::Closed}));
    }
}

TEST(IceAgent, NeverReportsCompletedAndNeverRepeatsAState) {
    Sim s;
    s.connect();
    // Flap: silence, packets, silence, packets...
    for (int i = 0; i < 5; ++i) {
        s.phoneAnswers = false;
        s.run(7s);
        s.agent.handleActivity(s.now, kSock, s.phone);
        s.phoneCheck(true);
        s.phoneAnswers = true;
        s.run(1s);
    }
    auto st = s.states();
    for (size_t i = 1; i < st.size(); ++i) EXPECT_NE(st[i], st[i - 1]);
    for (auto x : st) EXPECT_NE(x, IceState::Completed);
    EXPECT_GE(st.size(), 6u);
}

TEST(IceAgent, RoleConflictAsControlled) {
    // The phone also claims to be controlled. Higher tie-breaker wins the controlling role.
    for (bool weWin : {true, false}) {
        Sim s;
        s.agent.addRemoteCandidate(hostCandidate("10.0.0.2", 6000));
        s.start();
        uint64_t ours = s.agent.tieBreaker();
        s.phoneTieBreaker = weWin ? ours - 1 : ours + 1;
        s.phoneCheck(false, std::nullopt, /*controlling=*/false);
        const auto& reply = s.sent[s.sent.size() - 1];
        if (weWin) {
            EXPECT_TRUE(s.agent.isControlling());
            // The request was answered with success and our next checks claim control.
            bool sawSuccess = false;
            for (const auto& x : s.sent)
                if (x.msg.cls == stun::MessageClass::SuccessResponse) sawSuccess = true;
            EXPECT_TRUE(sawSuccess);
            s.run(1s);
            auto reqs = s.requestsTo(s.phone);
            ASSERT_FALSE(reqs.empty());
            EXPECT_TRUE(reqs.back().msg.iceControlling);
        } else {
            EXPECT_FALSE(s.agent.isControlling());
            ASSERT_EQ(reply.msg.cls, stun::MessageClass::ErrorResponse);
            EXPECT_EQ(reply.msg.errorCode->code, 487);
            EXPECT_TRUE(
                stun::verifyIntegrity(reply.tx.bytes, reply.msg, s.agent.localCredentials().pwd));
        }
    }
}

TEST(IceAgent, RoleConflictAsControllingAgainstLite) {
    for (bool weWin : {true, false}) {
        Sim s(/*remoteIsLite=*/true);
        ASSERT_TRUE(s.agent.isControlling());
        s.start();
        uint64_t ours = s.agent.tieBreaker();
        s.phoneTieBreaker = weWin ? ours - 1 : ours + 1;
        s.phoneCheck(false, std::nullopt, /*controlling=*/true);
        const auto& reply = s.sent.back();
        if (weWin) {
            EXPECT_EQ(reply.msg.cls, stun::MessageClass::ErrorResponse);
            EXPECT_EQ(reply.msg.errorCode->code, 487);
            EXPECT_TRUE(s.agent.isControlling());
        } else {
            EXPECT_FALSE(s.agent.isControlling());
        }
    }
}

TEST(IceAgent, RoleConflictErrorResponseSwitchesRoleAndRetries) {
    Sim s;
    s.phoneErrorCode = 487;
    s.agent.addRemoteCandidate(hostCandidate("10.0.0.2", 6000));
    s.start();
    s.run(kFirstCheckHold + 10ms);
    EXPECT_TRUE(s.agent.isControlling());
    s.phoneErrorCode = 0;
    s.run(2s);
    auto reqs = s.requestsTo(s.phone);
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_TRUE(reqs[0].msg.iceControlled);
    EXPECT_TRUE(reqs[1].msg.iceControlling);
    // Now controlling, it nominates the pair itself and connects.
    EXPECT_EQ(s.agent.state(), IceState::Connected);
}

TEST(IceAgent, ControllingAgainstLiteNominatesFirstSucceededPair) {
    Sim s(/*remoteIsLite=*/true);
    s.agent.addRemoteCandidate(hostCandidate("10.0.0.2", 6000));
    s.start();
    s.run(1s);
    auto reqs = s.requestsTo(s.phone);
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_TRUE(reqs[0].msg.iceControlling);
    EXPECT_FALSE(reqs[0].msg.useCandidate);
    // Regular nomination: a second check with USE-CANDIDATE after the first succeeded.
    EXPECT_TRUE(reqs[1].msg.useCandidate);
    EXPECT_EQ(s.agent.state(), IceState::Connected);
    EXPECT_EQ(s.states(), (std::vector<IceState>{IceState::Checking, IceState::Connected}));
}

TEST(IceAgent, CheckListLimitedTo100PairsDroppingLowestPriority) {
    Sim s;
    s.phoneAnswers = false;
    for (int i = 0; i < 150; ++i)
        s.agent.addRemoteCandidate(
            hostCandidate("10.0.0.2", uint16_t(10000 + i), uint32_t(1000 + i)));
    EXPECT_EQ(s.agent.pairCount(), 100u);
    s.start();
    s.run(30s);
    std::set<uint16_t> ports;
    for (const auto& x : s.sent)
        if (x.msg.cls == stun::MessageClass::Request) ports.insert(x.tx.to.port());
    // Only the 100 highest-priority candidates (ports 10050..10149) were ever checked.
    ASSERT_FALSE(ports.empty());
    EXPECT_GE(*ports.begin(), 10050);
    EXPECT_EQ(ports.size(), 100u);
}

TEST(IceAgent, PairsOnlyWithinAFamilyAndLinkLocalScope) {
    Sim s;
    s.agent.addLocalBase(2, sa("fd00::1", 5000), CandidateType::Host);
    auto ll = *net::IpAddress::parse("fe80::1");
    ll.setScopeId(4);
    s.agent.addLocalBase(3, net::SocketAddress(ll, 5000), CandidateType::Host);
    s.agent.addRemoteCandidate(hostCandidate("10.0.0.2", 6000));  // pairs with base 1
    s.agent.addRemoteCandidate(hostCandidate("fd00::2", 6000));   // pairs with base 2
    s.agent.addRemoteCandidate(hostCandidate("fe80::2", 6000));   // pairs with base 3 only
    EXPECT_EQ(s.agent.pairCount(), 3u);
}

TEST(IceAgent, LateLocalBaseJoinsTheChecks) {
    Sim s;
    s.phoneAnswers = false;
    s.agent.addRemoteCandidate(hostCandidate("10.0.0.2", 6000));
    s.start();
    s.run(1s);
    s.agent.addLocalBase(9, sa("0.0.0.0", 7000), CandidateType::ServerReflexive);
    EXPECT_EQ(s.agent.pairCount(), 2u);
    s.run(1s);
    bool fromNine = false;
    for (const auto& x : s.sent)
        if (x.tx.socketId == 9 && x.msg.cls == stun::MessageClass::Request) fromNine = true;
    EXPECT_TRUE(fromNine);
}

TEST(IceAgent, ResponsesFailingIntegrityNeitherConnectNorKeepAlive) {
    {
        Sim s;
        s.phoneAnswerKey = "not-the-phone-password";
        s.agent.addRemoteCandidate(hostCandidate("10.0.0.2", 6000));
        s.start();
        s.phoneCheck(true);
        s.run(5s);
        EXPECT_EQ(s.agent.state(), IceState::Checking);
    }
    {
        Sim s;
        s.connect();
        // The phone still answers every keep-alive, but with a forged signature.
        s.phoneAnswerKey = "not-the-phone-password";
        s.run(8s);
        EXPECT_EQ(s.agent.state(), IceState::Disconnected);
    }
}

}  // namespace
}  // namespace rtc
