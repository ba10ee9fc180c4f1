// The platform-independent half of net.h: address text and the interface filter. The
// parser and formatter are our own so that every platform writes candidate addresses the
// same way.
#include "rtc/net.h"

#include <algorithm>
#include <cstdio>

namespace rtc::net {

const char* networkName(Family f) {
    return f == Family::V4 ? "udp4" : "udp6";
}

namespace {

// Dotted quad, four decimal parts 0..255, no leading zeros (they would be read as octal
// by some resolvers, so they are refused rather than guessed).
std::optional<std::array<uint8_t, 4>> parseV4(std::string_view t) {
    std::array<uint8_t, 4> out{};
    size_t pos = 0;
    for (size_t part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= t.size() || t[pos] != '.') return std::nullopt;
            ++pos;
        }
        size_t start = pos;
        unsigned v = 0;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9' && pos - start < 4) {
            v = v * 10 + unsigned(t[pos] - '0');
            ++pos;
        }
        size_t len = pos - start;
        if (len == 0 || len > 3 || v > 255 || (len > 1 && t[start] == '0')) return std::nullopt;
        out[part] = uint8_t(v);
    }
    if (pos != t.size()) return std::nullopt;
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// RFC 4291 2.2 text forms: eight groups, "::" once for a run of zero groups, and an
// IPv4 dotted quad in place of the last two groups.
std::optional<std::array<uint8_t, 16>> parseV6(std::string_view t) {
    if (t.size() < 2 || t.size() > 45) return std::nullopt;
    std::array<uint16_t, 8> groups{};
    int count = 0;
    int gap = -1;  // group index where "::" stands
    size_t pos = 0;
    if (t.substr(0, 2) == "::") {
        gap = 0;
        pos = 2;
        if (pos == t.size()) return std::array<uint8_t, 16>{};
    } else if (t[0] == ':') {
        return std::nullopt;
    }
    while (pos < t.size()) {
        if (count >= 8) return std::nullopt;
        // An embedded IPv4 address ends the text.
        size_t next = t.find_first_of(":", pos);
        std::string_view piece =
            t.substr(pos, next == std::string_view::npos ? t.npos : next - pos);
        if (piece.find('.') != std::string_view::npos) {
            if (next != std::string_view::npos || count > 6) return std::nullopt;
            auto v4 = parseV4(piece);
            if (!v4) return std::nullopt;
            groups[size_t(count++)] = uint16_t((*v4)[0] << 8 | (*v4)[1]);
            groups[size_t(count++)] = uint16_t((*v4)[2] << 8 | (*v4)[3]);
            pos = t.size();
            break;
        }
        if (piece.empty() || piece.size() > 4) return std::nullopt;
        unsigned v = 0;
        for (char c : piece) {
            int h = hexValue(c);
            if (h < 0) return std::nullopt;
            v = v << 4 | unsigned(h);
        }
        groups[size_t(count++)] = uint16_t(v);
        pos += piece.size();
        if (pos == t.size()) break;
        // pos is at ':'
        ++pos;
        if (pos < t.size() && t[pos] == ':') {
            if (gap >= 0) return std::nullopt;
            gap = count;
            ++pos;
        } else if (pos == t.size()) {
            return std::nullopt;  // trailing single ':'
        }
    }
    if (gap < 0 && count != 8) return std::nullopt;
    if (gap >= 0 && count > 7) return std::nullopt;
    std::array<uint16_t, 8> full{};
    if (gap < 0) {
        full = groups;
    } else {
        int tail = count - gap;
        for (int i = 0; i < gap; ++i) full[size_t(i)] = groups[size_t(i)];
        for (int i = 0; i < tail; ++i) full[size_t(8 - tail + i)] = groups[size_t(gap + i)];
    }
    std::array<uint8_t, 16> out{};
    for (size_t i = 0; i < 8; ++i) {
        out[2 * i] = uint8_t(full[i] >> 8);
        out[2 * i + 1] = uint8_t(full[i]);
    }
    return out;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    if (text.find(':') == std::string_view::npos) {
        auto v4 = parseV4(text);
        if (!v4) return std::nullopt;
        return IpAddress::v4(*v4);
    }
    auto v6 = parseV6(text);
    if (!v6) return std::nullopt;
    return IpAddress::v6(*v6);
}

