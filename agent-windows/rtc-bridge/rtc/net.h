// Networking for the stack: addresses, UDP sockets, waiting on sockets, interface
// enumeration and name resolution. One header for every platform; net_posix.cpp and
// net_win32.cpp implement it. No platform type appears here: socket handles are kept as
// an opaque integer inside RAII classes.
//
// Every call reports failure as a value; none throws. Sockets are non-blocking.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/result.h"

namespace rtc::net {

enum class Family : uint8_t { V4, V6 };

// "udp4" / "udp6": the network name used in candidate foundations and logs.
const char* networkName(Family f);

// An IPv4 or IPv6 address. For IPv6 a scope (interface index) is kept so that link-local
// addresses can be bound and reached; it never appears in text, but addresses that
// differ only in scope compare unequal.
class IpAddress {
  public:
    IpAddress() = default;  // 0.0.0.0
    static IpAddress v4(std::array<uint8_t, 4> bytes) {
        IpAddress a;
        for (size_t i = 0; i < 4; ++i) a.raw_[i] = bytes[i];
        return a;
    }
    static IpAddress v6(std::array<uint8_t, 16> bytes, uint32_t scopeId = 0) {
        IpAddress a;
        a.family_ = Family::V6;
        a.raw_ = bytes;
        a.scope_ = scopeId;
        return a;
    }
    // 4 or 16 bytes; anything else gives 0.0.0.0.
    static IpAddress fromBytes(std::span<const uint8_t> bytes) {
        IpAddress a;
        if (bytes.size() == 16) a.family_ = Family::V6;
        if (bytes.size() == 4 || bytes.size() == 16)
            for (size_t i = 0; i < bytes.size(); ++i) a.raw_[i] = bytes[i];
        return a;
    }
    static IpAddress any(Family f) { return f == Family::V4 ? IpAddress() : v6({}); }
    static IpAddress loopback(Family f) {
        if (f == Family::V4) return v4({127, 0, 0, 1});
        std::array<uint8_t, 16> b{};
        b[15] = 1;
        return v6(b);
    }

    // Dotted IPv4 ("192.0.2.1") or IPv6 text ("fd00::2", "::ffff:1.2.3.4"). A zone
    // ("fe80::1%eth0") is refused: candidate addresses never carry one.
    static std::optional<IpAddress> parse(std::string_view text);

    Family family() const { return family_; }
    bool isV4() const { return family_ == Family::V4; }
    bool isV6() const { return family_ == Family::V6; }
    // The address bytes in network order: 4 for IPv4, 16 for IPv6.
    std::span<const uint8_t> bytes() const {
        return {raw_.data(), family_ == Family::V4 ? size_t{4} : size_t{16}};
    }
    uint32_t scopeId() const { return scope_; }
    void setScopeId(uint32_t scope) { scope_ = scope; }

    bool isUnspecified() const;    // 0.0.0.0, ::
    bool isLoopback() const;       // 127/8, ::1
    bool isLinkLocal() const;      // 169.254/16, fe80::/10
    bool isMulticast() const;      // 224/4, ff00::/8
    bool isSiteLocalV6() const;    // fec0::/10 (deprecated, RFC 3879)
    bool hasZeroPrefix96() const;  // IPv6 whose first 96 bits are zero (::, ::1, ::a.b.c.d)

    // Canonical text (RFC 5952 for IPv6), without a zone.
    std::string toString() const;

    bool operator==(const IpAddress& o) const = default;
    auto operator<=>(const IpAddress& o) const = default;

  private:
    Family family_ = Family::V4;
    std::array<uint8_t, 16> raw_{};  // IPv4 uses the first 4
    uint32_t scope_ = 0;
};

class SocketAddress {
  public:
    SocketAddress() = default;
    SocketAddress(IpAddress ip, uint16_t port) : ip_(ip), port_(port) {}
    // "192.0.2.1:3478" or "[fd00::2]:3478".
    static std::optional<SocketAddress> parse(std::string_view text);

    const IpAddress& ip() const { return ip_; }
    uint16_t port() const { return port_; }
    Family family() const { return ip_.family(); }
    std::string toString() const;

    bool operator==(const SocketAddress& o) const = default;
    auto operator<=>(const SocketAddress& o) const = default;

