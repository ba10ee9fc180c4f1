/*
 * Runs DTLS engines against each other, and against a plain OpenSSL client, entirely in memory.
 * Datagrams polled from one side are handed to the other by the test, which can drop, forge or
 * reorder the work, and time moves only when FakeTime is advanced. Most scenarios build a Pair,
 * call handshake(), then alternate sends with pump(), which also gathers the events that the
 * assertions read. Timer tests move the clock to the deadline an engine reports, call
 * handleTimeout and then deliver what it produced.
 */
#include "rtc/dtls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/openssl_clock.h"

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body,
// ahead of any setup; inside a helper it would leave only the helper.
#define NEEDS_FAKE_OPENSSL_CLOCK()          \
    if (!rtc::testing::opensslClockFaked()) \
    GTEST_SKIP() << "OpenSSL's DTLS timer cannot be faked here"

namespace rtc {
namespace {

using namespace std::chrono_literals;
using TimePoint = DtlsEngine::TimePoint;

// One fake time for the engine (steady clock) and for OpenSSL (wall clock).
class FakeTime {
  public:
    // The OpenSSL clock is set through a free function, not per engine, so two FakeTime objects
    // alive together would overwrite each other's time.
    FakeTime() { testing::setOpensslWallClock(wallUs_); }
    // Clears the override, so that a later test does not inherit this one's time.
    ~FakeTime() { testing::setOpensslWallClock(std::nullopt); }
    TimePoint now() const { return now_; }
    // Both clocks move by the same amount. If only one moved, the deadline the engine reports and
    // the one OpenSSL checks would drift apart.
    void advance(std::chrono::microseconds d) {
        now_ += d;
        wallUs_ += d.count();
        testing::setOpensslWallClock(wallUs_);
    }
    // Time never goes backwards: a deadline already past leaves both clocks alone.
    void advanceTo(TimePoint t) {
        if (t > now_) advance(std::chrono::duration_cast<std::chrono::microseconds>(t - now_));
    }

  private:
    // Far from the zero time point, so a default-constructed TimePoint cannot pass for the current
    // time.
    TimePoint now_ = TimePoint{} + 1000h;
    // Microseconds, the same unit advance() adds.
    int64_t wallUs_ = 1765780000LL * 1000000;
};

// Each call generates a fresh certificate, so two calls give different fingerprints; the mismatch
// cases rely on that. EXPECT is used because ASSERT needs a function returning void.
std::shared_ptr<const Certificate> newCertificate() {
    auto c = Certificate::generate();
    EXPECT_TRUE(c) << c.message();
    return c.value();
}

// The digest is computed with the algorithm it is labelled with. Tests that want a label and
// digest to disagree change the result afterwards.
Fingerprint fingerprintOf(const Certificate& c, const char* algorithm = "sha-256") {
    auto d = certificateDigest(c.x509(), algorithm);
    EXPECT_TRUE(d) << d.message();
    return Fingerprint{algorithm, d.value()};
}

// Builds an engine without starting it. `remote` lists the fingerprints accepted from the peer,
// not the engine's own.
std::unique_ptr<DtlsEngine> makeEngine(DtlsRole role, std::shared_ptr<const Certificate> cert,
                                       std::vector<Fingerprint> remote) {
    DtlsEngine::Config config;
    config.role = role;
    config.certificate = std::move(cert);
    config.remoteFingerprints = std::move(remote);
    auto e = DtlsEngine::create(std::move(config));
    EXPECT_TRUE(e) << e.message();
    return std::move(e.value());
}

// Totals over a whole test. Connected and Closed are counted rather than flagged, so an event
// reported twice shows up.
struct Collected {
    int connected = 0;
    int closed = 0;
    std::vector<std::string> data;
    std::vector<std::string> failures;
};

// Empties the event queue, adding to what `out` already holds. The data field carries plaintext
// for ApplicationData and the failure text for Failed.
void drainEvents(DtlsEngine& e, Collected& out) {
    while (auto ev = e.pollEvent()) {
        switch (ev->type) {
            case DtlsEvent::Type::Connected:
                ++out.connected;
                break;
            case DtlsEvent::Type::ApplicationData:
                out.data.push_back(ev->data);
                break;
            case DtlsEvent::Type::Closed:
                ++out.closed;
                break;
            case DtlsEvent::Type::Failed:
                out.failures.push_back(ev->data);
                break;
        }
    }
}

// Two engines wired back to back; `drop` may discard a datagram in flight.
struct Pair {
    // Declared first so that it is built before the engines and destroyed after them: they never
    // exist without the fake clock.
    FakeTime time;
    std::shared_ptr<const Certificate> clientCert = newCertificate();
    std::shared_ptr<const Certificate> serverCert = newCertificate();
    std::unique_ptr<DtlsEngine> client;
    std::unique_ptr<DtlsEngine> server;
    Collected clientEvents;
    Collected serverEvents;
    // (from client?, datagram) -> deliver?
    std::function<bool(bool, const std::string&)> deliver = [](bool, const std::string&) {
        return true;
    };
    // Covers both directions, and datagrams that `deliver` then discards.
    size_t largestDatagram = 0;
    // Everything each side has sent, lost datagrams included. Drop rules can therefore use the
    // count to tell how far the exchange has got.
    std::vector<std::string> fromClient;
    std::vector<std::string> fromServer;

