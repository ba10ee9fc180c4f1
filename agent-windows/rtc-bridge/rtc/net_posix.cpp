// POSIX side of net.h: BSD sockets, poll(2), a pipe as the waker, getifaddrs and
// getaddrinfo. On Linux, batches of datagrams go through sendmmsg/recvmmsg: one system
// call (and one wake of the receiver's poll) per batch instead of one per datagram; runs
// of equal-sized datagrams to one destination go as one segmented message (UDP GSO), so
// that the kernel's send path (route, headers, socket accounting) runs once per run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "rtc/net.h"
#include "rtc/net_sockaddr.h"

namespace rtc::net {
namespace {

Error sysError(const char* what, int err = errno) {
    return Error{std::string(what) + ": " + std::strerror(err)};
}

using namespace sockaddr_conv;

bool setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
           fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

Status setOpt(intptr_t h, int level, int name, int value, const char* what) {
    if (setsockopt(int(h), level, name, &value, sizeof value) != 0) return sysError(what);
    return {};
}

auto rawSetOpt(intptr_t h) {
    return
        [h](int level, int name, const void* value, std::size_t size, const char* what) -> Status {
            if (setsockopt(int(h), level, name, value, socklen_t(size)) != 0) return sysError(what);
            return Status{};
        };
}

#ifdef __linux__

// Datagrams (iovecs) one sendmmsg call carries at most, over all its messages: enough for
// a 200 KB frame's burst in one call, and a bounded array on the stack.
constexpr size_t kMaxCallDatagrams = 512;

// Errors with which the kernel or the route refuses a segmented message as such: EIO when
// the device cannot checksum it (no checksum offload, an IPsec route), EINVAL for a
// segment that does not fit the route or a socket without UDP checksums, ENOPROTOOPT or
// EOPNOTSUPP where segmentation is missing.
bool segmentationRefused(int e) {
    return e == EIO || e == EINVAL || e == ENOPROTOOPT || e == EOPNOTSUPP;
}

// Whether this kernel knows UDP GSO (Linux 4.18 and later): the socket option that sets
// a default segment size reads back. An older kernel would ignore the control message
// and send a whole run as one datagram, so it must not be asked.
bool kernelSegments(int fd) {
    int size = 0;
    socklen_t len = sizeof size;
    return getsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, &len) == 0;
}

#endif

}  // namespace

// ---------------------------------------------------------------------------------------

UdpSocket::~UdpSocket() {
    close();
}

UdpSocket::UdpSocket(UdpSocket&& o) noexcept
    : handle_(o.handle_), segmentSends_(o.segmentSends_), sendGate_(std::move(o.sendGate_)) {
    o.handle_ = -1;
    o.segmentSends_ = false;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
    if (this != &o) {
        close();
        handle_ = o.handle_;
        segmentSends_ = o.segmentSends_;
        sendGate_ = std::move(o.sendGate_);
        o.handle_ = -1;
        o.segmentSends_ = false;
    }
    return *this;
}

bool UdpSocket::isOpen() const {
    return handle_ >= 0;
}

void UdpSocket::close() {
    if (handle_ >= 0) ::close(int(handle_));
    handle_ = -1;
    segmentSends_ = false;
}