  private:
    IpAddress ip_;
    uint16_t port_ = 0;
};

// ---------------------------------------------------------------------------------------
// Interfaces

// One address of one interface, as the operating system lists it.
struct InterfaceRecord {
    std::string name;
    uint32_t index = 0;
    bool up = false;
    bool loopback = false;
    IpAddress address;
};

// An address that host candidates are gathered on.
struct LocalAddress {
    std::string interfaceName;
    uint32_t interfaceIndex = 0;
    IpAddress address;  // link-local IPv6 carries the interface index as its scope
    bool linkLocal = false;
};

// Every address of every interface (no filtering).
Result<std::vector<InterfaceRecord>> listInterfaces();

// The gathering rule: interfaces that are up and not loopback; all their IPv4 addresses;
// IPv6 addresses except those whose first 96 bits are zero and the site-local fec0::/10.
// IPv6 link-local addresses are kept and flagged. Pure, for tests.
std::vector<LocalAddress> usableAddresses(const std::vector<InterfaceRecord>& records);

// listInterfaces() filtered by usableAddresses().
Result<std::vector<LocalAddress>> localAddresses();

// ---------------------------------------------------------------------------------------
// Name resolution

// Addresses of `host` for one family, in the resolver's order; never empty on success.
// IP literals are taken as they are; "localhost" and names under it answer the loopback
// address and names under ".invalid" fail, both without asking the resolver (RFC 6761
// 6.3, 6.4), so that a build for this machine never sends a DNS query. Anything else goes
// to systemResolve(). Blocking, possibly for seconds: run it on a helper thread.
Result<std::vector<IpAddress>> resolveHost(const std::string& host, Family f);

// The operating system's resolver alone (getaddrinfo, UDP); for resolveHost().
Result<std::vector<IpAddress>> systemResolve(const std::string& host, Family f);

// ---------------------------------------------------------------------------------------
// Error values

// Whether a socket error value (errno, or what a library on top of Winsock reports)
// means "try again later" or "still in progress" rather than a failure.
bool errorWouldBlock(int e);
bool errorInProgress(int e);
// Whether a send failed only because the system is short of buffer memory for now
// (ENOBUFS): the datagram may go a little later.
bool errorNoBuffers(int e);

// ---------------------------------------------------------------------------------------
// UDP sockets

class SendGate;  // below

struct SocketOptions {
    // SO_REUSEADDR (and SO_REUSEPORT where it exists): for sharing port 5353.
    bool reuseAddress = false;
    // An IPv6 socket takes IPv6 only (no IPv4-mapped traffic); the default.
    bool v6Only = true;
    // SO_RCVBUF / SO_SNDBUF to ask for, in bytes; 0 keeps the system's default. The
    // system may grant another size (Linux doubles the request and caps it at
    // net.core.rmem_max / wmem_max): bufferSizes() tells what it granted. A request the
    // system refuses outright fails bind().
    int receiveBuffer = 0;
    int sendBuffer = 0;
    // Tests only: sends pass through this stand-in for the send buffer (SendGate).
    std::shared_ptr<SendGate> sendGate;
};

// Kernel buffer sizes of a socket as the system reports them.
struct BufferSizes {
    int receive = 0;
    int send = 0;
};

struct ReceivedDatagram {
    size_t size = 0;  // bytes written into the caller's buffer (truncated to it)
    SocketAddress from;
    bool truncated = false;  // the datagram was larger than the buffer; the rest is lost
};

// One datagram of a batch to send.
struct OutgoingDatagram {
    std::span<const uint8_t> bytes;
    SocketAddress to;
};

// A stand-in for a socket's send buffer, for tests: it makes a socket refuse sends as a
// full buffer does (EAGAIN, WSAEWOULDBLOCK), which neither system does on demand (under
// wine 20,000 back-to-back sends to a socket nobody read were all taken). Set through
// SocketOptions::sendGate. Every batch send of the socket (sendBatch(), the ICE
// transport's only way out) passes through it, and waitReadable() reports the socket
// writable only while it has room, so a sender that waits for room is driven as a full
// buffer would drive it.
class SendGate {
  public:
    virtual ~SendGate() = default;
    // How many datagrams from the front of `batch` the socket takes now; the system is
    // then asked to send those. 0 refuses the batch as a full send buffer does.
    virtual size_t admit(std::span<const OutgoingDatagram> batch) = 0;
    // Asked by waitReadable(), before it waits, for a socket whose writability is waited
    // for. While there is no room the system is not asked for writability at all, so the
    // real socket's room goes unnoticed; room given during a wait is seen at the next one
    // (whoever gives it wakes the waiting loop, as the system would).
    virtual bool hasRoom() = 0;
};

// How a batch send ended. The datagrams are handled front to back, in order; the first
// `done` of them are finished with (taken by the system, or refused for good and counted
// in `failed`: no route, too large), the rest are still the caller's to send later.
struct BatchSendResult {
    enum class Stop : uint8_t {
        None,        // all done
        WouldBlock,  // the send buffer is full: send the rest once the socket is writable
        NoBuffers,   // the system is short of memory for now: try again a little later
    };
    size_t done = 0;
    size_t failed = 0;
    Stop stop = Stop::None;
};

// The most datagrams one batch system call takes; longer batches take several calls.
// (With segmentation, the most messages: each may carry a run of datagrams.)
inline constexpr size_t kMaxBatchDatagrams = 64;

// What one segmented message (Linux UDP GSO: one buffer the kernel cuts into datagrams of
// the first one's size) may carry.
struct SegmentLimits {
    // Datagrams per message: the kernel's UDP_MAX_SEGMENTS (64 since UDP GSO exists;
    // some newer kernels take more, 64 holds everywhere).
    size_t maxSegments = 64;
    // Payload bytes per message: one IPv4 UDP datagram's most (65,535 - 20 - 8); IPv6
    // would take 65,527, the smaller is used for both.
    size_t maxBytes = 65507;
    // Largest datagram that is segmented: the kernel refuses (EINVAL) a segment that does
    // not fit the route's MTU, so only those that fit the smallest IPv6 MTU (1,280 - 40 -
    // 8) are, and a larger one goes alone; our DTLS datagrams are at most 1,200 bytes.
    size_t maxSegmentSize = 1232;
};

namespace detail {
// What one platform call did with the front of a batch: how many datagrams it sent, or,
// when it sent none, the error value (errno / WSAGetLastError()) of the first.
struct SendSomeOutcome {
    size_t sent = 0;
    int error = 0;
};
using SendSomeFn = std::function<SendSomeOutcome(std::span<const OutgoingDatagram>)>;
// `send` behind a socket's SendGate (`send` itself when there is none): the gate admits
// part of each call's datagrams, and a call it admits none of fails with `refusal`, the
// platform's "would block".
SendSomeFn throughGate(SendGate* gate, int refusal, SendSomeFn send);
// The batching rules over any platform call: partial sends go on from where the call
// stopped, a full buffer or a shortage of buffers stops the batch with the rest kept, any
// other error refuses only the datagram it names. Every call either sends or refuses at
// least one datagram or stops, so this never spins. Unit-tested with a scripted call.
BatchSendResult sendInBatches(std::span<const OutgoingDatagram> batch, const SendSomeFn& sendSome);

// How many datagrams from the front of `batch` one segmented message carries: a run to one
// destination (never a multicast group) whose datagrams all have the first one's size,
// except that the last may be shorter, which ends the run; a larger datagram, an empty
// one or another destination ends it before. At most `limits` segments and bytes, and a
// first datagram larger than limits.maxSegmentSize (or empty) goes alone. 0 only for an
// empty batch; a run of 1 goes as a plain datagram.
size_t segmentRun(std::span<const OutgoingDatagram> batch, const SegmentLimits& limits = {});
}  // namespace detail

// A non-blocking UDP socket. Move-only; closed on destruction.
//
// Windows note for the Win32 side: a UDP socket there reports an ICMP port-unreachable as
// an error of a later recvfrom (WSAECONNRESET); the implementation turns that off
// (SIO_UDP_CONNRESET) so that one unreachable peer never stalls a socket.
class UdpSocket {
  public:
    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(UdpSocket&& o) noexcept;
    UdpSocket& operator=(UdpSocket&& o) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // A socket bound to `local` (port 0: the OS picks one). A link-local IPv6 address
    // binds with its scope id.
    static Result<UdpSocket> bind(const SocketAddress& local, const SocketOptions& opts = {});