    Pair() : Pair(std::nullopt, std::nullopt) {}
    // Each argument names what that side expects of the other; nullopt stands for the peer's real
    // SHA-256 fingerprint.
    Pair(std::optional<std::vector<Fingerprint>> serverExpects,
         std::optional<std::vector<Fingerprint>> clientExpects) {
        client = makeEngine(DtlsRole::Client, clientCert,
                            clientExpects.value_or(std::vector{fingerprintOf(*serverCert)}));
        server = makeEngine(DtlsRole::Server, serverCert,
                            serverExpects.value_or(std::vector{fingerprintOf(*clientCert)}));
    }

    // Moves datagrams both ways until both sides are quiet (bounded).
    void pump() {
        // A healthy exchange goes quiet in far fewer rounds; the bound turns two engines answering
        // each other forever into a test failure instead of a hang.
        for (int round = 0; round < 100; ++round) {
            bool moved = false;
            while (auto d = client->pollTransmit()) {
                moved = true;
                largestDatagram = std::max(largestDatagram, d->size());
                // Recorded before `deliver` is asked, so the rule sees a count that includes the
                // current datagram.
                fromClient.push_back(*d);
                if (deliver(true, *d)) server->handleDatagram(time.now(), *d);
            }
            while (auto d = server->pollTransmit()) {
                moved = true;
                largestDatagram = std::max(largestDatagram, d->size());
                fromServer.push_back(*d);
                if (deliver(false, *d)) client->handleDatagram(time.now(), *d);
            }
            // Events are read only after both directions have moved. Within a round, serverEvents
            // can thus lag behind server->state(), which matters to rules that look at either.
            drainEvents(*client, clientEvents);
            drainEvents(*server, serverEvents);
            if (!moved) return;
        }
        ADD_FAILURE() << "datagrams never stopped";
    }

    // Fires whichever engine's timer is due first, after moving time to it.
    bool fireNextTimer() {
        auto c = client->pollTimeout();
        auto s = server->pollTimeout();
        if (!c && !s) return false;
        TimePoint next = c && s ? std::min(*c, *s) : (c ? *c : *s);
        time.advanceTo(next);
        // With equal deadlines both engines fire in the same call, as when both sides started
        // waiting at the same moment.
        if (c && *c <= time.now()) client->handleTimeout(time.now());
        if (s && *s <= time.now()) server->handleTimeout(time.now());
        return true;
    }