bool IpAddress::isUnspecified() const {
    for (uint8_t b : bytes())
        if (b != 0) return false;
    return true;
}

bool IpAddress::isLoopback() const {
    if (isV4()) return raw_[0] == 127;
    return hasZeroPrefix96() && raw_[12] == 0 && raw_[13] == 0 && raw_[14] == 0 && raw_[15] == 1;
}

bool IpAddress::isLinkLocal() const {
    if (isV4()) return raw_[0] == 169 && raw_[1] == 254;
    return raw_[0] == 0xfe && (raw_[1] & 0xc0) == 0x80;
}

bool IpAddress::isMulticast() const {
    if (isV4()) return (raw_[0] & 0xf0) == 0xe0;
    return raw_[0] == 0xff;
}

bool IpAddress::isSiteLocalV6() const {
    return isV6() && raw_[0] == 0xfe && (raw_[1] & 0xc0) == 0xc0;
}

bool IpAddress::hasZeroPrefix96() const {
    if (!isV6()) return false;
    for (size_t i = 0; i < 12; ++i)
        if (raw_[i] != 0) return false;
    return true;
}

std::string IpAddress::toString() const {
    char buf[64];
    if (isV4()) {
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", raw_[0], raw_[1], raw_[2], raw_[3]);
        return buf;
    }
    std::array<unsigned, 8> g{};
    for (size_t i = 0; i < 8; ++i) g[i] = unsigned(raw_[2 * i]) << 8 | raw_[2 * i + 1];
    // IPv4-mapped addresses keep their dotted tail (RFC 5952 5).
    bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
    if (mapped) {
        std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", raw_[12], raw_[13], raw_[14],
                      raw_[15]);
        return buf;
    }
    // RFC 5952 4.2: the longest run of two or more zero groups becomes "::", the first
    // one when runs tie; hex digits in lower case without leading zeros.
    int bestStart = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
        if (g[size_t(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && g[size_t(j)] == 0) ++j;
        if (j - i > bestLen && j - i >= 2) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += "::";
            i += bestLen - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        std::snprintf(buf, sizeof buf, "%x", g[size_t(i)]);
        out += buf;
    }
    return out;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
    std::string_view host, port;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == text.npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        if (host.find(':') == host.npos) return std::nullopt;
    } else {
        size_t colon = text.rfind(':');
        if (colon == text.npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != host.npos) return std::nullopt;  // IPv6 needs brackets
    }
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned p = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        p = p * 10 + unsigned(c - '0');
    }
    if (p > 65535) return std::nullopt;
    auto ip = IpAddress::parse(host);
    if (!ip) return std::nullopt;
    return SocketAddress(*ip, uint16_t(p));
}

std::string SocketAddress::toString() const {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "[" + string.
    std::string out;
    if (ip_.isV6()) out += '[';
    out += ip_.toString();
    if (ip_.isV6()) out += ']';
    out += ':';
    out += std::to_string(port_);
    return out;
}

std::vector<LocalAddress> usableAddresses(const std::vector<InterfaceRecord>& records) {
    std::vector<LocalAddress> out;
    for (const auto& r : records) {
        if (!r.up || r.loopback) continue;
        IpAddress a = r.address;
        if (a.isV6() && (a.hasZeroPrefix96() || a.isSiteLocalV6())) continue;
        LocalAddress la;
        la.interfaceName = r.name;
        la.interfaceIndex = r.index;
        la.linkLocal = a.isV6() && a.isLinkLocal();
        // A link-local address means nothing without its interface; keep it bindable.
        if (la.linkLocal) a.setScopeId(r.index);
        la.address = a;
        out.push_back(std::move(la));
    }
    return out;
}

Result<std::vector<LocalAddress>> localAddresses() {
    auto records = listInterfaces();
    if (!records) return records.error();
    return usableAddresses(*records);
}

