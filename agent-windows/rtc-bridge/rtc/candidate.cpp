/*
 * Writes local ICE candidates as text and parses remote ones, deciding what becomes of each.
 * formatLocalCandidate builds its line from the type name, the computed priority and a CRC-based
 * foundation. parseRemoteCandidate splits the text into fields and checks the syntax first, where
 * a fault gives Refused; it then sorts what parsed into Accepted, NeedsMdns or Discarded by type,
 * transport, address and ufrag. Nothing is kept between calls, so the caller passes in the known
 * ufrags each time.
 */
#include "rtc/candidate.h"

#include <algorithm>

#include "rtc/crc32.h"

namespace rtc {
namespace {

// Field limits of RFC 8839 5.1: foundation 1*32 ice-chars, component 1*5 digits,
// priority 1*10 digits; a port is at most 65535.
constexpr size_t kMaxFoundation = 32;
constexpr size_t kMaxComponentDigits = 5;
constexpr size_t kMaxPriorityDigits = 10;

bool isIceChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

bool allDigits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The digit limit is also the overflow guard: callers allow at most ten digits, which fit easily
// in 64 bits. Leading zeros count towards the limit.
std::optional<uint64_t> parseDigits(std::string_view s, size_t maxDigits) {
    if (!allDigits(s) || s.size() > maxDigits) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) v = v * 10 + uint64_t(c - '0');
    return v;
}

std::optional<uint16_t> parsePort(std::string_view s) {
    auto v = parseDigits(s, 5);
    if (!v || *v > 65535) return std::nullopt;
    return uint16_t(*v);
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// Lowers the tail of s but not the suffix, so the suffix must be given in lower case.
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && lower(s.substr(s.size() - suffix.size())) == suffix;
}

// Runs of spaces, and spaces at either end, produce no empty fields. The views point into s, so
// its text must outlive them.
std::vector<std::string_view> splitSpaces(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        size_t j = i;
        while (j < s.size() && s[j] != ' ') ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// The candidate in the result stays at its defaults, even when some fields had already been
// parsed.
RemoteCandidateResult refused(std::string why) {
    RemoteCandidateResult r;
    r.outcome = RemoteCandidateOutcome::Refused;
    r.error = "invalid candidate: " + std::move(why);
    return r;
}

}  // namespace

const char* candidateTypeName(CandidateType t) {
    switch (t) {
        case CandidateType::Host:
            return "host";
        case CandidateType::ServerReflexive:
            return "srflx";
        case CandidateType::PeerReflexive:
            return "prflx";
        case CandidateType::Relay:
            return "relay";
    }
    return "host";
}

// Relay, with preference 0, still gets 65535 * 256 + 255 = 16777215 from the shared formula.
uint32_t candidatePriority(CandidateType t) {
    switch (t) {
        case CandidateType::Host:
            return candidatePriority(kTypePreferenceHost);
        case CandidateType::ServerReflexive:
            return candidatePriority(kTypePreferenceServerReflexive);
        case CandidateType::PeerReflexive:
            return candidatePriority(kTypePreferencePeerReflexive);
        case CandidateType::Relay:
            return candidatePriority(kTypePreferenceRelay);
    }
    return 0;
}

// The port is not part of the key, so candidates that differ only in port share a foundation.
uint32_t candidateFoundation(CandidateType t, const net::IpAddress& address) {
    std::string key = candidateTypeName(t);
    key += address.toString();
    key += net::networkName(address.family());
    return crc32(std::string_view(key));
}

// Component and transport are fixed at "1 udp", and the ufrag is written even when it is empty.
// The port test keeps a related address without a usable port out of the text.
std::string formatLocalCandidate(CandidateType t, const net::SocketAddress& address,
                                 const std::optional<net::SocketAddress>& related,
                                 std::string_view ufrag) {
    std::string s = "candidate:";
    s += std::to_string(candidateFoundation(t, address.ip()));
    s += " 1 udp ";
    s += std::to_string(candidatePriority(t));
    s += ' ';
    s += address.ip().toString();
    s += ' ';
    s += std::to_string(address.port());
    s += " typ ";
    s += candidateTypeName(t);
    if (related && related->port() != 0) {
        s += " raddr ";
        s += related->ip().toString();
        s += " rport ";
        s += std::to_string(related->port());
    }
    s += " ufrag ";
    s += ufrag;
    return s;
}

// Leaves out the "candidate:" prefix, unlike formatLocalCandidate; parseRemoteCandidate takes
// either form. Extensions it did not recognise are not reproduced.
std::string RemoteCandidate::toString() const {
    std::string s = foundation + " " + std::to_string(component) + " " + transport + " " +
                    std::to_string(priority) + " " + address + " " + std::to_string(port) +
                    " typ " + candidateTypeName(type);
    if (relatedAddress) s += " raddr " + *relatedAddress;
    if (relatedPort) s += " rport " + std::to_string(*relatedPort);
    if (tcpType) s += " tcptype " + *tcpType;
    if (ufrag) s += " ufrag " + *ufrag;
    return s;
}

RemoteCandidateResult parseRemoteCandidate(std::string_view text,
                                           const std::vector<std::string>& remoteUfrags) {
    constexpr std::string_view kPrefix = "candidate:";
    // "a=candidate:..." is the attribute line, not the attribute value: it does not parse.
    if (text.empty() || text == kPrefix) {
        RemoteCandidateResult r;
        r.outcome = RemoteCandidateOutcome::EndOfCandidates;
        return r;
    }
    // The prefix must match in exact case. With "a=candidate:" it stays in the first field, whose
    // '=' then fails the foundation check.
    if (text.substr(0, kPrefix.size()) == kPrefix) text.remove_prefix(kPrefix.size());

    auto f = splitSpaces(text);
    // The eight mandatory fields are foundation, component, transport, priority, address, port,
    // the word "typ" and the type.
    if (f.size() < 8) return refused("too few fields");
    RemoteCandidate c;

    if (f[0].size() > kMaxFoundation || !std::all_of(f[0].begin(), f[0].end(), isIceChar))
        return refused("foundation");
    c.foundation = std::string(f[0]);

    auto component = parseDigits(f[1], kMaxComponentDigits);
    if (!component) return refused("component");
    c.component = uint32_t(*component);

    c.transport = lower(f[2]);

    auto priority = parseDigits(f[3], kMaxPriorityDigits);
    if (!priority) return refused("priority");
    // Ten digits can exceed 32 bits: 9999999999 is clamped to 4294967295 rather than refused or
    // wrapped.
    c.priority = uint32_t(std::min<uint64_t>(*priority, UINT32_MAX));

    c.address = std::string(f[4]);
    if (c.address.empty()) return refused("address");

    auto port = parsePort(f[5]);
    if (!port) return refused("port");
    c.port = *port;

    if (lower(f[6]) != "typ") return refused("no typ");
    std::string type = lower(f[7]);

    // Extensions: name/value pairs. A dangling name is ignored.
    for (size_t i = 8; i + 1 < f.size(); i += 2) {
        // Unknown names are skipped together with their value, which keeps the pairs in step. A
        // repeated name overwrites the earlier value, and an rport that is not a valid port is
        // ignored instead of refusing the candidate.
        std::string name = lower(f[i]);
        std::string_view value = f[i + 1];
        if (name == "raddr") {
            c.relatedAddress = std::string(value);
        } else if (name == "rport") {
            if (auto p = parsePort(value)) c.relatedPort = *p;
        } else if (name == "ufrag") {
            c.ufrag = std::string(value);
        } else if (name == "tcptype") {
            c.tcpType = lower(value);
        }
    }

    RemoteCandidateResult r;
    r.candidate = c;
    // Discarded is set up front, so each plain "return r" below drops the candidate silently. From
    // here on c supplies the parsed text, while the type and IP are set on r.candidate.
    r.outcome = RemoteCandidateOutcome::Discarded;

    if (type == "host")
        r.candidate.type = CandidateType::Host;
    else if (type == "srflx")
        r.candidate.type = CandidateType::ServerReflexive;
    else if (type == "prflx")
        r.candidate.type = CandidateType::PeerReflexive;
    else if (type == "relay")
        r.candidate.type = CandidateType::Relay;
    else
        return r;
    // A search from position 0 is a prefix test, so "udp4" and "tcp6" pass as well.
    if (c.transport.rfind("udp", 0) != 0 && c.transport.rfind("tcp", 0) != 0) return r;

    r.candidate.ip = net::IpAddress::parse(c.address);
    bool mdnsName = !r.candidate.ip && endsWith(c.address, ".local");
    // Applies to host candidates alone; other types may carry a name and go on without an IP. A
    // host named "x.invalid" also passes and can end as Accepted with no IP set.
    if (r.candidate.type == CandidateType::Host && !r.candidate.ip && !mdnsName &&
        !endsWith(c.address, ".invalid"))
        return refused("host address is neither an IP address nor a .local name");

    // A candidate without a ufrag extension passes. This comes after the address check, so a
    // malformed host address is refused even when its ufrag is foreign.
    if (c.ufrag &&
        std::find(remoteUfrags.begin(), remoteUfrags.end(), *c.ufrag) == remoteUfrags.end())
        return r;  // a candidate of another ICE generation or session
    // tcpType was lowered during parsing, so "ACTIVE" is dropped too; a missing tcptype does not
    // match.
    if (c.transport.rfind("tcp", 0) == 0 && c.tcpType == "active") return r;

    r.outcome = (mdnsName && r.candidate.type == CandidateType::Host)
                    ? RemoteCandidateOutcome::NeedsMdns
                    : RemoteCandidateOutcome::Accepted;
    return r;
}

}  // namespace rtc