    void handshake() {
        client->start(time.now());
        server->start(time.now());
        pump();
    }
};

bool isClientHello(const std::string& d) {
    // DTLS record header (13 bytes): type 22 = handshake; then msg_type 1 = client_hello.
    return d.size() > 13 && d[0] == 22 && d[13] == 1;
}

TEST(DtlsEngine, HandshakeAndApplicationDataBothWays) {
    Pair p;
    p.handshake();
    ASSERT_EQ(p.client->state(), DtlsState::Connected) << p.client->error();
    ASSERT_EQ(p.server->state(), DtlsState::Connected) << p.server->error();
    EXPECT_EQ(p.clientEvents.connected, 1);
    EXPECT_EQ(p.serverEvents.connected, 1);

    ASSERT_TRUE(p.client->send("hello from the bridge"));
    // 2^14 bytes, the most plaintext one record may hold, must be accepted; one byte more is
    // refused below.
    ASSERT_TRUE(p.server->send(std::string(16384, 'x')));
    ASSERT_TRUE(p.server->send("second"));
    p.pump();
    EXPECT_EQ(p.serverEvents.data, std::vector<std::string>{"hello from the bridge"});
    EXPECT_EQ(p.clientEvents.data, (std::vector<std::string>{std::string(16384, 'x'), "second"}));

    // One record at most: larger messages are the SCTP layer's to split.
    EXPECT_FALSE(p.client->send(std::string(16385, 'y')));
    // No timer runs once both sides are done.
    EXPECT_EQ(p.client->pollTimeout(), std::nullopt);
    EXPECT_EQ(p.server->pollTimeout(), std::nullopt);
}

TEST(DtlsEngine, DrainedRecordsReachThePeerWholeAndInOrder) {
    // drainTransmit hands out views into one reused buffer: every record must still arrive
    // intact, whatever the sizes, including records written after an earlier drain.
    Pair p;
    p.handshake();
    ASSERT_EQ(p.client->state(), DtlsState::Connected) << p.client->error();
    // Compared at the end with everything the server decrypted, in order.
    std::vector<std::string> sent;
    for (int round = 0; round < 3; ++round) {
        for (std::size_t n : {1u, 1200u, 16384u, 37u}) {
            // Each of the twelve records is filled with its own letter, 'a' to 'l', so a view that
            // showed another record's bytes would be noticed even at equal length.
            sent.push_back(std::string(n, static_cast<char>('a' + sent.size())));
            ASSERT_TRUE(p.client->send(sent.back()));
        }
        int handed = 0;
        // The view is used inside the callback, while the shared buffer still holds this record.
        p.client->drainTransmit([&](std::string_view d) {
            ++handed;
            p.server->handleDatagram(p.time.now(), d);
        });
        // One datagram for each send: records are not merged or split.
        EXPECT_EQ(handed, 4);
        EXPECT_FALSE(p.client->pollTransmit());
    }
    // The server has decrypted everything by now but nobody has read its events; pump() collects
    // them.
    p.pump();
    EXPECT_EQ(p.serverEvents.data, sent);
}

TEST(DtlsEngine, DrainedEventsKeepEachRecordsPlaintextInStepAndTheCloseLast) {
    Pair p;
    p.handshake();
    ASSERT_EQ(p.server->state(), DtlsState::Connected) << p.server->error();
    const std::vector<std::string> sent = {"first", std::string(16384, 'b'), "last"};
    for (const auto& m : sent) ASSERT_TRUE(p.client->send(m));
    // Queues the close after three unsent messages, so the peer must see all of them first.
    p.client->close();
    // The server takes in all the datagrams before any event is read, so it has to keep several
    // plaintexts of different sizes apart until drainEvents asks for them.
    p.client->drainTransmit([&](std::string_view d) { p.server->handleDatagram(p.time.now(), d); });
    std::vector<std::string> seen;
    p.server->drainEvents([&](DtlsEvent::Type type, std::string_view data) {
        // Copies the bytes out, since `data` is only a view handed to the callback.
        seen.push_back(type == DtlsEvent::Type::ApplicationData ? "data " + std::string(data)
                       : type == DtlsEvent::Type::Closed        ? "closed"
                                                                : "other");
    });
    EXPECT_EQ(seen,
              (std::vector<std::string>{"data first", "data " + sent[1], "data last", "closed"}));
    EXPECT_FALSE(p.server->pollEvent());
}

TEST(DtlsEngine, HandshakeDatagramsFitTheMtu) {
    Pair p;
    p.handshake();
    ASSERT_EQ(p.client->state(), DtlsState::Connected);
    EXPECT_LE(p.largestDatagram, kDtlsMtu);
    // Without this the limit above would also hold if nothing had been recorded.
    EXPECT_GT(p.largestDatagram, 0u);
}

TEST(DtlsEngine, SrtpProfileAndExtendedMasterSecretNegotiated) {
    Pair p;
    p.handshake();
    ASSERT_EQ(p.server->state(), DtlsState::Connected);
    // The first profile the client offers, and both ends must report the same one.
    EXPECT_EQ(p.client->srtpProfile(), "SRTP_AEAD_AES_256_GCM");
    EXPECT_EQ(p.server->srtpProfile(), "SRTP_AEAD_AES_256_GCM");
    EXPECT_TRUE(p.client->extendedMasterSecret());
    EXPECT_TRUE(p.server->extendedMasterSecret());
}

// The ClientHello's extensions, by type, from a DTLS 1.2 ClientHello datagram.
std::vector<std::pair<uint16_t, std::string>> clientHelloExtensions(const std::string& d) {
    // at() throws on a short datagram instead of reading past it, and the cast keeps bytes of 0x80
    // and up from turning negative.
    auto u8 = [&](size_t i) { return static_cast<uint8_t>(d.at(i)); };
    auto u16 = [&](size_t i) { return static_cast<uint16_t>(u8(i) << 8 | u8(i + 1)); };
    size_t i = 13 + 12;  // record header, handshake header
    i += 2 + 32;         // client_version, random
    // Skips the length byte and what it counts. The session_id length sits at offset 13 + 12 + 2 +
    // 32 = 59; when it is 0 the cookie length follows at 60.
    i += 1 + u8(i);      // session_id
    i += 1 + u8(i);      // cookie
    i += 2 + u16(i);     // cipher_suites
    i += 1 + u8(i);      // compression_methods
    // The total length covers the extensions only, so its own two bytes are added.
    const size_t end = i + 2 + u16(i);
    i += 2;
    std::vector<std::pair<uint16_t, std::string>> out;
    // An extension needs at least its type and length, 4 bytes, even with an empty body.
    while (i + 4 <= end) {
        uint16_t type = u16(i);
        uint16_t len = u16(i + 2);
        out.emplace_back(type, d.substr(i + 4, len));
        i += 4 + len;
    }
    return out;
}

TEST(DtlsEngine, ClientHelloOffersSrtpProfilesInOrderAndAsksForExtendedMasterSecret) {
    Pair p;
    p.client->start(p.time.now());
    auto hello = p.client->pollTransmit();
    ASSERT_TRUE(hello);
    ASSERT_TRUE(isClientHello(*hello));
    bool sawSrtp = false;
    bool sawEms = false;
    for (const auto& [type, body] : clientHelloExtensions(*hello)) {
        if (type == 14) {  // use_srtp (RFC 5764 4.1.1)
            sawSrtp = true;
            // Profile list length 6: AEAD_AES_256_GCM (0x0008), AEAD_AES_128_GCM (0x0007),
            // AES128_CM_HMAC_SHA1_80 (0x0001); then an empty MKI.
            EXPECT_EQ(body, std::string("\x00\x06\x00\x08\x00\x07\x00\x01\x00", 9));
        }
        if (type == 23) sawEms = true;  // extended_master_secret (RFC 7627)
    }
    // The loop checks the body only if the extension turns up; these flags make its absence a
    // failure.
    EXPECT_TRUE(sawSrtp);
    EXPECT_TRUE(sawEms);
}

TEST(DtlsEngine, LostClientHelloIsRetransmittedOnTheFakeClockWithBackoff) {
    NEEDS_FAKE_OPENSSL_CLOCK();
    Pair p;
    const TimePoint t0 = p.time.now();
    p.client->start(t0);
    ASSERT_TRUE(p.client->pollTransmit());  // lost
    // One hello, and no repeat until the timer says so.
    EXPECT_FALSE(p.client->pollTransmit());
    ASSERT_EQ(p.client->pollTimeout(), t0 + 1s);  // RFC 6347 4.2.4.1: 1 s initially

    // OpenSSL counts a timer with under 15 ms left as expired; before that, nothing.
    p.time.advance(984ms);
    // 16 ms remain here, just above that limit, so an early call must do nothing.
    p.client->handleTimeout(p.time.now());
    EXPECT_FALSE(p.client->pollTransmit()) << "retransmitted early";

    p.time.advanceTo(*p.client->pollTimeout());
    EXPECT_EQ(p.time.now(), t0 + 1s);
    p.client->handleTimeout(p.time.now());
    auto again = p.client->pollTransmit();
    ASSERT_TRUE(again);
    EXPECT_TRUE(isClientHello(*again));
    // Lost again: the timer doubles.
    ASSERT_EQ(p.client->pollTimeout(), t0 + 3s);
    p.time.advanceTo(t0 + 3s);
    p.client->handleTimeout(p.time.now());
    auto third = p.client->pollTransmit();
    ASSERT_TRUE(third);
    EXPECT_TRUE(isClientHello(*third));

    // This one arrives; the handshake completes without further waiting.
    p.server->handleDatagram(p.time.now(), *third);
    p.pump();
    EXPECT_EQ(p.client->state(), DtlsState::Connected);
    EXPECT_EQ(p.server->state(), DtlsState::Connected);
    // The clock has not moved since the third hello, so no further timeout was needed.
    EXPECT_EQ(p.time.now(), t0 + 3s);
}

TEST(DtlsEngine, DroppedServerFlightRecoversAfterATimeout) {
    NEEDS_FAKE_OPENSSL_CLOCK();
    Pair p;
    int dropped = 0;
    // Lose the server's first flight (ServerHello ... ServerHelloDone) entirely.
    p.deliver = [&](bool fromClient, const std::string&) {
        // While only one client datagram exists, everything the server sends is lost. The client's
        // retransmission makes the count 2, which ends the loss without any timer in the rule
        // itself.
        if (!fromClient && dropped < 1000 && p.serverEvents.connected == 0 &&
            p.fromClient.size() == 1) {
            ++dropped;
            return false;
        }
        return true;
    };
    const TimePoint t0 = p.time.now();
    p.handshake();
    // Proves that the flight really was dropped; otherwise the recovery below would test nothing.
    ASSERT_GT(dropped, 0);
    ASSERT_EQ(p.client->state(), DtlsState::Connecting);
    // Each pass fires the earliest deadline and delivers the result. The bound keeps a stuck
    // handshake from looping forever.
    for (int i = 0; i < 10 && p.client->state() != DtlsState::Connected; ++i) {
        ASSERT_TRUE(p.fireNextTimer());
        p.pump();
    }
    EXPECT_EQ(p.client->state(), DtlsState::Connected);
    EXPECT_EQ(p.server->state(), DtlsState::Connected);
    // One initial timeout is all the recovery may cost.
    EXPECT_LE(p.time.now(), t0 + 1s);
    ASSERT_TRUE(p.client->send("after recovery"));
    p.pump();
    EXPECT_EQ(p.serverEvents.data, std::vector<std::string>{"after recovery"});
}

TEST(DtlsEngine, LostFinalFlightIsResentWhenTheClientRetransmits) {
    NEEDS_FAKE_OPENSSL_CLOCK();
    Pair p;
    // The server's last flight (ChangeCipherSpec, Finished) is lost, once.
    bool dropFinal = true;
    int lost = 0;
    p.deliver = [&](bool fromClient, const std::string&) {
        // Looks at state() rather than at serverEvents: the engine is Connected as soon as it has
        // handled the client's Finished, while its own last flight still waits to be polled. The
        // event tally would change too late to catch it.
        if (!fromClient && dropFinal && p.server->state() == DtlsState::Connected) {
            ++lost;
            return false;
        }
        return true;
    };
    p.handshake();
    // From here on everything is delivered, so the resent flight gets through.
    dropFinal = false;
    ASSERT_GT(lost, 0);
    // The two ends disagree now: the server is finished, while the client still waits. Only the
    // client's retransmission can make the server repeat its last flight.
    EXPECT_EQ(p.server->state(), DtlsState::Connected);
    EXPECT_EQ(p.client->state(), DtlsState::Connecting);
    for (int i = 0; i < 10 && p.client->state() != DtlsState::Connected; ++i) {
        ASSERT_TRUE(p.fireNextTimer());
        p.pump();
    }
    EXPECT_EQ(p.client->state(), DtlsState::Connected);
}

TEST(DtlsEngine, HandshakeGivesUpAtItsCap) {
    NEEDS_FAKE_OPENSSL_CLOCK();
    Pair p;
    const TimePoint t0 = p.time.now();
    p.client->start(t0);
    int sent = 0;
    int rounds = 0;
    // Each pass throws away what was sent and jumps to the next deadline; the count stops a
    // handshake that never gives up.
    while (p.client->state() == DtlsState::Connecting && rounds++ < 100) {
        while (p.client->pollTransmit()) ++sent;  // nobody answers
        auto next = p.client->pollTimeout();
        ASSERT_TRUE(next);
        p.time.advanceTo(*next);
        p.client->handleTimeout(p.time.now());
    }
    EXPECT_EQ(p.client->state(), DtlsState::Failed);
    // Hellos leave at 0, 1, 3, 7 and 15 s. The next would be due at 31 s, beyond the cap, so the
    // last deadline reported is the cap itself and time stops exactly there.
    EXPECT_EQ(p.time.now(), t0 + kDtlsHandshakeTimeout);
    EXPECT_NE(p.client->error().find("timed out"), std::string::npos) << p.client->error();
    // 1, 2, 4, 8 and 16 s of backoff fit in 30 s: the hello and four retransmissions.
    EXPECT_EQ(sent, 5);
    // A failed engine asks for no more wake-ups.
    EXPECT_EQ(p.client->pollTimeout(), std::nullopt);
    Collected events;
    drainEvents(*p.client, events);
    // The failure is reported once, not again for each timer that ran.
    EXPECT_EQ(events.failures.size(), 1u);
}

// One way for an expected fingerprint list to be wrong. Only one side gets it; the other keeps a
// correct expectation, so the failure can be pinned on the check being tested.
struct FingerprintCase {
    const char* name;
    bool serverSide;  // whose expectation is wrong: the server's (of the client) or the client's
    // A function, because the peer's certificate is generated anew for each Pair and is unknown
    // when the cases are listed.
    std::function<std::vector<Fingerprint>(const Certificate& peer)> expected;
};

class WrongFingerprint : public ::testing::TestWithParam<FingerprintCase> {};

TEST_P(WrongFingerprint, FailsTheHandshakeAndNoDataFlows) {
    const FingerprintCase& c = GetParam();
    Pair p(std::nullopt, std::nullopt);
    if (c.serverSide) {
        // Replaces the engine the constructor made, before either has started. It keeps the same
        // certificate, so the client's own check of the server would still succeed.
        p.server = makeEngine(DtlsRole::Server, p.serverCert, c.expected(*p.clientCert));
    } else {
        p.client = makeEngine(DtlsRole::Client, p.clientCert, c.expected(*p.serverCert));
    }
    p.handshake();
    // Lets alerts and retransmissions play out until neither side has a timer, so a late success
    // would be noticed too.
    for (int i = 0; i < 20 && (p.client->pollTimeout() || p.server->pollTimeout()); ++i) {
        p.fireNextTimer();
        p.pump();
    }
    // The side holding the wrong expectation is the one that must fail and name the fingerprint as
    // the reason.
    DtlsEngine& checker = c.serverSide ? *p.server : *p.client;
    EXPECT_EQ(checker.state(), DtlsState::Failed);
    EXPECT_NE(checker.error().find("fingerprint"), std::string::npos) << checker.error();
    // Counts events as well as final states: a side that was Connected for a moment before failing
    // would show here.
    EXPECT_EQ(p.clientEvents.connected + p.serverEvents.connected, 0);
    EXPECT_NE(p.client->state(), DtlsState::Connected);
    EXPECT_NE(p.server->state(), DtlsState::Connected);
    // Neither end may send, the one that did not detect the mismatch included.
    EXPECT_FALSE(p.client->send("x"));
    EXPECT_FALSE(p.server->send("x"));
    p.pump();
    EXPECT_TRUE(p.clientEvents.data.empty());
    EXPECT_TRUE(p.serverEvents.data.empty());
}

// The last argument turns each case's name into the test name, so names must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, WrongFingerprint,
    ::testing::Values(FingerprintCase{"ServerExpectsAnotherCertificate", true,
                                      [](const Certificate&) {
                                          // Ignores the peer and uses a third certificate's
                                          // fingerprint: well formed, but of someone else.
                                          return std::vector{fingerprintOf(*newCertificate())};
                                      }},
                      FingerprintCase{"ClientExpectsAnotherCertificate", false,
                                      [](const Certificate&) {
                                          return std::vector{fingerprintOf(*newCertificate())};
                                      }},
                      FingerprintCase{"RightDigestUnderAnotherHashName", true,
                                      [](const Certificate& peer) {
                                          Fingerprint f = fingerprintOf(peer, "sha-256");
                                          // The 32 bytes are right for SHA-256, but SHA-384 gives
                                          // 48. A match must go by the named hash, not by the
                                          // bytes alone.
                                          f.algorithm = "sha-384";
                                          return std::vector{f};
                                      }},
                      FingerprintCase{"UnknownHashOnly", false,
                                      [](const Certificate& peer) {
                                          Fingerprint f = fingerprintOf(peer, "sha-256");
                                          // With no other entry in the list, a hash name that is
                                          // not known has to mean refusal, not a skipped check.
                                          f.algorithm = "sha-999";
                                          return std::vector{f};
                                      }},
                      FingerprintCase{"OneByteOff", true,
                                      [](const Certificate& peer) {
                                          Fingerprint f = fingerprintOf(peer, "sha-256");
                                          // Flips the lowest bit of the last byte, so a comparison
                                          // that stops early would wrongly accept it.
                                          f.digest.back() ^= 1;
                                          return std::vector{f};
                                      }},
                      FingerprintCase{
                          "NoFingerprints", false,
                          [](const Certificate&) { return std::vector<Fingerprint>{}; }}),
    [](const ::testing::TestParamInfo<FingerprintCase>& info) { return info.param.name; });

TEST(DtlsEngine, AnyOfSeveralFingerprintsWithTheHashItNames) {
    for (const char* hash : {"sha-1", "sha-224", "sha-256", "sha-384", "sha-512"}) {
        // A stranger's certificate, whose fingerprint matches neither side and must not spoil the
        // list it is in.
        auto other = newCertificate();
        Pair p(std::nullopt, std::nullopt);
        // The client lists a stranger's fingerprint first, then the server's under `hash`.
        p.client = makeEngine(DtlsRole::Client, p.clientCert,
                              {fingerprintOf(*other), fingerprintOf(*p.serverCert, hash)});
        // The server lists the right one first, the reverse of the client, so the position of the
        // match is covered both ways.
        p.server = makeEngine(DtlsRole::Server, p.serverCert,
                              {fingerprintOf(*p.clientCert, hash), fingerprintOf(*other)});
        p.handshake();
        EXPECT_EQ(p.client->state(), DtlsState::Connected) << hash << ": " << p.client->error();
        EXPECT_EQ(p.server->state(), DtlsState::Connected) << hash << ": " << p.server->error();
    }
}

TEST(DtlsEngine, FingerprintFromTheOfferMatchesWhateverItsLetterCase) {
    Pair p(std::nullopt, std::nullopt);
    // As a phone writes it in its offer, in lower case.
    std::string fp = p.clientCert->fingerprint();
    // tolower is undefined for negative values, hence the detour through unsigned char.
    for (char& ch : fp) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::string offer =
        "v=0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n"
        "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
        "a=fingerprint:SHA-256 " +
        fp + "\r\na=setup:actpass\r\n";
    auto parsed = parseOffer(offer);
    ASSERT_TRUE(parsed) << parsed.message();
    ASSERT_TRUE(parsed.value().dtlsClient());
    // Passes on the parser's result untouched. The offer writes the hash name in capitals and the
    // digest in lower case, so both have to match regardless of case.
    p.server = makeEngine(DtlsRole::Server, p.serverCert, parsed.value().fingerprints);
    p.handshake();
    EXPECT_EQ(p.server->state(), DtlsState::Connected) << p.server->error();
}

TEST(DtlsEngine, CloseSendsCloseNotify) {
    Pair p;
    p.handshake();
    ASSERT_EQ(p.server->state(), DtlsState::Connected);
    p.client->close();
    // The closing side is Closed at once, before its close_notify has been delivered.
    EXPECT_EQ(p.client->state(), DtlsState::Closed);
    EXPECT_FALSE(p.client->send("late"));
    p.pump();
    // The server learns of the close from the alert and reports it once, with no application data.
    EXPECT_EQ(p.serverEvents.closed, 1);
    EXPECT_EQ(p.server->state(), DtlsState::Closed);
    EXPECT_FALSE(p.server->send("late"));
    EXPECT_TRUE(p.serverEvents.data.empty());
}

TEST(DtlsEngine, GarbageDatagramsAreDropped) {
    Pair p;
    p.client->start(p.time.now());
    // An empty datagram, one byte, a bare header's length, an oversized block, and a record whose
    // header announces 3 bytes and carries them. The last literal is split so that \x03 does not
    // swallow the hex letters of "abc", and has an explicit length because it contains NULs: 13 +
    // 3 = 16.
    const std::string junk[] = {"", std::string(1, '\x16'), std::string(13, '\x16'),
                                std::string(2000, '\xff'),
                                std::string("\x17\xfe\xfd\x00\x01\x00\x00\x00\x00\x00\x05\x00\x03"
                                            "abc",
                                            16)};
    // Arrives before the real hello, which is still queued at the client, so junk must not spoil
    // the server's first contact.
    for (const auto& j : junk) p.server->handleDatagram(p.time.now(), j);
    p.pump();
    ASSERT_EQ(p.server->state(), DtlsState::Connected) << p.server->error();
    // The same junk again, now with keys in place and to both ends.
    for (const auto& j : junk) {
        p.server->handleDatagram(p.time.now(), j);
        p.client->handleDatagram(p.time.now(), j);
    }
    ASSERT_TRUE(p.client->send("still fine"));
    p.pump();
    EXPECT_EQ(p.serverEvents.data, std::vector<std::string>{"still fine"});
    EXPECT_TRUE(p.clientEvents.failures.empty());
    EXPECT_TRUE(p.serverEvents.failures.empty());
}

TEST(DtlsEngine, SendBeforeConnectedFails) {
    Pair p;
    EXPECT_FALSE(p.client->send("early"));
    p.client->start(p.time.now());
    // Starting is not enough: with the handshake still under way, there are no keys to protect the
    // data.
    EXPECT_FALSE(p.client->send("early"));
}

// A DTLS client built straight on OpenSSL, for what our engine is never asked to do.
class RawClient {
  public:
    RawClient(const Certificate& cert, uint64_t options, const char* ciphers) {
        ctx_ = SSL_CTX_new(DTLS_client_method());
        SSL_CTX_use_certificate(ctx_, cert.x509());
        SSL_CTX_use_PrivateKey(ctx_, cert.privateKey());
        // Accepts whatever certificate the server shows; what is tested here is the engine's view
        // of the peer.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
        // A memory BIO has no path MTU to ask for, so OpenSSL must not query it and uses the 1200
        // set below.
        SSL_CTX_set_options(ctx_, options | SSL_OP_NO_QUERY_MTU);
        // A null list leaves OpenSSL's default ciphers.
        if (ciphers) SSL_CTX_set_cipher_list(ctx_, ciphers);
        ssl_ = SSL_new(ctx_);
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        // Hands both BIOs to the SSL object. SSL_free releases them, which is why the destructor
        // does not.
        SSL_set_bio(ssl_, in_, out_);
        SSL_set_mtu(ssl_, 1200);
        SSL_set_connect_state(ssl_);
    }
    ~RawClient() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        // OpenSSL's error queue belongs to the thread; entries left here could be mistaken for
        // errors of a later engine.
        ERR_clear_error();
    }
    SSL* ssl() const { return ssl_; }