    bool isOpen() const;
    void close();

    // The bound address and port (the port the OS chose).
    Result<SocketAddress> localAddress() const;
    // SO_RCVBUF and SO_SNDBUF as read back from the system.
    Result<BufferSizes> bufferSizes() const;

    // Sends one datagram. A full send buffer is an error value, never a wait.
    Status sendTo(std::span<const uint8_t> bytes, const SocketAddress& to);
    // One datagram if one is waiting, std::nullopt if none; an error otherwise.
    Result<std::optional<ReceivedDatagram>> recvFrom(std::span<uint8_t> buffer);

    // Sends `batch` in order with as few system calls as the platform allows (Linux:
    // sendmmsg, up to kMaxBatchDatagrams messages per call, each run of equal-sized
    // datagrams to one destination (detail::segmentRun) one segmented message; Windows:
    // one sendto each, Winsock has no batch send for datagrams to addresses). Never waits;
    // see BatchSendResult. Every datagram arrives as its own datagram either way.
    BatchSendResult sendBatch(std::span<const OutgoingDatagram> batch);
    // Whether sendBatch() still segments runs (Linux, with a kernel that has UDP GSO). A
    // socket whose route refuses segmentation (no checksum offload, IPsec, ...) turns it
    // off for good on the first refusal and sends those datagrams one by one.
    bool segmentsSends() const { return segmentSends_; }
    // Takes up to out.size() waiting datagrams, in arrival order: datagram i goes into
    // buffer[i * slotSize, (i + 1) * slotSize) and is described by out[i] (a larger one
    // is truncated to the slot and marked so). Answers how many were taken, 0 when none
    // waits (Linux: one recvmmsg; Windows: recvfrom until the socket is empty or `out`
    // is full). buffer.size() must be at least out.size() * slotSize.
    Result<size_t> recvBatch(std::span<uint8_t> buffer, size_t slotSize,
                             std::span<ReceivedDatagram> out);

