/*
 * Finds the addresses behind host names by multicast DNS: it builds and parses the packets, tracks
 * pending queries without touching a socket, and drives them from one thread per shared resolver.
 * A name enters through resolve(), lands in the query table and wakes the thread, which sends what
 * is due, waits for a packet or a deadline and hands results to callbacks. A query may yield
 * several addresses; a final empty result ends it. Two locks split the state, the callback lock
 * taken before the table lock, so results are delivered with the table lock released.
 */
#include "rtc/mdns.h"

#include <algorithm>
#include <cstdio>

namespace rtc::mdns {
namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kClassIn = 1;
constexpr uint16_t kClassMask = 0x7fff;  // the top bit is cache-flush / unicast-response
// Also where the first question's name begins, the offset at which buildQuery() points its second
// question.
constexpr size_t kHeaderSize = 12;
// A legitimate name of at most 127 labels needs at most that many pointers; more means a
// crafted chain.
constexpr int kMaxPointerJumps = 128;

// Big-endian, without a bounds check: the caller has already made sure that both bytes lie inside
// the packet. Bytes 0x00 0x1c give 28.
uint16_t rd16(std::span<const uint8_t> p, size_t at) {
    return uint16_t(p[at] << 8 | p[at + 1]);
}
uint32_t rd32(std::span<const uint8_t> p, size_t at) {
    // Each byte is widened before the shift: a byte of 0x80 or more, promoted to int and shifted
    // by 24, would run into the sign bit.
    return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 |
           uint32_t(p[at + 3]);
}
void wr16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

// Reads the name at `pos`; on success `pos` is just past it in the packet (past the first
// pointer when compressed).
std::optional<std::string> readName(std::span<const uint8_t> p, size_t& pos) {
    std::string name;
    size_t cur = pos;
    // Counts the name as if written out uncompressed, one length byte per label plus the root:
    // "phone.local" is 1 + 6 + 6 = 13. Labels reached through pointers count too, so a small
    // packet cannot unfold into an overlong name.
    size_t wireLength = 1;  // the root label
    int jumps = 0;
    bool jumped = false;
    for (;;) {
        if (cur >= p.size()) return std::nullopt;
        uint8_t len = p[cur];
        if ((len & 0xc0) == 0xc0) {
            if (cur + 1 >= p.size()) return std::nullopt;
            // The low 14 bits are an offset from the packet's start: 0xc0 0x0c gives 12, the first
            // byte after the header. A backward target alone does not rule out a loop, because
            // labels read forward from it can lead to the same pointer again; the jump count and
            // the length limit end that.
            size_t target = size_t(len & 0x3f) << 8 | p[cur + 1];
            // Only backwards, and only so often: no loop, no endless chain.
            if (target >= cur || ++jumps > kMaxPointerJumps) return std::nullopt;
            // Only the first pointer marks the name's end in the packet. If reading fails after
            // it, `pos` has already moved, so a caller must give up on the packet, as
            // parseResponse() does.
            if (!jumped) pos = cur + 2;
            jumped = true;
            cur = target;
            continue;
        }
        if ((len & 0xc0) != 0) return std::nullopt;  // 0x40, 0x80: no such label types
        if (len == 0) {
            if (!jumped) pos = cur + 1;
            return name;
        }
        if (cur + 1 + len > p.size()) return std::nullopt;
        wireLength += size_t(len) + 1;
        if (wireLength > kMaxNameLength) return std::nullopt;
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(p.data() + cur + 1), len);
        cur += 1 + size_t(len);
    }
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

}  // namespace

// Ignores case for ASCII letters only, and one trailing dot on either side: "Phone.local." equals
// "phone.LOCAL".
bool sameName(std::string_view a, std::string_view b) {
    if (!a.empty() && a.back() == '.') a.remove_suffix(1);
    if (!b.empty() && b.back() == '.') b.remove_suffix(1);
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// One packet asks for both A and AAAA. For "phone.local" that is 12 header bytes, 13 for the name,
// 4 for type and class, then 2 + 4 for the second question: 35. A name that cannot be encoded
// gives std::nullopt, which handleTimeout() uses as its validity test.
std::optional<std::vector<uint8_t>> buildQuery(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty()) return std::nullopt;
    std::vector<uint8_t> out(kHeaderSize, 0);  // ID 0, flags 0 (RFC 6762 18.1-18.3)
    out[5] = 2;                                // QDCOUNT
    size_t wire = 1;
    size_t start = 0;
    // With `<=` an empty last label is still reached: "a.." is stripped to "a.", and the turn at
    // start 2 finds length 0 and refuses it.
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == name.npos) dot = name.size();
        size_t len = dot - start;
        if (len == 0 || len > kMaxLabelLength) return std::nullopt;
        wire += len + 1;
        if (wire > kMaxNameLength) return std::nullopt;
        out.push_back(uint8_t(len));
        out.insert(out.end(), name.begin() + long(start), name.begin() + long(dot));
        start = dot + 1;
    }
    out.push_back(0);
    wr16(out, kTypeA);
    wr16(out, kClassIn);  // QM: unicast-response bit clear
    // The second question names the first by pointer (RFC 1035 4.1.4).
    wr16(out, 0xc000 | kHeaderSize);
    wr16(out, kTypeAaaa);
    wr16(out, kClassIn);
    return out;
}

