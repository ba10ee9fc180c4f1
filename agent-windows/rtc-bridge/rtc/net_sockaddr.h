// Conversions between our address types and the socket API's, and the multicast options
// built from them. The structures, constants and byte order helpers are the same on POSIX
// and Winsock, so both sides of the net layer share this: each includes it after its own
// socket headers, which provide what it uses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "rtc/net.h"

namespace rtc::net::sockaddr_conv {

inline int toSockaddr(const SocketAddress& a, sockaddr_storage& ss) {
    std::memset(&ss, 0, sizeof ss);
    if (a.ip().isV4()) {
        auto* s = reinterpret_cast<sockaddr_in*>(&ss);
        s->sin_family = AF_INET;
        s->sin_port = htons(a.port());
        std::memcpy(&s->sin_addr, a.ip().bytes().data(), 4);
        return sizeof(sockaddr_in);
    }
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(a.port());
    std::memcpy(&s->sin6_addr, a.ip().bytes().data(), 16);
    s->sin6_scope_id = a.ip().scopeId();
    return sizeof(sockaddr_in6);
}

inline std::optional<IpAddress> fromSockaddrIp(const sockaddr* sa) {
    if (sa == nullptr) return std::nullopt;
    if (sa->sa_family == AF_INET) {
        const auto* s = reinterpret_cast<const sockaddr_in*>(sa);
        std::array<uint8_t, 4> b{};
        std::memcpy(b.data(), &s->sin_addr, 4);
        return IpAddress::v4(b);
    }
    if (sa->sa_family == AF_INET6) {
        const auto* s = reinterpret_cast<const sockaddr_in6*>(sa);
        std::array<uint8_t, 16> b{};
        std::memcpy(b.data(), &s->sin6_addr, 16);
        return IpAddress::v6(b, s->sin6_scope_id);
    }
    return std::nullopt;
}

inline std::optional<SocketAddress> fromSockaddr(const sockaddr_storage& ss) {
    auto ip = fromSockaddrIp(reinterpret_cast<const sockaddr*>(&ss));
    if (!ip) return std::nullopt;
    uint16_t port = ss.ss_family == AF_INET
                        ? ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port)
                        : ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
    return SocketAddress(*ip, port);
}

// The multicast options below take the platform's setsockopt as `set(level, name, value,
// size, option name for the error text)`, returning a Status.

template <class SetOpt>
Status changeMembership(const IpAddress& group, const LocalAddress& iface, bool join,
                        SetOpt&& set) {
    if (group.isV4()) {
        ip_mreq m{};
        std::memcpy(&m.imr_multiaddr, group.bytes().data(), 4);
        if (iface.address.isV4()) std::memcpy(&m.imr_interface, iface.address.bytes().data(), 4);
        return join ? set(IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m, "IP_ADD_MEMBERSHIP")
                    : set(IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m, "IP_DROP_MEMBERSHIP");
    }
    ipv6_mreq m{};
    std::memcpy(&m.ipv6mr_multiaddr, group.bytes().data(), 16);
    m.ipv6mr_interface = iface.interfaceIndex;
    return join ? set(IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m, "IPV6_JOIN_GROUP")
                : set(IPPROTO_IPV6, IPV6_LEAVE_GROUP, &m, sizeof m, "IPV6_LEAVE_GROUP");
}

template <class SetOpt>
Status setMulticastInterface(const LocalAddress& iface, SetOpt&& set) {
    if (iface.address.isV4()) {
        in_addr a{};
        std::memcpy(&a, iface.address.bytes().data(), 4);
        return set(IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a, "IP_MULTICAST_IF");
    }
    // An interface index: an unsigned int on POSIX, a DWORD (also 32 bits) on Winsock.
    const std::uint32_t index = iface.interfaceIndex;
    return set(IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index, "IPV6_MULTICAST_IF");
}

}  // namespace rtc::net::sockaddr_conv