namespace {

bool endsWithLabel(std::string_view name, std::string_view label) {
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);  // absolute form
    if (name.size() < label.size()) return false;
    std::string_view tail = name.substr(name.size() - label.size());
    for (size_t i = 0; i < label.size(); ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != label[i]) return false;
    }
    return name.size() == label.size() || name[name.size() - label.size() - 1] == '.';
}

}  // namespace

Result<std::vector<IpAddress>> resolveHost(const std::string& host, Family f) {
    std::string_view h = host;
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (auto ip = IpAddress::parse(h)) {
        if (ip->family() != f) return Error{"resolve " + host + ": not an address of that family"};
        return std::vector<IpAddress>{*ip};
    }
    if (endsWithLabel(h, "localhost")) return std::vector<IpAddress>{IpAddress::loopback(f)};
    if (h.empty() || endsWithLabel(h, "invalid"))
        return Error{"resolve " + host + ": name does not exist"};
    return systemResolve(host, f);
}

// ---------------------------------------------------------------------------------------

// Stops at the first empty read, or at the first error once it has taken something (the
// error stays on the socket for the next call to report).
Result<size_t> UdpSocket::recvEach(std::span<uint8_t> buffer, size_t slotSize,
                                   std::span<ReceivedDatagram> out) {
    const size_t n = slotSize == 0 ? 0 : std::min(out.size(), buffer.size() / slotSize);
    size_t got = 0;
    while (got < n) {
        auto r = recvFrom(buffer.subspan(got * slotSize, slotSize));
        if (!r) {
            if (got > 0) break;  // reported by the next call
            return Error{r.message()};
        }
        if (!r.value()) break;
        out[got++] = *r.value();
    }
    return got;
}

BatchSendResult detail::sendInBatches(std::span<const OutgoingDatagram> batch,
                                      const SendSomeFn& sendSome) {
    BatchSendResult r;
    while (r.done < batch.size()) {
        SendSomeOutcome o = sendSome(batch.subspan(r.done));
        if (o.sent > 0) {
            // A partial send: the call stopped before an error or a full buffer, which the
            // next call reports on the first datagram it could not take.
            r.done += std::min(o.sent, batch.size() - r.done);
            continue;
        }
        if (errorWouldBlock(o.error)) {
            r.stop = BatchSendResult::Stop::WouldBlock;
            return r;
        }
        if (errorNoBuffers(o.error)) {
            r.stop = BatchSendResult::Stop::NoBuffers;
            return r;
        }
        // Refused for good (no route, too large, an address of the wrong family) or a
        // call that did nothing without saying why: that datagram is lost, the next ones
        // are not held back by it. Its protocol (ICE, DTLS, SCTP) retransmits.
        ++r.done;
        ++r.failed;
    }
    return r;
}

detail::SendSomeFn detail::throughGate(SendGate* gate, int refusal, SendSomeFn send) {
    if (gate == nullptr) return send;
    return [gate, refusal, send = std::move(send)](std::span<const OutgoingDatagram> rest) {
        const size_t admitted = std::min(gate->admit(rest), rest.size());
        if (admitted == 0) return SendSomeOutcome{0, refusal};
        return send(rest.first(admitted));
    };
}

size_t detail::segmentRun(std::span<const OutgoingDatagram> batch, const SegmentLimits& limits) {
    if (batch.empty()) return 0;
    const OutgoingDatagram& first = batch.front();
    const size_t size = first.bytes.size();
    // The kernel cuts the message every `size` bytes, so a datagram of another size can
    // only be the last, and only a shorter one; an empty one would vanish in the cut.
    if (size == 0 || size > limits.maxSegmentSize || first.to.ip().isMulticast()) return 1;
    size_t n = 1;
    size_t bytes = size;
    while (n < batch.size() && n < limits.maxSegments) {
        const OutgoingDatagram& d = batch[n];
        const size_t s = d.bytes.size();
        if (s == 0 || s > size || d.to != first.to || bytes + s > limits.maxBytes) break;
        ++n;
        bytes += s;
        if (s < size) break;
    }
    return n;
}

}  // namespace rtc::net