    // Runs the handshake against `server`; true when both ends finished.
    bool handshake(DtlsEngine& server, const FakeTime& time) {
        int done = 0;
        for (int round = 0; round < 50; ++round) {
            // Returns 1 once this side has finished. Completion inside the inner loop is noticed
            // on the next round, when the call simply returns 1 again.
            done = SSL_do_handshake(ssl_);
            flushTo(server, time);
            while (auto d = server.pollTransmit()) {
                BIO_write(in_, d->data(), static_cast<int>(d->size()));
                SSL_do_handshake(ssl_);  // one datagram at a time: the memory BIO merges them
            }
            if (done == 1 && server.state() == DtlsState::Connected) return true;
        }
        return false;
    }

    void flushTo(DtlsEngine& server, const FakeTime& time) {
        char buf[4096];
        int n;
        // The memory BIO does not keep datagram boundaries, so records written together can reach
        // the server as one datagram.
        while ((n = BIO_read(out_, buf, sizeof buf)) > 0) {
            server.handleDatagram(time.now(), std::string(buf, static_cast<size_t>(n)));
        }
    }

  private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;
    BIO* out_ = nullptr;
};

// Our side asks for the extended master secret but does not require it.
TEST(DtlsEngine, PeerWithoutExtendedMasterSecretIsAccepted) {
    FakeTime time;
    auto ourCert = newCertificate();
    auto peerCert = newCertificate();
    auto server = makeEngine(DtlsRole::Server, ourCert, {fingerprintOf(*peerCert)});
    RawClient peer(*peerCert, SSL_OP_NO_EXTENDED_MASTER_SECRET, nullptr);
    ASSERT_TRUE(peer.handshake(*server, time)) << server->error();
    // Both ends must agree that it was not used: the engine's own report here, OpenSSL's on the
    // peer next.
    EXPECT_FALSE(server->extendedMasterSecret());
    EXPECT_EQ(SSL_get_extms_support(peer.ssl()), 0);
}

