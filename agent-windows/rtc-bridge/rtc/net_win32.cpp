// Win32 side of net.h: Winsock 2, WSAPoll with a loopback datagram pair as the waker,
// GetAdaptersAddresses and getaddrinfo.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
// winsock2.h must come before the headers that build on it.
#include <iphlpapi.h>
#include <mswsock.h>
#include <windows.h>
#include <ws2ipdef.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/error_text.h"
#include "platform/utf16.h"
#include "rtc/net.h"
#include "rtc/net_sockaddr.h"

#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif

namespace rtc::net {
namespace {

constexpr intptr_t kNoSocket = -1;
// The waker's receive buffer, and the most datagrams one drain reads.
constexpr DWORD kWakerBuffer = 4096;
constexpr int kMaxDrain = 1 << 16;

SOCKET sock(intptr_t h) {
    return static_cast<SOCKET>(h);
}

// The system's text for the code, in UTF-8 (platform/error_text.h): it reaches log lines.
// FormatMessage writes into a buffer of the caller's, unlike gai_strerror, whose static
// buffer is shared between threads.
Error sysError(const std::string& what, DWORD code = DWORD(WSAGetLastError())) {
    return Error{what + ": " + platform::systemErrorText(code)};
}

// Winsock is started once per process and never stopped: the process's end releases
// it, and no socket may outlive a WSACleanup.
bool ensureWinsock() {
    static const bool ok = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ok;
}

using namespace sockaddr_conv;

// A non-blocking datagram socket that child processes do not inherit.
SOCKET openUdp(int family) {
    if (!ensureWinsock()) return INVALID_SOCKET;
    SOCKET s = WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return s;
    u_long on = 1;
    if (ioctlsocket(s, FIONBIO, &on) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// Windows reports an ICMP port-unreachable (or TTL-expired) for an earlier send as a
// WSAECONNRESET (WSAENETRESET) of a later recvfrom; with many peers behind one socket,
// one unreachable phone would keep failing the reads meant for the others.
void disableUdpResetReports(SOCKET s) {
    BOOL off = FALSE;
    DWORD ret = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &ret, nullptr, nullptr);
    WSAIoctl(s, SIO_UDP_NETRESET, &off, sizeof off, nullptr, 0, &ret, nullptr, nullptr);
}

Status setIntOpt(SOCKET s, int level, int name, DWORD value, const char* what) {
    if (setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0)
        return sysError(what);
    return {};
}

auto rawSetOpt(SOCKET s) {
    return
        [s](int level, int name, const void* value, std::size_t size, const char* what) -> Status {
            if (setsockopt(s, level, name, static_cast<const char*>(value), int(size)) != 0)
                return sysError(what);
            return Status{};
        };
}

std::string wideToUtf8(const wchar_t* w) {
    if (w == nullptr) return {};
    std::u16string units;
    for (; *w != 0; ++w) units.push_back(static_cast<char16_t>(*w));
    return platform::utf16ToUtf8(units);
}

}  // namespace

// ---------------------------------------------------------------------------------------

UdpSocket::~UdpSocket() {
    close();
}

UdpSocket::UdpSocket(UdpSocket&& o) noexcept
    : handle_(o.handle_), sendGate_(std::move(o.sendGate_)) {
    o.handle_ = kNoSocket;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
    if (this != &o) {
        close();
        handle_ = o.handle_;
        sendGate_ = std::move(o.sendGate_);
        o.handle_ = kNoSocket;
    }
    return *this;
}

bool UdpSocket::isOpen() const {
    return handle_ != kNoSocket;
}

void UdpSocket::close() {
    if (handle_ != kNoSocket) closesocket(sock(handle_));
    handle_ = kNoSocket;
}

Result<UdpSocket> UdpSocket::bind(const SocketAddress& local, const SocketOptions& opts) {
    int family = local.ip().isV4() ? AF_INET : AF_INET6;
    SOCKET s = openUdp(family);
    if (s == INVALID_SOCKET) return sysError("socket");
    UdpSocket u(static_cast<intptr_t>(s));
    disableUdpResetReports(s);
    if (opts.reuseAddress) {
        // Port 5353 is usually held by the system's own mDNS responder; sharing it needs
        // SO_REUSEADDR on our side, and fails (bind below) when the holder took the port
        // exclusively. The caller then runs without mDNS.
        if (auto st = setIntOpt(s, SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR"); !st)
            return Error{st.message()};
    } else {
        // Without it, another program using SO_REUSEADDR could bind our candidate port
        // and take the phone's datagrams. Not every Winsock (wine's) knows the option.
        (void)setIntOpt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1, "SO_EXCLUSIVEADDRUSE");
    }
    if (family == AF_INET6) {
        if (auto st = setIntOpt(s, IPPROTO_IPV6, IPV6_V6ONLY, opts.v6Only ? 1 : 0, "IPV6_V6ONLY");
            !st)
            return Error{st.message()};
    }
    // Winsock grants the size asked for, with no system-wide cap like Linux's rmem_max.
    if (opts.receiveBuffer > 0) {
        if (auto st = setIntOpt(s, SOL_SOCKET, SO_RCVBUF, DWORD(opts.receiveBuffer), "SO_RCVBUF");
            !st)
            return Error{st.message()};
    }
    if (opts.sendBuffer > 0) {
        if (auto st = setIntOpt(s, SOL_SOCKET, SO_SNDBUF, DWORD(opts.sendBuffer), "SO_SNDBUF"); !st)
            return Error{st.message()};
    }
    sockaddr_storage ss;
    int len = toSockaddr(local, ss);
    if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0)
        return sysError("bind " + local.toString());
    u.sendGate_ = opts.sendGate;
    return u;
}

Result<SocketAddress> UdpSocket::localAddress() const {
    sockaddr_storage ss{};
    int len = sizeof ss;
    if (getsockname(sock(handle_), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return sysError("getsockname");
    auto a = fromSockaddr(ss);
    if (!a) return Error{"getsockname: unknown address family"};
    return *a;
}

Result<BufferSizes> UdpSocket::bufferSizes() const {
    BufferSizes b;
    int len = sizeof b.receive;
    if (getsockopt(sock(handle_), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&b.receive),
                   &len) != 0)
        return sysError("getsockopt SO_RCVBUF");
    len = sizeof b.send;
    if (getsockopt(sock(handle_), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&b.send), &len) !=
        0)
        return sysError("getsockopt SO_SNDBUF");
    return b;
}

Status UdpSocket::sendTo(std::span<const uint8_t> bytes, const SocketAddress& to) {
    sockaddr_storage ss;
    int len = toSockaddr(to, ss);
    int n = ::sendto(sock(handle_), reinterpret_cast<const char*>(bytes.data()),
                     static_cast<int>(bytes.size()), 0, reinterpret_cast<sockaddr*>(&ss), len);
    if (n == SOCKET_ERROR) return sysError("sendto");
    if (size_t(n) != bytes.size()) return Error{"sendto: short write"};
    return {};
}

Result<std::optional<ReceivedDatagram>> UdpSocket::recvFrom(std::span<uint8_t> buffer) {
    for (;;) {
        sockaddr_storage ss{};
        int len = sizeof ss;
        int n =
            ::recvfrom(sock(handle_), reinterpret_cast<char*>(buffer.data()),
                       static_cast<int>(buffer.size()), 0, reinterpret_cast<sockaddr*>(&ss), &len);
        size_t got = 0;
        if (n == SOCKET_ERROR) {
            int err = WSAGetLastError();
            if (err == WSAEWOULDBLOCK) return std::optional<ReceivedDatagram>{};
            // Leftovers of the reports switched off in bind(): they name no datagram.
            if (err == WSAECONNRESET || err == WSAENETRESET) continue;
            // A datagram larger than the buffer: Winsock fills the buffer and fails the
            // call, where POSIX truncates silently. Deliver what fitted, as POSIX does.
            if (err != WSAEMSGSIZE) return sysError("recvfrom", DWORD(err));
            got = buffer.size();
        } else {
            got = size_t(n);
        }
        auto from = fromSockaddr(ss);
        if (!from) continue;  // not an IP datagram: nothing we can answer
        return std::optional<ReceivedDatagram>(ReceivedDatagram{got, *from, n == SOCKET_ERROR});
    }
}

// Winsock has no call that sends several datagrams to addresses at once (WSASendMsg and
// WSASendTo take one datagram): one sendto per datagram, stopping at the first that cannot
// go now, so the batch rules are the same as on Linux. The Linux side segments runs of
// equal-sized datagrams (UDP GSO); Winsock's counterpart, UDP_SEND_MSG_SIZE (USO), exists
// only on recent Windows 10/11 builds and cannot be tried under wine, so it is not used:
// segmentsSends() stays false here.
BatchSendResult UdpSocket::sendBatch(std::span<const OutgoingDatagram> batch) {
    const SOCKET s = sock(handle_);
    detail::SendSomeFn sendSome = [s](std::span<const OutgoingDatagram> rest) {
        size_t sent = 0;
        for (; sent < rest.size(); ++sent) {
            const OutgoingDatagram& d = rest[sent];
            sockaddr_storage ss;
            int len = toSockaddr(d.to, ss);
            int n = ::sendto(s, reinterpret_cast<const char*>(d.bytes.data()),
                             static_cast<int>(d.bytes.size()), 0, reinterpret_cast<sockaddr*>(&ss),
                             len);
            if (n == SOCKET_ERROR) {
                if (sent > 0) break;  // the next call reports it
                return detail::SendSomeOutcome{0, WSAGetLastError()};
            }
        }
        return detail::SendSomeOutcome{sent, 0};
    };
    return detail::sendInBatches(
        batch, detail::throughGate(sendGate_.get(), WSAEWOULDBLOCK, std::move(sendSome)));
}

// One poll wake, then recvfrom until the socket is empty (WSAEWOULDBLOCK) or `out` is full.
Result<size_t> UdpSocket::recvBatch(std::span<uint8_t> buffer, size_t slotSize,
                                    std::span<ReceivedDatagram> out) {
    return recvEach(buffer, slotSize, out);
}

Status UdpSocket::joinMulticast(const IpAddress& group, const LocalAddress& iface) {
    return changeMembership(group, iface, true, rawSetOpt(sock(handle_)));
}

Status UdpSocket::leaveMulticast(const IpAddress& group, const LocalAddress& iface) {
    return changeMembership(group, iface, false, rawSetOpt(sock(handle_)));
}

Status UdpSocket::setMulticastInterface(const LocalAddress& iface) {
    return sockaddr_conv::setMulticastInterface(iface, rawSetOpt(sock(handle_)));
}

// Winsock takes a DWORD for the IPv4 loop and TTL options, where POSIX takes a byte.
Status UdpSocket::setMulticastLoop(bool on) {
    auto local = localAddress();
    if (!local) return Error{local.message()};
    if (local->ip().isV4())
        return setIntOpt(sock(handle_), IPPROTO_IP, IP_MULTICAST_LOOP, on ? 1 : 0,
                         "IP_MULTICAST_LOOP");
    return setIntOpt(sock(handle_), IPPROTO_IPV6, IPV6_MULTICAST_LOOP, on ? 1 : 0,
                     "IPV6_MULTICAST_LOOP");
}

Status UdpSocket::setMulticastHops(int hops) {
    auto local = localAddress();
    if (!local) return Error{local.message()};
    if (local->ip().isV4())
        return setIntOpt(sock(handle_), IPPROTO_IP, IP_MULTICAST_TTL, DWORD(hops),
                         "IP_MULTICAST_TTL");
    return setIntOpt(sock(handle_), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, DWORD(hops),
                     "IPV6_MULTICAST_HOPS");
}

// ---------------------------------------------------------------------------------------

// WSAPoll waits on sockets only, so the waker is a pair of loopback datagram sockets,
// each connected to the other: a wake is one byte sent across, and the connected
// reader drops datagrams from anyone else.
Waker::Waker() {
    for (int family : {AF_INET, AF_INET6}) {
        SOCKET r = openUdp(family);
        SOCKET w = openUdp(family);
        if (r == INVALID_SOCKET || w == INVALID_SOCKET) {
            if (r != INVALID_SOCKET) closesocket(r);
            if (w != INVALID_SOCKET) closesocket(w);
            continue;
        }
        disableUdpResetReports(r);
        disableUdpResetReports(w);
        SocketAddress lo(IpAddress::loopback(family == AF_INET ? Family::V4 : Family::V6), 0);
        sockaddr_storage ss;
        int len = toSockaddr(lo, ss);
        sockaddr_storage ra{}, wa{};
        int rl = sizeof ra, wl = sizeof wa;
        bool ok = ::bind(r, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
                  ::bind(w, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
                  getsockname(r, reinterpret_cast<sockaddr*>(&ra), &rl) == 0 &&
                  getsockname(w, reinterpret_cast<sockaddr*>(&wa), &wl) == 0 &&
                  ::connect(w, reinterpret_cast<sockaddr*>(&ra), rl) == 0 &&
                  ::connect(r, reinterpret_cast<sockaddr*>(&wa), wl) == 0;
        if (!ok) {
            closesocket(r);
            closesocket(w);
            continue;
        }
        // A small receive buffer bounds the backlog of wakes: once it is full a wake is
        // already pending, and further ones are dropped.
        (void)setIntOpt(r, SOL_SOCKET, SO_RCVBUF, kWakerBuffer, "SO_RCVBUF");
        read_ = static_cast<intptr_t>(r);
        write_ = static_cast<intptr_t>(w);
        return;
    }
}

Waker::~Waker() {
    if (read_ != kNoSocket) closesocket(sock(read_));
    if (write_ != kNoSocket) closesocket(sock(write_));
}

bool Waker::isOpen() const {
    return read_ != kNoSocket;
}

void Waker::wake() {
    if (write_ == kNoSocket) return;
    char b = 1;
    // A full receive buffer already holds a pending wake: a failed send is fine.
    (void)::send(sock(write_), &b, 1, 0);
}

void Waker::drain() {
    if (read_ == kNoSocket) return;
    char buf[64];
    // Until empty (WSAEWOULDBLOCK); the cap only guards against a runaway sender.
    for (int i = 0; i < kMaxDrain; ++i) {
        int n = ::recv(sock(read_), buf, sizeof buf, 0);
        if (n != SOCKET_ERROR) continue;
        int err = WSAGetLastError();
        if (err != WSAECONNRESET && err != WSAEMSGSIZE) break;
    }
}

Result<bool> waitReadable(std::span<PollItem> items, Waker* waker,
                          std::chrono::milliseconds timeout) {
    std::vector<WSAPOLLFD> fds;
    std::vector<size_t> itemOf;  // fds index -> items index
    fds.reserve(items.size() + 1);
    for (size_t i = 0; i < items.size(); ++i) {
        items[i].readable = false;
        items[i].writable = false;
        // WSAPoll fails the whole call on a closed socket, where poll(2) skips it.
        if (items[i].socket == nullptr || !items[i].socket->isOpen()) continue;
        const bool askWritable = items[i].wantWritable && items[i].socket->mayBeWritable();
        SHORT events = SHORT(POLLRDNORM | (askWritable ? POLLWRNORM : 0));
        fds.push_back(WSAPOLLFD{sock(items[i].socket->nativeHandle()), events, 0});
        itemOf.push_back(i);
    }
    bool useWaker = waker != nullptr && waker->isOpen();
    if (useWaker) fds.push_back(WSAPOLLFD{sock(waker->readHandle()), POLLRDNORM, 0});
    int ms = timeout.count() < 0            ? -1
             : timeout.count() > 0x7fffffff ? 0x7fffffff
                                            : int(timeout.count());
    if (fds.empty()) {
        // WSAPoll refuses an empty set; poll(2) just sleeps.
        Sleep(ms < 0 ? INFINITE : DWORD(ms));
        return false;
    }
    int n = WSAPoll(fds.data(), ULONG(fds.size()), ms);
    if (n == SOCKET_ERROR) return sysError("WSAPoll");
    for (size_t k = 0; k < itemOf.size(); ++k) {
        PollItem& it = items[itemOf[k]];
        it.readable = (fds[k].revents & (POLLRDNORM | POLLERR | POLLHUP)) != 0;
        it.writable =
            (fds[k].events & POLLWRNORM) != 0 && (fds[k].revents & (POLLWRNORM | POLLERR)) != 0;
    }
    bool woken = useWaker && (fds.back().revents & (POLLRDNORM | POLLERR)) != 0;
    if (woken) waker->drain();
    return woken;
}

// ---------------------------------------------------------------------------------------

Result<std::vector<InterfaceRecord>> listInterfaces() {
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    std::vector<unsigned char> buf(16 * 1024);
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // The list can grow between the sizing call and the next: retry a few times.
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        ULONG size = ULONG(buf.size());
        rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
        if (rc == ERROR_BUFFER_OVERFLOW) buf.resize(size + 4096);
    }
    std::vector<InterfaceRecord> out;
    if (rc == ERROR_NO_DATA) return out;
    if (rc != NO_ERROR) return sysError("GetAdaptersAddresses", rc);
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
        std::string name = wideToUtf8(a->FriendlyName);
        if (name.empty() && a->AdapterName != nullptr) name = a->AdapterName;
        for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            // An address still in duplicate detection, or found to be a duplicate,
            // cannot be bound.
            if (u->DadState == IpDadStateInvalid || u->DadState == IpDadStateDuplicate ||
                u->DadState == IpDadStateTentative)
                continue;
            auto ip = fromSockaddrIp(u->Address.lpSockaddr);
            if (!ip) continue;
            InterfaceRecord r;
            r.name = name;
            // Since Vista both indexes name the same interface; wine leaves the IPv6
            // one at 0.
            r.index = ip->isV4() || a->Ipv6IfIndex == 0 ? a->IfIndex : a->Ipv6IfIndex;
            r.up = a->OperStatus == IfOperStatusUp;
            r.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
            r.address = *ip;
            r.address.setScopeId(0);
            out.push_back(std::move(r));
        }
    }
    return out;
}

Result<std::vector<IpAddress>> systemResolve(const std::string& host, Family f) {
    if (!ensureWinsock()) return Error{"resolve " + host + ": Winsock unavailable"};
    addrinfo hints{};
    hints.ai_family = f == Family::V4 ? AF_INET : AF_INET6;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) return sysError("resolve " + host, DWORD(rc));
    std::vector<IpAddress> out;
    for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
        auto ip = fromSockaddrIp(p->ai_addr);
        if (ip && ip->family() == f) out.push_back(*ip);
    }
    freeaddrinfo(res);
    if (out.empty()) return Error{"resolve " + host + ": no address of that family"};
    return out;
}

// usrsctp reports Winsock's values on Windows, and sometimes the C runtime's.
bool errorWouldBlock(int e) {
    return e == WSAEWOULDBLOCK || e == EWOULDBLOCK || e == EAGAIN;
}
bool errorInProgress(int e) {
    return e == WSAEINPROGRESS || e == WSAEWOULDBLOCK || e == EINPROGRESS;
}
bool errorNoBuffers(int e) {
    return e == WSAENOBUFS || e == ENOBUFS;
}

}  // namespace rtc::net