// All or nothing: one malformed question or record discards the packet, with the addresses already
// collected. Records of other types or classes are stepped over by their length.
Result<std::vector<AddressRecord>> parseResponse(std::span<const uint8_t> p) {
    if (p.size() < kHeaderSize) return Error{"mdns: short packet"};
    uint16_t flags = rd16(p, 2);
    if ((flags & 0x8000) == 0) return Error{"mdns: not a response"};
    if ((flags >> 11 & 0xf) != 0) return Error{"mdns: unknown opcode"};
    uint16_t qd = rd16(p, 4);
    // All three record sections are read alike, so an address sent along as an additional record
    // counts too. Three 16-bit counts can add up to more than 65535, hence the wider sum.
    uint32_t records = uint32_t(rd16(p, 6)) + rd16(p, 8) + rd16(p, 10);
    size_t pos = kHeaderSize;
    for (uint16_t i = 0; i < qd; ++i) {
        if (!readName(p, pos)) return Error{"mdns: bad question name"};
        if (pos + 4 > p.size()) return Error{"mdns: truncated question"};
        pos += 4;
    }
    std::vector<AddressRecord> out;
    for (uint32_t i = 0; i < records; ++i) {
        auto name = readName(p, pos);
        if (!name) return Error{"mdns: bad record name"};
        if (pos + 10 > p.size()) return Error{"mdns: truncated record"};
        uint16_t type = rd16(p, pos);
        uint16_t cls = rd16(p, pos + 2) & kClassMask;
        uint32_t ttl = rd32(p, pos + 4);
        uint16_t rdlen = rd16(p, pos + 8);
        pos += 10;
        if (pos + rdlen > p.size()) return Error{"mdns: record data past the end"};
        std::span<const uint8_t> rdata = p.subspan(pos, rdlen);
        pos += rdlen;
        if (cls != kClassIn) continue;
        if (type == kTypeA) {
            if (rdlen != 4) return Error{"mdns: bad A record"};
            out.push_back({*name, net::IpAddress::fromBytes(rdata), ttl});
        } else if (type == kTypeAaaa) {
            if (rdlen != 16) return Error{"mdns: bad AAAA record"};
            out.push_back({*name, net::IpAddress::fromBytes(rdata), ttl});
        }
    }
    return out;
}

// ----------------------------------------------------------------------- query table

uint64_t QueryTable::add(Time now, std::string name) {
    // Ids are not reused, so a late cancel() cannot hit a newer query. The name is not checked
    // here; the next handleTimeout() does that.
    uint64_t id = nextId_++;
    queries_[id] = Query{std::move(name), now, 0, {}};
    return id;
}

void QueryTable::cancel(uint64_t id) {
    queries_.erase(id);
}

// Each record is matched against each pending query, so two queries for one name both get the
// address. An answered query stays in the table to collect further addresses until its timeout,
// which is why these results are not marked last.
std::vector<Resolution> QueryTable::handleResponse(std::span<const uint8_t> packet) {
    std::vector<Resolution> done;
    auto records = parseResponse(packet);
    if (!records) return done;
    // An IPv6 link-local answer carries no interface, so the name's other addresses go
    // first: they are the better ones to check.
    std::stable_partition(records->begin(), records->end(), [](const AddressRecord& r) {
        return !(r.address.isV6() && r.address.isLinkLocal());
    });
    for (auto& [id, q] : queries_) {
        bool answered = false;
        for (const auto& r : *records) {
            // A TTL of zero is a goodbye (RFC 6762 10.1): the address is going away.
            if (r.ttl == 0 || !sameName(r.name, q.name)) continue;
            if (std::find(q.answered.begin(), q.answered.end(), r.address) != q.answered.end())
                continue;
            q.answered.push_back(r.address);
            done.push_back(Resolution{id, r.address, false});
            answered = true;
        }
        // Every responder answers the first query; repeats would only ask them again.
        if (answered) q.sent = std::size(kQueryOffsets);
    }
    return done;
}