// A sealed record in the current epoch with a fresh sequence number: what a forged or
// mangled datagram looks like once the handshake is done.
std::string sealedRecord(size_t length, uint8_t seq) {
    // Type 0x17, version, epoch 1, a 6-byte sequence number and a 2-byte length. Only the last
    // byte of each number is filled in, so both must stay below 256. The body is plain 'a's and
    // cannot pass authentication.
    std::string r("\x17\xfe\xfd\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00", 13);
    r[10] = static_cast<char>(seq);
    r[12] = static_cast<char>(length);
    return r + std::string(length, 'a');
}

TEST(DtlsEngine, ShortSealedRecordsAreDroppedWithAesGcm) {
    Pair p;
    p.handshake();
    ASSERT_EQ(p.server->state(), DtlsState::Connected);
    // In this cipher a record carries 8 bytes of explicit nonce and a 16-byte tag, so lengths 0 to
    // 40 run from too short, through exactly 24, to long enough but forged. The sequence numbers
    // 10 to 50 are all new, so none is discarded merely as a replay.
    for (size_t len = 0; len <= 40; ++len) {
        p.server->handleDatagram(p.time.now(), sealedRecord(len, static_cast<uint8_t>(10 + len)));
        ASSERT_EQ(p.server->state(), DtlsState::Connected) << "length " << len;
    }
    ASSERT_TRUE(p.client->send("good"));
    // Takes the sealed record by hand, so that it can be glued behind a bad one instead of
    // travelling alone.
    auto good = p.client->pollTransmit();
    ASSERT_TRUE(good);
    // Two records in one datagram: a runt ahead of a good one.
    p.server->handleDatagram(p.time.now(), sealedRecord(5, 200) + *good);
    drainEvents(*p.server, p.serverEvents);
    EXPECT_EQ(p.serverEvents.data, std::vector<std::string>{"good"});
    EXPECT_TRUE(p.serverEvents.failures.empty());
}