Result<UdpSocket> UdpSocket::bind(const SocketAddress& local, const SocketOptions& opts) {
    int family = local.ip().isV4() ? AF_INET : AF_INET6;
    int fd = ::socket(family, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) return sysError("socket");
    UdpSocket s(fd);
    if (!setNonBlocking(fd)) return sysError("fcntl");
    if (opts.reuseAddress) {
        if (auto st = setOpt(fd, SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR"); !st)
            return Error{st.message()};
#ifdef SO_REUSEPORT
        // Another responder on this machine may hold 5353 with SO_REUSEPORT only.
        (void)setOpt(fd, SOL_SOCKET, SO_REUSEPORT, 1, "SO_REUSEPORT");
#endif
    }
    if (family == AF_INET6) {
        if (auto st = setOpt(fd, IPPROTO_IPV6, IPV6_V6ONLY, opts.v6Only ? 1 : 0, "IPV6_V6ONLY");
            !st)
            return Error{st.message()};
    }
    // Linux takes any size without error, doubles it for its bookkeeping and caps it at
    // net.core.rmem_max / wmem_max; SO_RCVBUFFORCE would pass the cap but needs
    // CAP_NET_ADMIN, which the bridge neither has nor asks for.
    if (opts.receiveBuffer > 0) {
        if (auto st = setOpt(fd, SOL_SOCKET, SO_RCVBUF, opts.receiveBuffer, "SO_RCVBUF"); !st)
            return Error{st.message()};
    }
    if (opts.sendBuffer > 0) {
        if (auto st = setOpt(fd, SOL_SOCKET, SO_SNDBUF, opts.sendBuffer, "SO_SNDBUF"); !st)
            return Error{st.message()};
    }
    sockaddr_storage ss;
    socklen_t len = toSockaddr(local, ss);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
        return sysError(("bind " + local.toString()).c_str());
#ifdef __linux__
    s.segmentSends_ = kernelSegments(fd);
#endif
    s.sendGate_ = opts.sendGate;
    return s;
}

Result<SocketAddress> UdpSocket::localAddress() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(int(handle_), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return sysError("getsockname");
    auto a = fromSockaddr(ss);
    if (!a) return Error{"getsockname: unknown address family"};
    return *a;
}

Result<BufferSizes> UdpSocket::bufferSizes() const {
    BufferSizes b;
    socklen_t len = sizeof b.receive;
    if (getsockopt(int(handle_), SOL_SOCKET, SO_RCVBUF, &b.receive, &len) != 0)
        return sysError("getsockopt SO_RCVBUF");
    len = sizeof b.send;
    if (getsockopt(int(handle_), SOL_SOCKET, SO_SNDBUF, &b.send, &len) != 0)
        return sysError("getsockopt SO_SNDBUF");
    return b;
}

Status UdpSocket::sendTo(std::span<const uint8_t> bytes, const SocketAddress& to) {
    sockaddr_storage ss;
    socklen_t len = toSockaddr(to, ss);
    ssize_t n = ::sendto(int(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr*>(&ss), len);
    if (n < 0) return sysError("sendto");
    if (size_t(n) != bytes.size()) return Error{"sendto: short write"};
    return {};
}

Result<std::optional<ReceivedDatagram>> UdpSocket::recvFrom(std::span<uint8_t> buffer) {
    for (;;) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        // MSG_TRUNC: the datagram's real length is answered, so truncation shows.
        ssize_t n = ::recvfrom(int(handle_), buffer.data(), buffer.size(), MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&ss), &len);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<ReceivedDatagram>{};
            return sysError("recvfrom");
        }
        auto from = fromSockaddr(ss);
        if (!from) continue;  // not an IP datagram: nothing we can answer
        bool truncated = size_t(n) > buffer.size();
        return std::optional<ReceivedDatagram>(
            ReceivedDatagram{truncated ? buffer.size() : size_t(n), *from, truncated});
    }
}

#ifdef __linux__

BatchSendResult UdpSocket::sendBatch(std::span<const OutgoingDatagram> batch) {
    const int fd = int(handle_);
    bool& segment = segmentSends_;
    detail::SendSomeFn sendSome = [fd, &segment](std::span<const OutgoingDatagram> rest) {
        // Filled entry by entry as far as this call goes; nothing else is read.
        std::array<mmsghdr, kMaxBatchDatagrams> msgs;
        std::array<size_t, kMaxBatchDatagrams> runs;
        std::array<iovec, kMaxCallDatagrams> iov;
        std::array<sockaddr_storage, kMaxBatchDatagrams> to;
        union Control {
            cmsghdr header;
            char space[CMSG_SPACE(sizeof(uint16_t))];
        };
        std::array<Control, kMaxBatchDatagrams> control;
        // Datagrams of the first run to send one by one: after an error on a segmented
        // message, so that the error falls on one datagram, not on the whole run.
        size_t plainFront = 0;
        for (;;) {
            size_t msgCount = 0, used = 0;
            while (msgCount < kMaxBatchDatagrams && used < rest.size() &&
                   used < kMaxCallDatagrams) {
                const auto left = rest.subspan(used);
                size_t run = 1;
                if (segment && used >= plainFront) {
                    SegmentLimits limits;
                    limits.maxSegments = std::min(limits.maxSegments, kMaxCallDatagrams - used);
                    run = detail::segmentRun(left, limits);
                }
                mmsghdr& m = msgs[msgCount];
                m = mmsghdr{};
                m.msg_hdr.msg_name = &to[msgCount];
                m.msg_hdr.msg_namelen = toSockaddr(left[0].to, to[msgCount]);
                m.msg_hdr.msg_iov = &iov[used];
                m.msg_hdr.msg_iovlen = run;
                for (size_t k = 0; k < run; ++k) {
                    iov[used + k].iov_base = const_cast<uint8_t*>(left[k].bytes.data());
                    iov[used + k].iov_len = left[k].bytes.size();
                }
                if (run > 1) {
                    m.msg_hdr.msg_control = control[msgCount].space;
                    m.msg_hdr.msg_controllen = sizeof control[msgCount].space;
                    cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
                    c->cmsg_level = SOL_UDP;
                    c->cmsg_type = UDP_SEGMENT;
                    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                    const auto gso = uint16_t(left[0].bytes.size());
                    std::memcpy(CMSG_DATA(c), &gso, sizeof gso);
                }
                runs[msgCount++] = run;
                used += run;
            }
            int sent = ::sendmmsg(fd, msgs.data(), unsigned(msgCount), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent > 0) {
                size_t datagrams = 0;
                for (size_t i = 0; i < size_t(sent); ++i) datagrams += runs[i];
                return detail::SendSomeOutcome{datagrams, 0};
            }
            if (sent == 0) return detail::SendSomeOutcome{0, EIO};  // nothing, and no reason
            const int err = errno;
            if (runs[0] == 1 || errorWouldBlock(err) || errorNoBuffers(err))
                return detail::SendSomeOutcome{0, err};
            // A segmented message failed. A refusal of segmentation itself holds for every
            // later one on this socket: stop asking, quietly, since the datagrams still go.
            // Any other error (no route, ...) may concern one datagram: either way, send
            // this run again one by one.
            if (segmentationRefused(err)) segment = false;
            plainFront = runs[0];
        }
    };
    return detail::sendInBatches(batch,
                                 detail::throughGate(sendGate_.get(), EAGAIN, std::move(sendSome)));
}