// Ends queries that have expired or cannot be encoded, and queues the names now due. The end is
// reported even if addresses were found before, so the receiver knows that no more follow. The
// caller must then drain pollQuery(), because pollTimeout() does not count queued names.
std::vector<Resolution> QueryTable::handleTimeout(Time now) {
    std::vector<Resolution> done;
    for (auto it = queries_.begin(); it != queries_.end();) {
        Query& q = it->second;
        if (!buildQuery(q.name) || now >= q.added + kQueryTimeout) {
            done.push_back(Resolution{it->first, std::nullopt, true});
            it = queries_.erase(it);
            continue;
        }
        if (q.sent < std::size(kQueryOffsets) && now >= q.added + kQueryOffsets[q.sent]) {
            due_.push_back(q.name);
            // A late call sends one packet, not a burst: if two offsets have passed, `sent` moves
            // beyond both.
            while (q.sent < std::size(kQueryOffsets) && now >= q.added + kQueryOffsets[q.sent])
                ++q.sent;
        }
        ++it;
    }
    return done;
}

std::optional<std::string> QueryTable::pollQuery() {
    if (due_.empty()) return std::nullopt;
    std::string n = std::move(due_.front());
    due_.erase(due_.begin());
    return n;
}

// The earliest next send or expiry; a query that was answered has only its expiry left. Empty when
// no query is pending, which run() turns into a wait without a deadline.
std::optional<Time> QueryTable::pollTimeout() const {
    std::optional<Time> next;
    for (const auto& [id, q] : queries_) {
        Time t = q.added + kQueryTimeout;
        if (q.sent < std::size(kQueryOffsets)) t = std::min(t, q.added + kQueryOffsets[q.sent]);
        if (!next || t < *next) next = t;
    }
    return next;
}

// -------------------------------------------------------------------------- resolver

namespace {
std::mutex gResolverMu;
// Weak, so that only its users keep the resolver alive; once the last lets go, the next acquire()
// opens a new one.
std::weak_ptr<Resolver> gResolver;
}  // namespace

// The lock is held through open(), so two first callers cannot both create a resolver. On failure
// nothing is stored, and a later call tries again.
std::shared_ptr<Resolver> Resolver::acquire() {
    std::lock_guard lock(gResolverMu);
    if (auto r = gResolver.lock()) return r;
    std::shared_ptr<Resolver> r(new Resolver());
    if (!r->open()) return nullptr;
    // Started only after open(), which sets up the sockets without a lock. The thread gets a raw
    // pointer, as a shared one would keep the resolver alive through its own thread.
    r->thread_ = std::jthread([raw = r.get()](std::stop_token st) { raw->run(st); });
    gResolver = r;
    return r;
}

bool Resolver::open() {
    if (!waker_.isOpen()) return false;
    followInterfaces();
    if (!v4_.isOpen() && !v6_.isOpen()) {
        std::fprintf(stderr, "rtc: mdns: no socket on port 5353; .local candidates are off\n");
        return false;
    }
    return true;
}

// Interfaces are told apart by index: two IPv4 addresses on index 7 make one membership. A failed
// bind or join is not recorded, so the call before the next query tries it again.
void Resolver::openFamily(net::Family f, const std::vector<net::LocalAddress>& addrs) {
    net::UdpSocket& sock = f == net::Family::V4 ? v4_ : v6_;
    std::vector<net::LocalAddress>& ifaces = f == net::Family::V4 ? v4Ifaces_ : v6Ifaces_;
    std::vector<net::LocalAddress> fresh;
    for (const auto& a : addrs) {
        if (a.address.family() != f) continue;
        bool seen = false;  // one membership per interface
        for (const auto& c : ifaces) seen |= c.interfaceIndex == a.interfaceIndex;
        for (const auto& c : fresh) seen |= c.interfaceIndex == a.interfaceIndex;
        if (!seen) fresh.push_back(a);
    }
    if (fresh.empty()) return;
    if (!sock.isOpen()) {
        net::SocketOptions reuse;
        reuse.reuseAddress = true;  // the system's own responder may hold 5353
        auto s = net::UdpSocket::bind(net::SocketAddress(net::IpAddress::any(f), kPort), reuse);
        if (!s) {
            std::fprintf(stderr, "rtc: mdns: %s\n", s.message().c_str());
            return;
        }
        // RFC 6762 11: sent with TTL / hop limit 255.
        (void)s->setMulticastHops(255);
        (void)s->setMulticastLoop(true);
        sock = std::move(*s);
    }
    net::IpAddress group = f == net::Family::V4 ? groupV4() : groupV6();
    for (const auto& c : fresh)
        if (auto st = sock.joinMulticast(group, c); st) ifaces.push_back(c);
    if (ifaces.empty()) sock.close();  // joined nowhere: the port is not held for nothing
}

void Resolver::followInterfaces() {
    auto addrs = net::localAddresses();
    if (!addrs) {
        std::fprintf(stderr, "rtc: mdns: %s\n", addrs.message().c_str());
        return;
    }
    // An interface gone keeps its entry: sending there just fails, and its index may
    // come back with it. After open() this runs only on the resolver's own thread (sending
    // a query), which waits on the sockets next: one opened here is among them at once.
    openFamily(net::Family::V4, *addrs);
    openFamily(net::Family::V6, *addrs);
}