TEST(DtlsEngine, ShortSealedRecordsAreDroppedWithChaCha20) {
    FakeTime time;
    auto ourCert = newCertificate();
    auto peerCert = newCertificate();
    auto server = makeEngine(DtlsRole::Server, ourCert, {fingerprintOf(*peerCert)});
    RawClient peer(*peerCert, 0, "ECDHE-ECDSA-CHACHA20-POLY1305");
    ASSERT_TRUE(peer.handshake(*server, time)) << server->error();
    // Confirms the cipher in use, since the limits tried below depend on it.
    ASSERT_STREQ(SSL_get_cipher_name(peer.ssl()), "ECDHE-ECDSA-CHACHA20-POLY1305");
    // No explicit nonce here, only the 16-byte tag, so the shortest possible record differs from
    // AES-GCM's and the same lengths cross it at 16.
    for (size_t len = 0; len <= 40; ++len) {
        server->handleDatagram(time.now(), sealedRecord(len, static_cast<uint8_t>(10 + len)));
        ASSERT_EQ(server->state(), DtlsState::Connected) << "length " << len;
    }
    // A real 2-byte alert seals to 18 bytes here and still gets through: close_notify.
    SSL_shutdown(peer.ssl());
    // SSL_shutdown only writes the alert into the outgoing BIO; this carries it to the server.
    peer.flushTo(*server, time);
    EXPECT_EQ(server->state(), DtlsState::Closed) << server->error();
}

}  // namespace
}  // namespace rtc