Result<size_t> UdpSocket::recvBatch(std::span<uint8_t> buffer, size_t slotSize,
                                    std::span<ReceivedDatagram> out) {
    std::array<mmsghdr, kMaxBatchDatagrams> msgs{};
    std::array<iovec, kMaxBatchDatagrams> iov{};
    std::array<sockaddr_storage, kMaxBatchDatagrams> from;
    const size_t n =
        slotSize == 0 ? 0 : std::min({out.size(), kMaxBatchDatagrams, buffer.size() / slotSize});
    if (n == 0) return size_t{0};
    for (size_t i = 0; i < n; ++i) {
        iov[i].iov_base = buffer.data() + i * slotSize;
        iov[i].iov_len = slotSize;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int got;
    do {
        got = ::recvmmsg(int(handle_), msgs.data(), unsigned(n), MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
        return sysError("recvmmsg");
    }
    size_t kept = 0;
    for (size_t i = 0; i < size_t(got); ++i) {
        auto a = fromSockaddr(from[i]);
        if (!a) continue;  // not an IP datagram: nothing we can answer
        if (kept != i)
            std::memmove(buffer.data() + kept * slotSize, buffer.data() + i * slotSize,
                         std::min<size_t>(msgs[i].msg_len, slotSize));
        out[kept] = ReceivedDatagram{std::min<size_t>(msgs[i].msg_len, slotSize), *a,
                                     (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0};
        ++kept;
    }
    return kept;
}

#else  // other POSIX systems: one call per datagram

BatchSendResult UdpSocket::sendBatch(std::span<const OutgoingDatagram> batch) {
    const int fd = int(handle_);
    detail::SendSomeFn sendSome = [fd](std::span<const OutgoingDatagram> rest) {
        size_t sent = 0;
        while (sent < rest.size()) {
            const OutgoingDatagram& d = rest[sent];
            sockaddr_storage ss;
            socklen_t len = toSockaddr(d.to, ss);
            ssize_t n = ::sendto(fd, d.bytes.data(), d.bytes.size(), MSG_NOSIGNAL,
                                 reinterpret_cast<sockaddr*>(&ss), len);
            if (n < 0) {
                if (errno == EINTR) continue;
                return detail::SendSomeOutcome{sent, sent > 0 ? 0 : errno};
            }
            ++sent;
        }
        return detail::SendSomeOutcome{sent, 0};
    };
    return detail::sendInBatches(batch,
                                 detail::throughGate(sendGate_.get(), EAGAIN, std::move(sendSome)));
}

Result<size_t> UdpSocket::recvBatch(std::span<uint8_t> buffer, size_t slotSize,
                                    std::span<ReceivedDatagram> out) {
    return recvEach(buffer, slotSize, out);
}

#endif

Status UdpSocket::joinMulticast(const IpAddress& group, const LocalAddress& iface) {
    return changeMembership(group, iface, true, rawSetOpt(handle_));
}

Status UdpSocket::leaveMulticast(const IpAddress& group, const LocalAddress& iface) {
    return changeMembership(group, iface, false, rawSetOpt(handle_));
}

Status UdpSocket::setMulticastInterface(const LocalAddress& iface) {
    return sockaddr_conv::setMulticastInterface(iface, rawSetOpt(handle_));
}

Status UdpSocket::setMulticastLoop(bool on) {
    auto local = localAddress();
    if (!local) return Error{local.message()};
    if (local->ip().isV4()) {
        unsigned char v = on ? 1 : 0;
        if (setsockopt(int(handle_), IPPROTO_IP, IP_MULTICAST_LOOP, &v, sizeof v) != 0)
            return sysError("IP_MULTICAST_LOOP");
        return {};
    }
    return setOpt(handle_, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, on ? 1 : 0, "IPV6_MULTICAST_LOOP");
}

Status UdpSocket::setMulticastHops(int hops) {
    auto local = localAddress();
    if (!local) return Error{local.message()};
    if (local->ip().isV4()) {
        unsigned char v = static_cast<unsigned char>(hops);
        if (setsockopt(int(handle_), IPPROTO_IP, IP_MULTICAST_TTL, &v, sizeof v) != 0)
            return sysError("IP_MULTICAST_TTL");
        return {};
    }
    return setOpt(handle_, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, hops, "IPV6_MULTICAST_HOPS");
}

// ---------------------------------------------------------------------------------------

Waker::Waker() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    if (!setNonBlocking(fds[0]) || !setNonBlocking(fds[1])) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    read_ = fds[0];
    write_ = fds[1];
}

Waker::~Waker() {
    if (read_ >= 0) ::close(int(read_));
    if (write_ >= 0) ::close(int(write_));
}

bool Waker::isOpen() const {
    return read_ >= 0;
}

void Waker::wake() {
    if (write_ < 0) return;
    char b = 1;
    // A full pipe already holds a pending wake: EAGAIN is fine.
    ssize_t n = ::write(int(write_), &b, 1);
    (void)n;
}

void Waker::drain() {
    if (read_ < 0) return;
    char buf[64];
    while (::read(int(read_), buf, sizeof buf) > 0) {
    }
}

Result<bool> waitReadable(std::span<PollItem> items, Waker* waker,
                          std::chrono::milliseconds timeout) {
    std::vector<pollfd> fds;
    fds.reserve(items.size() + 1);
    for (auto& it : items) {
        it.readable = false;
        it.writable = false;
        const bool askWritable = it.wantWritable && it.socket && it.socket->mayBeWritable();
        short events = short(POLLIN | (askWritable ? POLLOUT : 0));
        fds.push_back(pollfd{it.socket ? int(it.socket->nativeHandle()) : -1, events, 0});
    }
    bool useWaker = waker != nullptr && waker->isOpen();
    if (useWaker) fds.push_back(pollfd{int(waker->readHandle()), POLLIN, 0});
    int ms = timeout.count() < 0            ? -1
             : timeout.count() > 0x7fffffff ? 0x7fffffff
                                            : int(timeout.count());
    int n = ::poll(fds.data(), nfds_t(fds.size()), ms);
    if (n < 0) {
        if (errno == EINTR) return false;
        return sysError("poll");
    }
    for (size_t i = 0; i < items.size(); ++i) {
        items[i].readable = (fds[i].revents & (POLLIN | POLLERR)) != 0;
        items[i].writable =
            (fds[i].events & POLLOUT) != 0 && (fds[i].revents & (POLLOUT | POLLERR)) != 0;
    }
    bool woken = useWaker && (fds.back().revents & POLLIN) != 0;
    if (woken) waker->drain();
    return woken;
}

// ---------------------------------------------------------------------------------------

Result<std::vector<InterfaceRecord>> listInterfaces() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return sysError("getifaddrs");
    std::vector<InterfaceRecord> out;
    for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
        auto ip = fromSockaddrIp(p->ifa_addr);
        if (!ip) continue;
        InterfaceRecord r;
        r.name = p->ifa_name ? p->ifa_name : "";
        r.index = p->ifa_name ? if_nametoindex(p->ifa_name) : 0;
        r.up = (p->ifa_flags & IFF_UP) != 0;
        r.loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
        r.address = *ip;
        r.address.setScopeId(0);
        out.push_back(std::move(r));
    }
    freeifaddrs(list);
    return out;
}

Result<std::vector<IpAddress>> systemResolve(const std::string& host, Family f) {
    addrinfo hints{};
    hints.ai_family = f == Family::V4 ? AF_INET : AF_INET6;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) return Error{"resolve " + host + ": " + gai_strerror(rc)};
    std::vector<IpAddress> out;
    for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
        auto ip = fromSockaddrIp(p->ai_addr);
        if (ip && ip->family() == f) out.push_back(*ip);
    }
    freeaddrinfo(res);
    if (out.empty()) return Error{"resolve " + host + ": no address of that family"};
    return out;
}

bool errorWouldBlock(int e) {
    return e == EWOULDBLOCK || e == EAGAIN;
}
bool errorInProgress(int e) {
    return e == EINPROGRESS;
}
bool errorNoBuffers(int e) {
    return e == ENOBUFS;
}

}  // namespace rtc::net