Resolver::~Resolver() {
    // The thread looks at the stop request only between waits, and a wait with no query pending
    // has no deadline, so the wake is needed to end it.
    thread_.request_stop();
    waker_.wake();
    // The last reference may in principle be dropped by a callback on our own thread.
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) thread_.detach();
}

// The callback lock spans both steps: the thread may get an answer as soon as the query is in the
// table, and deliver() must then wait until the callback is stored. Otherwise it would drop the
// address, which the table would not report again.
uint64_t Resolver::resolve(std::string name, Callback cb) {
    std::lock_guard cbLock(callbackMu_);
    uint64_t id;
    {
        std::lock_guard lock(mu_);
        id = table_.add(Clock::now(), std::move(name));
    }
    callbacks_[id] = std::move(cb);
    waker_.wake();  // the thread sends the query and arms the timer
    return id;
}

// Callbacks run under the same lock, so a call from another thread waits for one in progress, and
// none starts for this id afterwards.
void Resolver::cancel(uint64_t id) {
    std::lock_guard cbLock(callbackMu_);
    callbacks_.erase(id);
    std::lock_guard lock(mu_);
    table_.cancel(id);
}

// Runs with mu_ held by run(). Interfaces are looked up anew first, so one that came up since the
// last query is asked too.
void Resolver::sendQuery(const std::string& name) {
    auto q = buildQuery(name);
    if (!q) return;
    followInterfaces();
    if (v4_.isOpen()) {
        // One socket serves all interfaces of its family, so the outgoing one is set before each
        // send. An interface that fails is passed over and the rest are still asked.
        for (const auto& iface : v4Ifaces_) {
            if (v4_.setMulticastInterface(iface))
                (void)v4_.sendTo(*q, net::SocketAddress(groupV4(), kPort));
        }
    }
    if (v6_.isOpen()) {
        for (const auto& iface : v6Ifaces_) {
            if (v6_.setMulticastInterface(iface))
                (void)v6_.sendTo(*q, net::SocketAddress(groupV6(), kPort));
        }
    }
}

// Must be called without mu_: resolve() and cancel() take callbackMu_ first and mu_ second, and
// the reverse order here could deadlock with them.
void Resolver::deliver(const std::vector<Resolution>& done) {
    for (const auto& r : done) {
        std::lock_guard cbLock(callbackMu_);
        auto it = callbacks_.find(r.id);
        if (it == callbacks_.end()) continue;  // cancelled meanwhile
        if (!r.last) {
            it->second(r.address);
            continue;
        }
        // Moved out before the entry is erased, so the function object outlives its own call.
        Callback cb = std::move(it->second);
        callbacks_.erase(it);
        cb(std::nullopt);
    }
}

void Resolver::run(std::stop_token st) {
    std::vector<uint8_t> buf(9000);
    while (!st.stop_requested()) {
        std::vector<Resolution> done;
        std::optional<Time> next;
        {
            // Timeouts, sends and the next deadline are worked out under one lock. A resolve()
            // that comes after it wakes the wait below, so its query does not sit behind an
            // outdated deadline.
            std::lock_guard lock(mu_);
            done = table_.handleTimeout(Clock::now());
            while (auto name = table_.pollQuery()) sendQuery(*name);
            next = table_.pollTimeout();
        }
        deliver(done);
        std::chrono::milliseconds wait(-1);
        if (next) {
            // Rounded up, since 0.4 ms cut to 0 would spin until the deadline. The floor of 0
            // matters too: a deadline missed by 1 ms would otherwise give -1, the value used here
            // for no deadline.
            auto d = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
            wait = std::max(d, std::chrono::milliseconds(0));
        }
        net::PollItem items[2] = {{&v4_, false}, {&v6_, false}};
        auto w = net::waitReadable(items, &waker_, wait);
        if (!w) {
            std::fprintf(stderr, "rtc: mdns: %s\n", w.message().c_str());
            return;
        }
        for (int s = 0; s < 2; ++s) {
            net::UdpSocket& sock = s == 0 ? v4_ : v6_;
            if (!items[s].readable || !sock.isOpen()) continue;
            // Bounded: a flood cannot keep the thread from its timers for long.
            for (int i = 0; i < 64; ++i) {
                auto r = sock.recvFrom(buf);
                if (!r || !r->has_value()) break;
                std::span<const uint8_t> pkt(buf.data(), (*r)->size);
                std::vector<Resolution> answered;
                {
                    std::lock_guard lock(mu_);
                    answered = table_.handleResponse(pkt);
                }
                deliver(answered);
            }
        }
    }
}

}  // namespace rtc::mdns
