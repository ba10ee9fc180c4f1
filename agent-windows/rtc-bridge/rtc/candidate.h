// ICE candidate text (RFC 8839 "candidate" attribute): our own candidates' text as we
// signal it, and the phone's candidate texts as the stack takes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/net.h"

namespace rtc {

enum class CandidateType : uint8_t { Host, ServerReflexive, PeerReflexive, Relay };

// "host", "srflx", "prflx", "relay".
const char* candidateTypeName(CandidateType t);

// RFC 8445 5.1.2.2 type preferences; the local preference is always 65535 (one address
// per socket, no multihoming preference) and the component is 1.
constexpr uint32_t kTypePreferenceHost = 126;
constexpr uint32_t kTypePreferencePeerReflexive = 110;
constexpr uint32_t kTypePreferenceServerReflexive = 100;
constexpr uint32_t kTypePreferenceRelay = 0;

// 2^24 x type preference + 2^8 x 65535 + 255: 2130706431 for host, 1694498815 for
// server-reflexive, 1862270975 for peer-reflexive (the PRIORITY of our checks).
constexpr uint32_t candidatePriority(uint32_t typePreference) {
    return (typePreference << 24) + (65535u << 8) + 255u;
}
uint32_t candidatePriority(CandidateType t);

// Foundation: the CRC-32 of type name, address text and network name ("udp4"/"udp6")
// written together, e.g. crc32("host192.0.2.2udp4").
uint32_t candidateFoundation(CandidateType t, const net::IpAddress& address);

// Our candidate's text, "candidate:" prefix included:
//   candidate:<foundation> 1 udp <priority> <address> <port> typ <type>
//   [raddr <related address> rport <related port>] ufrag <ufrag>
// The related address is written only when given with a non-zero port.
std::string formatLocalCandidate(CandidateType t, const net::SocketAddress& address,
                                 const std::optional<net::SocketAddress>& related,
                                 std::string_view ufrag);

// A remote candidate, as parsed.
struct RemoteCandidate {
    std::string foundation;
    uint32_t component = 1;
    std::string transport;  // lower case, e.g. "udp"
    uint32_t priority = 0;
    std::string address;  // as written: an IP or a name
    uint16_t port = 0;
    CandidateType type = CandidateType::Host;
    std::optional<std::string> relatedAddress;
    std::optional<uint16_t> relatedPort;
    std::optional<std::string> ufrag;
    std::optional<std::string> tcpType;
    std::optional<net::IpAddress> ip;  // set when `address` is an IP address

    bool isUdp() const { return transport == "udp"; }
    std::string toString() const;
};

enum class RemoteCandidateOutcome : uint8_t {
    Accepted,         // use it (when it is UDP with an IP address; otherwise it has no effect)
    EndOfCandidates,  // empty or bare "candidate:": accepted, no effect
    Discarded,        // silently dropped: unknown type or transport, foreign ufrag, TCP active
    Refused,          // an error for the caller; `error` says why
    NeedsMdns,        // a host candidate named "<something>.local": resolve, then use
};

struct RemoteCandidateResult {
    RemoteCandidateOutcome outcome = RemoteCandidateOutcome::Refused;
    RemoteCandidate candidate;  // filled for Accepted, Discarded (when parsed) and NeedsMdns
    std::string error;          // for Refused
};

// Parses the phone's candidate text (with or without the "candidate:" prefix) and decides
// what the stack does with it. `remoteUfrags` are the user fragments of the remote
// description; a "ufrag" extension naming none of them is dropped.
RemoteCandidateResult parseRemoteCandidate(std::string_view text,
                                           const std::vector<std::string>& remoteUfrags);

}  // namespace rtc