    // Multicast (mDNS). IPv4 uses the interface's address, IPv6 its index.
    Status joinMulticast(const IpAddress& group, const LocalAddress& iface);
    Status leaveMulticast(const IpAddress& group, const LocalAddress& iface);
    // Outgoing interface for multicast sends.
    Status setMulticastInterface(const LocalAddress& iface);
    Status setMulticastLoop(bool on);
    Status setMulticastHops(int hops);

    // For the platform implementation only.
    intptr_t nativeHandle() const { return handle_; }
    // Whether waitReadable() asks the system for writability (SendGate::hasRoom()).
    bool mayBeWritable() const { return !sendGate_ || sendGate_->hasRoom(); }

  private:
    explicit UdpSocket(intptr_t h) : handle_(h) {}
    // recvBatch() by one recvFrom() per datagram, for platforms without a batch receive.
    Result<size_t> recvEach(std::span<uint8_t> buffer, size_t slotSize,
                            std::span<ReceivedDatagram> out);
    intptr_t handle_ = -1;
    bool segmentSends_ = false;
    std::shared_ptr<SendGate> sendGate_;
};

// Lets another thread wake a loop that waits in waitReadable(). Wakes are sticky until
// the owner calls drain() (waitReadable() drains when it reports a wake).
class Waker {
  public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    bool isOpen() const;
    // Safe from any thread, never blocks; several wakes before a wait count as one.
    void wake();
    void drain();

    // For the platform implementation only.
    intptr_t readHandle() const { return read_; }
    intptr_t writeHandle() const { return write_; }

  private:
    intptr_t read_ = -1;
    intptr_t write_ = -1;
};

struct PollItem {
    const UdpSocket* socket = nullptr;
    bool readable = false;      // out: a datagram (or an error) is waiting
    bool wantWritable = false;  // in: also wait for room in the send buffer
    bool writable = false;      // out: (with wantWritable) a send would not block now
};

// Waits until one of `items` is readable (or writable, where asked), `waker` (may be null) is
// woken, or `timeout` passes (negative: no limit). Sets each item's `readable`; answers whether the
// waker fired (and drains it). EINTR counts as a timeout.
Result<bool> waitReadable(std::span<PollItem> items, Waker* waker,
                          std::chrono::milliseconds timeout);

}  // namespace rtc::net
