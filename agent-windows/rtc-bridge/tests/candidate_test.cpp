/*
 * Checks the text form of ICE candidates in both directions. The local tests pin priorities and
 * the exact line that formatLocalCandidate builds, with the foundation recomputed through crc32 so
 * that a change in the hashed string shows up. The remote tests feed lines to parseRemoteCandidate
 * together with the accepted ufrags, and look at the outcome first, then at the parsed fields. The
 * last test joins the two by parsing a formatted line.
 */
#include "rtc/candidate.h"

#include <gtest/gtest.h>

#include "rtc/crc32.h"

namespace rtc {
namespace {

// The text must be a valid IP literal, since the parse result is dereferenced without a check.
net::SocketAddress sa(const char* ip, uint16_t port) {
    return net::SocketAddress(*net::IpAddress::parse(ip), port);
}

// The values follow the RFC 8445 formula (type preference << 24) + (local preference << 8) + (256
// - component). With local preference 65535 and component 1 the lower part is 16777215, so host
// (126) gives 2113929216 + 16777215 = 2130706431; server-reflexive uses 100 and peer-reflexive
// 110.
TEST(LocalCandidate, Priorities) {
    EXPECT_EQ(candidatePriority(CandidateType::Host), 2130706431u);
    EXPECT_EQ(candidatePriority(CandidateType::ServerReflexive), 1694498815u);
    EXPECT_EQ(candidatePriority(CandidateType::PeerReflexive), 1862270975u);
}

TEST(LocalCandidate, HostTextV4) {
    std::string ufrag = "abcdefghABCDEFGH";
    std::string text =
        formatLocalCandidate(CandidateType::Host, sa("192.0.2.2", 50000), std::nullopt, ufrag);
    // The hashed string is type, address, "udp" and address family run together without
    // separators. The port is not in it, so two ports on one address share a foundation.
    std::string foundation = std::to_string(crc32(std::string_view("host192.0.2.2udp4")));
    EXPECT_EQ(text, "candidate:" + foundation +
                        " 1 udp 2130706431 192.0.2.2 50000 typ host ufrag abcdefghABCDEFGH");
}

TEST(LocalCandidate, HostTextV6HasNoZoneAndUdp6Foundation) {
    auto ip = *net::IpAddress::parse("fd00::2");
    // The scope id would show up as a zone suffix in the address; neither the hashed string nor
    // the candidate line may contain it.
    ip.setScopeId(3);
    std::string text =
        formatLocalCandidate(CandidateType::Host, net::SocketAddress(ip, 9), std::nullopt, "u");
    std::string foundation = std::to_string(crc32(std::string_view("hostfd00::2udp6")));
    EXPECT_EQ(text, "candidate:" + foundation + " 1 udp 2130706431 fd00::2 9 typ host ufrag u");
}

TEST(LocalCandidate, SrflxCarriesRelatedAddressOnlyWithNonZeroPort) {
    std::string foundation = std::to_string(crc32(std::string_view("srflx203.0.113.5udp4")));
    EXPECT_EQ(formatLocalCandidate(CandidateType::ServerReflexive, sa("203.0.113.5", 40000),
                                   sa("0.0.0.0", 51000), "uf"),
              "candidate:" + foundation +
                  " 1 udp 1694498815 203.0.113.5 40000 typ srflx raddr 0.0.0.0 rport 51000 "
                  "ufrag uf");
    EXPECT_EQ(formatLocalCandidate(CandidateType::ServerReflexive, sa("203.0.113.5", 40000),
                                   sa("0.0.0.0", 0), "uf"),
              "candidate:" + foundation + " 1 udp 1694498815 203.0.113.5 40000 typ srflx ufrag uf");
}

using O = RemoteCandidateOutcome;

// One input line with its expected outcome; the last field only labels a failure.
struct Row {
    const char* text;
    O outcome;
    const char* why;
};

// The phone's candidate texts and what the stack does with each.
TEST(RemoteCandidate, Table) {
    const std::vector<std::string> ufrags = {"phoneUfrag"};
    const std::string f33(33, 'a');
    const std::string f32(32, 'a');
    // Refused marks malformed text, while Discarded marks well-formed candidates that are not
    // used, such as an unknown type or transport, active TCP or a foreign ufrag. Component and
    // priority are limited by digit count, not value: 9999999999 exceeds 32 bits yet passes, and
    // eleven digits fail. The port is limited by value, 65535 at most. A host name in place of an
    // address is refused for type host, except that .invalid is accepted and .local, in either
    // case, asks for mDNS.
    const Row rows[] = {
        {"candidate:1 1 udp 2130706431 192.0.2.9 5000 typ host", O::Accepted, "with prefix"},
        {"1 1 udp 2130706431 192.0.2.9 5000 typ host", O::Accepted, "without prefix"},
        {"a=candidate:1 1 udp 2130706431 192.0.2.9 5000 typ host", O::Refused, "attribute form"},
        {"", O::EndOfCandidates, "empty"},
        {"candidate:", O::EndOfCandidates, "bare prefix"},
        {"candidate:1 1 UDP 2130706431 fd00::9 5000 typ host", O::Accepted, "upper-case UDP, v6"},
        {"candidate:a+/Z9 1 udp 1 192.0.2.9 5000 typ host", O::Accepted, "foundation chars"},
        {"candidate:a-b 1 udp 1 192.0.2.9 5000 typ host", O::Refused, "foundation with '-'"},
        {"candidate:12345 99999 udp 1 192.0.2.9 5000 typ host", O::Accepted, "5-digit component"},
        {"candidate:1 123456 udp 1 192.0.2.9 5000 typ host", O::Refused, "6-digit component"},
        {"candidate:1 x udp 1 192.0.2.9 5000 typ host", O::Refused, "component not numeric"},
        {"candidate:1 1 udp 9999999999 192.0.2.9 5000 typ host", O::Accepted, "10-digit priority"},
        {"candidate:1 1 udp 12345678901 192.0.2.9 5000 typ host", O::Refused, "11-digit priority"},
        {"candidate:1 1 udp 1 192.0.2.9 65535 typ host", O::Accepted, "port 65535"},
        {"candidate:1 1 udp 1 192.0.2.9 65536 typ host", O::Refused, "port 65536"},
        {"candidate:1 1 udp 1 192.0.2.9 -1 typ host", O::Refused, "negative port"},
        {"candidate:1 1 udp 1 192.0.2.9 5000 type host", O::Refused, "no typ keyword"},
        {"candidate:1 1 udp 1 192.0.2.9 5000 typ", O::Refused, "too few fields"},
        {"candidate:1 1 udp 1 192.0.2.9 5000 typ foo", O::Discarded, "unknown type"},
        {"candidate:1 1 sctp 1 192.0.2.9 5000 typ host", O::Discarded, "unknown transport"},
        {"candidate:1 1 udp 1 192.0.2.9 5000 typ relay raddr 1.2.3.4 rport 1", O::Accepted,
         "relay"},
        {"candidate:1 1 udp 1 192.0.2.9 5000 typ prflx", O::Accepted, "prflx"},
        {"candidate:1 1 udp 1 203.0.113.1 5000 typ srflx raddr 0.0.0.0 rport 0", O::Accepted,
         "srflx"},
        {"candidate:1 1 udp 1 example.com 5000 typ host", O::Refused, "host with a DNS name"},
        {"candidate:1 1 udp 1 fe80::1%eth0 5000 typ host", O::Refused, "host with a zone"},
        {"candidate:1 1 udp 1 example.com 5000 typ srflx raddr 0.0.0.0 rport 1", O::Accepted,
         "srflx with a name: accepted"},
        {"candidate:1 1 udp 1 something.invalid 5000 typ host", O::Accepted, ".invalid name"},
        {"candidate:1 1 udp 1 3f2a-uuid.local 5000 typ host", O::NeedsMdns, ".local name"},
        {"candidate:1 1 udp 1 3F2A.LOCAL 5000 typ host", O::NeedsMdns, ".LOCAL upper case"},
        {"candidate:1 1 udp 1 192.0.2.9 5000 typ host ufrag phoneUfrag", O::Accepted,
         "matching ufrag"},
        {"candidate:1 1 udp 1 192.0.2.9 5000 typ host generation 0 ufrag other network-cost 999",
         O::Discarded, "foreign ufrag"},
        {"candidate:1 1 tcp 1 192.0.2.9 9 typ host tcptype active", O::Discarded, "TCP active"},
        {"candidate:1 1 tcp 1 192.0.2.9 9 typ host tcptype passive", O::Accepted, "TCP passive"},
        {"candidate:1 1 udp 1  192.0.2.9  5000 typ host", O::Accepted, "doubled spaces"},
    };
    for (const Row& row : rows) {
        auto r = parseRemoteCandidate(row.text, ufrags);
        // The casts make a mismatch print as two integers, and the streamed text identifies the
        // row.
        EXPECT_EQ(int(r.outcome), int(row.outcome)) << row.why << ": " << row.text;
        // A refusal must also explain itself; the error text is not checked for the other
        // outcomes.
        if (row.outcome == O::Refused) {
            EXPECT_FALSE(r.error.empty()) << row.why;
        }
    }
    // Foundation length limit.
    EXPECT_EQ(
        parseRemoteCandidate("candidate:" + f32 + " 1 udp 1 192.0.2.9 5 typ host", ufrags).outcome,
        O::Accepted);
    // 33 characters is one past the longest foundation accepted, which the 32-character check
    // above covers.
    EXPECT_EQ(
        parseRemoteCandidate("candidate:" + f33 + " 1 udp 1 192.0.2.9 5 typ host", ufrags).outcome,
        O::Refused);
}

// The ufrag sits between the generation and network-cost pairs, so this also shows that the parser
// steps over extension pairs it does not need.
TEST(RemoteCandidate, FieldsAreParsed) {
    auto r = parseRemoteCandidate(
        "candidate:842163049 1 udp 1677729535 203.0.113.7 61665 typ srflx raddr 10.0.0.2 rport "
        "61665 generation 0 ufrag phoneUfrag network-cost 999",
        {"phoneUfrag"});
    ASSERT_EQ(r.outcome, O::Accepted);
    const auto& c = r.candidate;
    EXPECT_EQ(c.foundation, "842163049");
    EXPECT_EQ(c.component, 1u);
    EXPECT_TRUE(c.isUdp());
    EXPECT_EQ(c.priority, 1677729535u);
    // Must stop the test when no address was parsed, because the next line dereferences it.
    ASSERT_TRUE(c.ip);
    EXPECT_EQ(c.ip->toString(), "203.0.113.7");
    EXPECT_EQ(c.port, 61665);
    EXPECT_EQ(c.type, CandidateType::ServerReflexive);
    EXPECT_EQ(c.relatedAddress, "10.0.0.2");
    EXPECT_EQ(c.relatedPort, 61665);
    EXPECT_EQ(c.ufrag, "phoneUfrag");
}

// The ufrag written into the line has to be in the accepted list, or the outcome would be
// Discarded rather than Accepted.
TEST(RemoteCandidate, LocalCandidateTextParsesBack) {
    std::string text =
        formatLocalCandidate(CandidateType::Host, sa("192.0.2.2", 50000), std::nullopt, "uf");
    auto r = parseRemoteCandidate(text, {"uf"});
    ASSERT_EQ(r.outcome, O::Accepted);
    EXPECT_EQ(r.candidate.priority, 2130706431u);
    EXPECT_EQ(r.candidate.port, 50000);
}

}  // namespace
}  // namespace rtc
