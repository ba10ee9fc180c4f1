// Conversions between our address types and the socket API's. The structures and byte
// order helpers are the same on POSIX and Winsock, so both sides of the net layer share
// this: each includes it after its own socket headers, which provide what it uses.
#pragma once

#include <array>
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

}  // namespace rtc::net::sockaddr_conv
