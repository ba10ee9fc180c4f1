/*
 * Feeds literal SDP offers to parseOffer and checks either the fields of the resulting Offer or
 * the answer that writeAnswer builds from it. Small builders assemble offers and expected answers
 * from CRLF-terminated pieces, so a test states little beyond the lines it varies. Answers can be
 * compared as whole strings because fixedAnswerParams holds our side constant, while
 * makeAnswerParams, which depends on chance and the clock, gets its own test. Two table-driven
 * suites hold the accepted layouts and the refused offers; the other tests each look at one
 * parsing or writing rule.
 */
#include "rtc/sdp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <regex>
#include <string>

#include "tests/support/answer_params.h"

namespace rtc {
namespace {

// Joins lines with CRLF, the way both offers and our answers are written.
std::string crlf(std::initializer_list<std::string_view> lines) {
    // The last line gets its CRLF too, so results can be joined with + and an empty list adds
    // nothing.
    std::string out;
    for (auto l : lines) {
        out += l;
        out += "\r\n";
    }
    return out;
}

// RefusedOffer searches error messages for this exact text, so it has to stay distinctive enough
// not to turn up in a message by chance.
constexpr std::string_view kPhonePwd = "PhoneSecretPwd0123456789";
// TypicalOffer compares this with Fingerprint text printed by toString(), so the lower-case
// algorithm name and upper-case hex pairs matter. Several refused cases edit its leading "4E:5E",
// which must therefore stay in place.
constexpr std::string_view kPhoneFp =
    "sha-256 4E:5E:CA:5E:42:73:3A:F2:49:34:3F:55:00:B9:4B:3C:B0:AE:45:9A:29:79:96:D5:9B:D8:28:"
    "4B:CF:09:85:9A";
// Both candidates are written without "a=", the form in which Offer::candidates holds them; the
// offer builders add the prefix.
constexpr std::string_view kCandidateV4 =
    "candidate:1467250027 1 udp 2122260223 192.0.2.2 46243 typ host generation 0";
constexpr std::string_view kCandidateV6 =
    "candidate:2 1 udp 2122262783 fd00::2 51000 typ host generation 0";

// Our side of every answer below, fixed so the answer can be compared whole.
using testing::fixedAnswerParams;

// The session part of our answer, up to (not including) the group line.
std::string answerHead(bool extmapAllowMixed = false) {
    // The o= numbers and the fingerprint have to agree with fixedAnswerParams. They are not echoed
    // from the offer: audioAndDataOffer has session "1 2" and its answer is still expected to
    // start with these values.
    std::string s = crlf({
        "v=0",
        "o=- 4611731400430051336 1765780000 IN IP4 0.0.0.0",
        "s=-",
        "t=0 0",
        "a=msid-semantic:WMS *",
        "a=fingerprint:sha-256 "
        "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:"
        "AB:CD:EF",
    });
    // The attribute's place is part of the byte-for-byte layout: after the fingerprint and before
    // the group line that callers append.
    if (extmapAllowMixed) s += crlf({"a=extmap-allow-mixed"});
    return s;
}

// Port "9" goes with a data section that the answer's group names, and "0" with one left out of
// the group. The remaining lines are the same for each caller, whatever the offer said about its
// own SCTP port or message size.
std::string dataSection(std::string_view port, std::string_view setup, std::string_view mid) {
    return crlf({
        "m=application " + std::string(port) + " UDP/DTLS/SCTP webrtc-datachannel",
        "c=IN IP4 0.0.0.0",
        "a=setup:" + std::string(setup),
        "a=mid:" + std::string(mid),
        "a=sendrecv",
        "a=sctp-port:5000",
        "a=max-message-size:1073741823",
        "a=ice-ufrag:AbCdEfGhIjKlMnOp",
        "a=ice-pwd:QrStUvWxYzAbCdEfGhIjKlMnOpQrStUv",
    });
}

// A browser-style data-only offer; `extraSession` and `extraMedia` add lines.
std::string modernOffer(std::initializer_list<std::string_view> extraSession = {},
                        std::initializer_list<std::string_view> extraMedia = {},
                        std::string_view group = "a=group:BUNDLE 0",
                        std::string_view setup = "a=setup:actpass") {
    // Lines added before the m= line count as session-level and lines added after it belong to the
    // data section, which is how one attribute can be tested at both levels.
    std::string s = crlf({"v=0", "o=- 4611731400430051336 2 IN IP4 127.0.0.1", "s=-", "t=0 0"});
    // An empty group leaves the line out altogether instead of writing a blank one.
    if (!group.empty()) s += crlf({group});
    for (auto l : extraSession) s += crlf({l});
    s += crlf({
        "a=msid-semantic: WMS",
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
        "c=IN IP4 0.0.0.0",
        "a=" + std::string(kCandidateV4),
        "a=ice-ufrag:E4Pv",
        "a=ice-pwd:" + std::string(kPhonePwd),
        "a=ice-options:trickle",
        "a=fingerprint:" + std::string(kPhoneFp),
        setup,
        "a=mid:0",
        "a=sctp-port:5000",
        "a=max-message-size:262144",
    });
    // These come after the section's standard lines, so a repeated attribute, such as a second
    // candidate, is the later of the two.
    for (auto l : extraMedia) s += crlf({l});
    return s;
}

// An offer with an audio section first (tagging the BUNDLE group and carrying the
// transport's candidates) and the data section second.
std::string audioAndDataOffer() {
    // The data section has no ICE credentials, fingerprint or setup of its own, so the parser can
    // get them only through the group's first section. It also leaves out a=max-message-size,
    // which brings the default into play.
    return crlf({
        "v=0",
        "o=- 1 2 IN IP4 127.0.0.1",
        "s=-",
        "t=0 0",
        "a=group:BUNDLE 0 1",
        "a=msid-semantic: WMS",
        "m=audio 9 UDP/TLS/RTP/SAVPF 111 0",
        "c=IN IP4 0.0.0.0",
        "a=rtcp:9 IN IP4 0.0.0.0",
        "a=" + std::string(kCandidateV4),
        "a=ice-ufrag:E4Pv",
        "a=ice-pwd:" + std::string(kPhonePwd),
        "a=fingerprint:" + std::string(kPhoneFp),
        "a=setup:actpass",
        "a=mid:0",
        "a=sendrecv",
        "a=rtpmap:111 opus/48000/2",
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
        "c=IN IP4 0.0.0.0",
        "a=" + std::string(kCandidateV6),
        "a=mid:1",
        "a=sctp-port:5000",
    });
}

// A real offer from aiortc 1.4.0 (RTCConfiguration(iceServers=[]), one data channel),
// in its default older SCTP form.
const std::string kAiortcLegacyOffer = crlf({
    "v=0",
    "o=- 4006303418 4006303418 IN IP4 0.0.0.0",
    "s=-",
    "t=0 0",
    "a=group:BUNDLE 0",
    "a=msid-semantic:WMS *",
    "m=application 50690 DTLS/SCTP 5000",
    "c=IN IP4 192.0.2.2",
    "a=mid:0",
    "a=sctpmap:5000 webrtc-datachannel 65535",
    "a=max-message-size:65536",
    "a=candidate:f957a2332b1715da3b0ef8ba684454eb 1 udp 2130706431 192.0.2.2 50690 typ host",
    "a=candidate:d0bcf3d9c29a2bc887618212a1623bfa 1 udp 2130706431 fd00::2 54754 typ host",
    "a=end-of-candidates",
    "a=ice-ufrag:NzsP",
    "a=ice-pwd:NuEqcybPARC8MQab8M89uh",
    "a=fingerprint:sha-256 "
    "4E:5E:CA:5E:42:73:3A:F2:49:34:3F:55:00:B9:4B:3C:B0:AE:45:9A:29:79:96:D5:9B:D8:28:4B:CF:09:"
    "85:9A",
    "a=setup:actpass",
});

// One row of the layout table. The name becomes the test's suffix, so it must be unique and made
// of characters GoogleTest allows in a test name.
struct AnswerCase {
    const char* name;
    std::string offer;
    std::string expected;
};

// Parameterised tests run under the prefixed suite name Offers/AnswerLayout, so the plain TESTs
// that also use AnswerLayout form a separate suite and don't need a parameter.
class AnswerLayout : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerLayout, ByteForByte) {
    const AnswerCase& c = GetParam();
    auto offer = parseOffer(c.offer);
    // A fatal check, since offer.value() below needs a successful parse.
    ASSERT_TRUE(offer) << offer.message();
    EXPECT_EQ(writeAnswer(offer.value(), fixedAnswerParams()), c.expected);
}

// The setup rows give the role rule: an offer of actpass or passive is answered active, and active
// is answered passive. An ice-lite offer is answered passive even though it says actpass. With no
// group, or with "BUNDLE 7" while the data mid is 0, the group line disappears and the data port
// is 0. In the audio row "BUNDLE 0 1" shrinks to "BUNDLE 1", because the rejected section leaves
// the group but keeps its place in the answer. The legacy offer is answered in the newer SCTP
// form.
INSTANTIATE_TEST_SUITE_P(
    Offers, AnswerLayout,
    ::testing::Values(
        AnswerCase{"Typical", modernOffer(),
                   answerHead() + crlf({"a=group:BUNDLE 0"}) + dataSection("9", "active", "0")},
        AnswerCase{"ExtmapAllowMixed", modernOffer({"a=extmap-allow-mixed"}),
                   answerHead(true) + crlf({"a=group:BUNDLE 0"}) + dataSection("9", "active", "0")},
        // Only the session-level attribute is echoed.
        AnswerCase{"ExtmapAllowMixedInMediaOnly", modernOffer({}, {"a=extmap-allow-mixed"}),
                   answerHead() + crlf({"a=group:BUNDLE 0"}) + dataSection("9", "active", "0")},
        AnswerCase{"SetupActive", modernOffer({}, {}, "a=group:BUNDLE 0", "a=setup:active"),
                   answerHead() + crlf({"a=group:BUNDLE 0"}) + dataSection("9", "passive", "0")},
        AnswerCase{"SetupPassive", modernOffer({}, {}, "a=group:BUNDLE 0", "a=setup:passive"),
                   answerHead() + crlf({"a=group:BUNDLE 0"}) + dataSection("9", "active", "0")},
        AnswerCase{"IceLite", modernOffer({"a=ice-lite"}),
                   answerHead() + crlf({"a=group:BUNDLE 0"}) + dataSection("9", "passive", "0")},
        AnswerCase{"NoBundleGroup", modernOffer({}, {}, ""),
                   answerHead() + dataSection("0", "active", "0")},
        AnswerCase{"GroupNotNamingData", modernOffer({}, {}, "a=group:BUNDLE 7"),
                   answerHead() + dataSection("0", "active", "0")},
        AnswerCase{"AudioSectionRejected", audioAndDataOffer(),
                   answerHead() +
                       crlf({
                           "a=group:BUNDLE 1",
                           "m=audio 0 UDP/TLS/RTP/SAVPF 111 0",
                           "c=IN IP4 0.0.0.0",
                           "a=mid:0",
                       }) +
                       dataSection("9", "active", "1")},
        AnswerCase{"AiortcLegacyForm", kAiortcLegacyOffer,
                   answerHead() + crlf({"a=group:BUNDLE 0"}) + dataSection("9", "active", "0")}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

// Having no data section is not a parse error. The lone video section comes back with port 0 and
// the same protocol and format list, but without its ICE and fingerprint lines, and no group line
// is written because its one member was rejected.
TEST(AnswerLayout, OfferWithoutDataSectionGetsOnlyRejectedSections) {
    std::string offer = crlf({
        "v=0",
        "o=- 1 2 IN IP4 127.0.0.1",
        "s=-",
        "t=0 0",
        "a=group:BUNDLE 0",
        "m=video 9 UDP/TLS/RTP/SAVPF 96",
        "c=IN IP4 0.0.0.0",
        "a=ice-ufrag:E4Pv",
        "a=ice-pwd:" + std::string(kPhonePwd),
        "a=fingerprint:" + std::string(kPhoneFp),
        "a=mid:0",
    });
    auto parsed = parseOffer(offer);
    ASSERT_TRUE(parsed) << parsed.message();
    EXPECT_FALSE(parsed.value().dataAccepted());
    EXPECT_EQ(
        writeAnswer(parsed.value(), fixedAnswerParams()),
        answerHead() + crlf({"m=video 0 UDP/TLS/RTP/SAVPF 96", "c=IN IP4 0.0.0.0", "a=mid:0"}));
}

TEST(AnswerParams, RandomSessionIdAndUnixTimeVersion) {
    // The clock is read before and after the two calls, in whole seconds like the version itself,
    // so the inclusive bounds below hold even if a second ticks over in between.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    AnswerParams a = makeAnswerParams("u", "p", "AA");
    AnswerParams b = makeAnswerParams("u", "p", "AA");
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // Below 2^63 the ID also fits a signed 64-bit integer, for peers that parse it as one.
    EXPECT_LT(a.sessionId, 1ull << 63);
    // Two independent 63-bit values are equal about once in 2^63 runs, so a failure here points to
    // a generator that repeats itself.
    EXPECT_NE(a.sessionId, b.sessionId);
    EXPECT_GE(a.sessionVersion, static_cast<uint64_t>(before));
    EXPECT_LE(a.sessionVersion, static_cast<uint64_t>(after));

    auto offer = parseOffer(modernOffer());
    ASSERT_TRUE(offer);
    std::string answer = writeAnswer(offer.value(), a);
    // Checks that real parameters reach the o= line. Ten digits fit Unix times in seconds from
    // 2001 until 2286.
    EXPECT_TRUE(std::regex_search(
        answer, std::regex("^v=0\r\no=- [0-9]+ [0-9]{10} IN IP4 0\\.0\\.0\\.0\r\n")))
        << answer;
    // Random 63-bit IDs spread over the top bits too.
    bool highBitSeen = false;
    // Bit 62 is the top bit of a 63-bit value, so the shift leaves 1 when it is set and 0
    // otherwise. With even odds per draw, 64 draws all miss it about once in 2^64 runs.
    for (int i = 0; i < 64 && !highBitSeen; ++i) highBitSeen = randomSessionId() >> 62;
    EXPECT_TRUE(highBitSeen);
}

// The offer carries a candidate, ice-options at both levels and an end-of-candidates line, so
// copying any of them into the answer would show.
TEST(AnswerLayout, NoCandidatesOrIceOptions) {
    auto offer = parseOffer(modernOffer({"a=ice-options:trickle"}, {"a=end-of-candidates"}));
    ASSERT_TRUE(offer);
    std::string answer = writeAnswer(offer.value(), fixedAnswerParams());
    // This search also catches "a=end-of-candidates", which contains the same word.
    EXPECT_EQ(answer.find("candidate"), std::string::npos);
    EXPECT_EQ(answer.find("ice-options"), std::string::npos);
    // Visits each LF and requires a CR before it. The fatal check on i keeps i - 1 from wrapping
    // around if the answer began with an LF.
    for (size_t i = answer.find('\n'); i != std::string::npos; i = answer.find('\n', i + 1)) {
        ASSERT_GT(i, 0u);
        EXPECT_EQ(answer[i - 1], '\r');
    }
}

TEST(OfferParse, TypicalOffer) {
    // A second candidate is added so that the comparison below also fixes the order, which is that
    // of the offer.
    const std::string v6Line = "a=" + std::string(kCandidateV6);
    auto r = parseOffer(modernOffer({}, {v6Line}));
    ASSERT_TRUE(r) << r.message();
    const Offer& o = r.value();
    EXPECT_EQ(o.iceUfrag, "E4Pv");
    EXPECT_EQ(o.icePwd, kPhonePwd);
    EXPECT_FALSE(o.iceLite);
    EXPECT_FALSE(o.extmapAllowMixed);
    EXPECT_EQ(o.setup, SetupRole::ActPass);
    // An actpass offer leaves the choice to us and we take the client role, which matches the
    // "active" expected in the Typical answer.
    EXPECT_TRUE(o.dtlsClient());
    EXPECT_EQ(o.dataMid, "0");
    EXPECT_TRUE(o.dataAccepted());
    EXPECT_EQ(o.sctpPort, 5000);
    EXPECT_EQ(o.maxMessageSize, 262144u);
    ASSERT_EQ(o.fingerprints.size(), 1u);
    // Parsing and printing must give back the same text, so the digest survives the conversion to
    // bytes.
    EXPECT_EQ(o.fingerprints[0].toString(), kPhoneFp);
    EXPECT_EQ(o.candidates,
              (std::vector<std::string>{std::string(kCandidateV4), std::string(kCandidateV6)}));
    ASSERT_EQ(o.sections.size(), 1u);
    EXPECT_FALSE(o.sections[0].legacySctp);
}

TEST(OfferParse, AiortcLegacyForm) {
    auto r = parseOffer(kAiortcLegacyOffer);
    ASSERT_TRUE(r) << r.message();
    const Offer& o = r.value();
    EXPECT_TRUE(o.sections[0].legacySctp);
    EXPECT_TRUE(o.dataAccepted());
    EXPECT_EQ(o.iceUfrag, "NzsP");
    EXPECT_EQ(o.icePwd, "NuEqcybPARC8MQab8M89uh");
    EXPECT_EQ(o.sctpPort, 5000);
    // The value comes from a=max-message-size, not from the 65535 that ends the a=sctpmap line.
    EXPECT_EQ(o.maxMessageSize, 65536u);
    EXPECT_EQ(o.candidates.size(), 2u);
    EXPECT_TRUE(o.sections[0].endOfCandidates);
}

TEST(OfferParse, LegacyFormPortComesFromTheMLine) {
    std::string offer = kAiortcLegacyOffer;
    // 14 is the length of "DTLS/SCTP 5000". The a=sctpmap line keeps its 5000, so a result of 5001
    // can come only from the m= line. If the text were missing, replace would throw rather than
    // leave the offer unchanged.
    offer.replace(offer.find("DTLS/SCTP 5000"), 14, "DTLS/SCTP 5001");
    auto r = parseOffer(offer);
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(r.value().sctpPort, 5001);
    // Our answer says 5000 regardless.
    EXPECT_NE(writeAnswer(r.value(), fixedAnswerParams()).find("a=sctp-port:5000\r\n"),
              std::string::npos);
}

TEST(OfferParse, RemoteSctpPortAndMaxMessageSize) {
    struct Case {
        std::initializer_list<std::string_view> media;
        uint16_t port;
        uint64_t maxMessageSize;
    };
    // Removes the builder's own two lines so that those from the table stand alone. find takes the
    // first match, and the builder's lines come before the extra ones; a key that is missing makes
    // erase throw.
    auto strip = [](std::string s) {
        for (std::string_view key : {"a=sctp-port:5000\r\n", "a=max-message-size:262144\r\n"}) {
            s.erase(s.find(key), key.size());
        }
        return s;
    };
    // A missing, zero or unreadable message size falls back to 65535 instead of failing the parse,
    // while 1 is taken as it stands. The port falls back to 5000 when no line gives it.
    const Case cases[] = {
        {{}, 5000, 65535},
        {{"a=max-message-size:0"}, 5000, 65535},
        {{"a=max-message-size:1"}, 5000, 1},
        {{"a=max-message-size:1073741823", "a=sctp-port:6000"}, 6000, 1073741823},
        {{"a=max-message-size:junk"}, 5000, 65535},
    };
    for (const auto& c : cases) {
        auto r = parseOffer(strip(modernOffer({}, c.media)));
        ASSERT_TRUE(r) << r.message();
        EXPECT_EQ(r.value().sctpPort, c.port);
        EXPECT_EQ(r.value().maxMessageSize, c.maxMessageSize);
    }
}

TEST(OfferParse, SessionLevelCredentialsAndSeveralFingerprints) {
    // The media section holds nothing but its mid, so credentials, role and fingerprints have to
    // be inherited from the session level. The 191 characters are the length of a SHA-512 digest
    // in text: 64 pairs and 63 colons.
    std::string offer = crlf({
        "v=0",
        "o=- 1 2 IN IP4 127.0.0.1",
        "s=-",
        "t=0 0",
        "a=ice-lite",
        "a=ice-ufrag:SessUfrag",
        "a=ice-pwd:" + std::string(kPhonePwd),
        "a=fingerprint:SHA-1 00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33",
        "a=fingerprint:sha-512 " + std::string(191, 'x'),  // replaced below
        "a=setup:active",
        "a=group:BUNDLE d",
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
        "a=mid:d",
    });
    std::string sha512;
    // A colon goes before each pair except the first. The mixed case "Ab" checks that hex digits
    // are read without regard to case, giving 0xAB.
    for (int i = 0; i < 64; ++i) sha512 += (i ? ":" : "") + std::string("Ab");
    offer.replace(offer.find(std::string(191, 'x')), 191, sha512);
    auto r = parseOffer(offer);
    ASSERT_TRUE(r) << r.message();
    const Offer& o = r.value();
    EXPECT_EQ(o.iceUfrag, "SessUfrag");
    EXPECT_EQ(o.icePwd, kPhonePwd);
    EXPECT_TRUE(o.iceLite);
    EXPECT_EQ(o.setup, SetupRole::Active);
    EXPECT_EQ(o.answerSetup(), SetupRole::Passive);
    ASSERT_EQ(o.fingerprints.size(), 2u);
    // The offer says "SHA-1", so algorithm names are stored in lower case.
    EXPECT_EQ(o.fingerprints[0].algorithm, "sha-1");
    EXPECT_EQ(o.fingerprints[0].digest.size(), 20u);
    // Index 10 is the first pair written in lower-case letters, after 00 to 99 at indexes 0 to 9.
    EXPECT_EQ(o.fingerprints[0].digest[10], 0xAA);
    EXPECT_EQ(o.fingerprints[1].algorithm, "sha-512");
    EXPECT_EQ(o.fingerprints[1].digest, std::vector<uint8_t>(64, 0xAB));
}

// The answer rejects the audio section, yet its credentials and role still describe the transport
// that the data section shares.
TEST(OfferParse, BundledSectionTakesTransportFromTheGroupsFirstSection) {
    auto r = parseOffer(audioAndDataOffer());
    ASSERT_TRUE(r) << r.message();
    const Offer& o = r.value();
    EXPECT_EQ(o.dataMid, "1");
    EXPECT_EQ(o.iceUfrag, "E4Pv");
    EXPECT_EQ(o.setup, SetupRole::ActPass);
    // The data section's own candidate first, then the group's.
    EXPECT_EQ(o.candidates,
              (std::vector<std::string>{std::string(kCandidateV6), std::string(kCandidateV4)}));
    EXPECT_EQ(o.maxMessageSize, 65535u);
}

TEST(OfferParse, UnparsableCandidateLinesAreSkipped) {
    // The good candidate from the builder remains, which is why the parse succeeds. When no usable
    // candidate is left the offer is refused, as EveryCandidateUnparsable shows.
    auto r = parseOffer(modernOffer({}, {"a=candidate:garbage", "a=candidate:1 1 udp"}));
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(r.value().candidates, std::vector<std::string>{std::string(kCandidateV4)});
}

TEST(OfferParse, DefaultCandidateCheck) {
    // The accepted rows allow "+" and "/" in the foundation, upper-case UDP, TCP, IPv6, a .local
    // host name and trailing extensions. The refused ones lack the typ keyword, its value or the
    // "candidate:" prefix, or hold a port above 65535, a component of 0, a negative priority or a
    // colon in the foundation.
    const std::pair<const char*, bool> cases[] = {
        {"candidate:1 1 udp 2130706431 192.0.2.2 50000 typ host", true},
        {"candidate:f957a2332b1715da3b0ef8ba684454eb 1 udp 2130706431 fd00::2 54754 typ host",
         true},
        {"candidate:a+b/c 1 UDP 1694498815 198.51.100.7 3478 typ srflx raddr 0.0.0.0 rport 0",
         true},
        {"candidate:1 1 tcp 1518280447 192.0.2.2 9 typ host tcptype active", true},
        {"candidate:1 1 udp 2130706431 4a1e8c2b-0a1d-4f0e-9b6c-2f1d3c4b5a69.local 50000 typ host",
         true},
        {"candidate:1 1 udp 2130706431 192.0.2.2 50000 host", false},
        {"candidate:1 1 udp 2130706431 192.0.2.2 70000 typ host", false},
        {"candidate:1 0 udp 2130706431 192.0.2.2 50000 typ host", false},
        {"candidate:1 1 udp -5 192.0.2.2 50000 typ host", false},
        {"candidate:1 1 udp 2130706431 192.0.2.2 50000 typ", false},
        {"candidate:f:o 1 udp 2130706431 192.0.2.2 50000 typ host", false},
        {"1 1 udp 2130706431 192.0.2.2 50000 typ host", false},
        {"candidate:", false},
        {"", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(candidateParsable(text), ok) << text;
}

TEST(OfferParse, CandidateCheckIsAHook) {
    std::vector<std::string> seen;
    // The callback stands in for candidateParsable and gets the text without "a=". It is called
    // once for the offer's single candidate.
    auto r = parseOffer(modernOffer(), [&](std::string_view c) {
        seen.emplace_back(c);
        return true;
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(seen, std::vector<std::string>{std::string(kCandidateV4)});
}

// errorPart is a fragment, so a message can be reworded around it without breaking the row.
struct RefusedCase {
    const char* name;
    std::string offer;
    const char* errorPart;
};

// Deletes the first match plus two characters for its CRLF, so the argument has to be a complete
// line; with just the start of one, the cut would fall inside the line.
std::string without(std::string s, std::string_view line) {
    size_t at = s.find(line);
    // EXPECT is used because GoogleTest's fatal ASSERT macros can't appear in a function that
    // returns a value. The offer then comes back unchanged.
    EXPECT_NE(at, std::string::npos) << line;
    if (at != std::string::npos) s.erase(at, line.size() + 2);
    return s;
}

// Swaps just the first match, so an edit to text found in several sections touches the earliest
// one.
std::string replaced(std::string s, std::string_view from, std::string_view to) {
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

class RefusedOffer : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedOffer, WithAClearErrorThatNeverQuotesThePassword) {
    const RefusedCase& c = GetParam();
    auto r = parseOffer(c.offer);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.message().find(c.errorPart), std::string::npos) << r.message();
    // Runs for each row, as messages may end up in logs and the ICE password is a secret.
    EXPECT_EQ(r.message().find(kPhonePwd), std::string::npos) << r.message();
}

// The complete attribute line, as without() needs it.
const std::string kFpLine = "a=fingerprint:" + std::string(kPhoneFp);

// An empty offer and one of blank lines both get as far as the missing user fragment, so blank
// lines are skipped rather than called malformed. NoPwdAudioSection strips the password the data
// section would have borrowed. Removing "4E:5E:" leaves 30 digest bytes where SHA-256 needs 32.
// EveryCandidateUnparsable spoils the offer's one candidate. BrokenPasswordLine turns the line
// into "=ice-pwd:...", which has no type letter but still contains the password.
INSTANTIATE_TEST_SUITE_P(
    Offers, RefusedOffer,
    ::testing::Values(
        RefusedCase{"Empty", "", "ICE user fragment"},
        RefusedCase{"BlankLines", "\r\n\r\n", "ICE user fragment"},
        RefusedCase{"NotSdp", "hello world\r\n", "malformed SDP line"},
        RefusedCase{"NoVersionLine", "o=- 1 2 IN IP4 0.0.0.0\r\n", "v=0"},
        RefusedCase{"BadMLine",
                    replaced(modernOffer(), "m=application 9 UDP", "m=application x UDP"),
                    "m= line"},
        RefusedCase{"NoUfrag", without(modernOffer(), "a=ice-ufrag:E4Pv"), "ICE user fragment"},
        RefusedCase{"NoPwd", without(modernOffer(), "a=ice-pwd:" + std::string(kPhonePwd)),
                    "ICE password"},
        RefusedCase{"NoPwdAudioSection",
                    without(audioAndDataOffer(), "a=ice-pwd:" + std::string(kPhonePwd)),
                    "ICE password"},
        RefusedCase{"NoMid", without(modernOffer(), "a=mid:0"), "has no a=mid"},
        RefusedCase{"NoMidInAudio", without(audioAndDataOffer(), "a=mid:0"), "has no a=mid"},
        // Found by fuzzing: the answer's BUNDLE group then named the rejected section too,
        // and that answer does not read back.
        RefusedCase{"SharedMid", replaced(audioAndDataOffer(), "a=mid:1", "a=mid:0"),
                    "media sections 0 and 1 share one a=mid"},
        RefusedCase{"NoFingerprint", without(modernOffer(), kFpLine), "no DTLS fingerprint"},
        RefusedCase{"FingerprintBadHex", replaced(modernOffer(), "4E:5E", "4G:5E"),
                    "malformed a=fingerprint"},
        RefusedCase{"FingerprintShort", replaced(modernOffer(), "4E:5E:", ""),
                    "malformed a=fingerprint"},
        RefusedCase{"FingerprintNoHash", replaced(modernOffer(), "sha-256 4E", "4E"),
                    "malformed a=fingerprint"},
        RefusedCase{"FingerprintBadSeparator", replaced(modernOffer(), "4E:5E", "4E-5E"),
                    "malformed a=fingerprint"},
        RefusedCase{"FingerprintEmpty", replaced(modernOffer(), kFpLine, "a=fingerprint:"),
                    "malformed a=fingerprint"},
        RefusedCase{"EveryCandidateUnparsable",
                    replaced(modernOffer(), kCandidateV4, "candidate:nonsense"),
                    "no candidate line"},
        // The password on a line of its own that is then broken must not be echoed.
        RefusedCase{"BrokenPasswordLine",
                    replaced(modernOffer(), "a=ice-pwd:", std::string("=ice-pwd:")),
                    "malformed SDP line"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

}  // namespace
}  // namespace rtc
