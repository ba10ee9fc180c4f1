// Multicast DNS (RFC 6762) resolution of the phone's ".local" host candidates.
//
// Three layers: the wire format (buildQuery/parseResponse), a sans-IO table of pending
// queries with their schedule (QueryTable, fake-clock testable), and the process-wide
// Resolver that owns the two sockets on port 5353 and one thread reading them. Every
// connection that needs mDNS holds a reference to the one Resolver; the sockets close
// when the last connection lets go.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rtc/net.h"
#include "rtc/result.h"

namespace rtc::mdns {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

constexpr uint16_t kPort = 5353;
inline net::IpAddress groupV4() {
    return net::IpAddress::v4({224, 0, 0, 251});
}
inline net::IpAddress groupV6() {
    return net::IpAddress::v6({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb});
}

// How long a ".local" candidate waits for its answer before it is given up.
constexpr std::chrono::milliseconds kQueryTimeout{5000};
// The query goes out at these offsets: once at once, repeated twice with the doubling
// interval of RFC 6762 5.2 so that one lost multicast packet does not lose the candidate.
constexpr std::chrono::milliseconds kQueryOffsets[] = {
    std::chrono::milliseconds(0), std::chrono::milliseconds(1000), std::chrono::milliseconds(3000)};
// RFC 1035 limits.
constexpr size_t kMaxNameLength = 255;
constexpr size_t kMaxLabelLength = 63;

// ----------------------------------------------------------------------------- wire

// A one-shot multicast query (RFC 6762 5.1, "QM": the unicast-response bit clear, so the
// answer is multicast and reaches every socket sharing port 5353) with two questions,
// A and AAAA of `name`, class IN, ID 0. std::nullopt for a name that is not a valid DNS
// name (empty label, label over 63 bytes, name over 255).
std::optional<std::vector<uint8_t>> buildQuery(std::string_view name);

struct AddressRecord {
    std::string name;  // as written, without the final dot
    net::IpAddress address;
    uint32_t ttl = 0;
};

// The A and AAAA records (answer, authority and additional sections, class IN with the
// cache-flush bit ignored) of an mDNS response. Queries (QR clear) and any malformed
// packet are errors. Bounds-checked throughout; compression pointers must point backwards
// and are followed at most a fixed number of times, so no packet loops the parser.
Result<std::vector<AddressRecord>> parseResponse(std::span<const uint8_t> packet);

// DNS names compare without regard to ASCII case (RFC 4343) or a final dot.
bool sameName(std::string_view a, std::string_view b);

// ----------------------------------------------------------------------- query table

struct Resolution {
    uint64_t id = 0;
    std::optional<net::IpAddress> address;  // std::nullopt: the window has closed
    bool last = false;                      // the query is over (always without address)
};

// Pending queries, sans-IO: the owner sends every name pollQuery() hands out to both
// groups, feeds responses in, and calls handleTimeout() at pollTimeout().
class QueryTable {
  public:
    uint64_t add(Time now, std::string name);
    void cancel(uint64_t id);
    // Every address the response gives for a pending query's name that the query has not
    // had yet. Anyone on the LAN may answer, and the first answer is not always the
    // phone's: every address answered within the window is handed on (the connectivity
    // checks then tell which is the phone), addresses usable without a scope first.
    std::vector<Resolution> handleResponse(std::span<const uint8_t> packet);
    // Schedules repeats and ends queries kQueryTimeout after they were added (a last
    // Resolution without address, answered or not).
    std::vector<Resolution> handleTimeout(Time now);
    // A name whose query is due now (added or repeated).
    std::optional<std::string> pollQuery();
    std::optional<Time> pollTimeout() const;
    size_t pending() const { return queries_.size(); }

  private:
    struct Query {
        std::string name;
        Time added;
        size_t sent = 0;  // queries sent so far, an index into kQueryOffsets
        std::vector<net::IpAddress> answered;
    };
    std::map<uint64_t, Query> queries_;
    std::vector<std::string> due_;
    uint64_t nextId_ = 1;
};

// -------------------------------------------------------------------------- resolver

class Resolver {
  public:
    // Called with each address answered for the name within kQueryTimeout, each once, then
    // once with std::nullopt when that window closes. Runs on the resolver's thread while the
    // resolver's callback lock is held, so that cancel() can promise no later call: it must only
    // hand the result to its owner (queue and wake), must not call back into the resolver, and must
    // not wait for any lock its owner may hold while calling cancel().
    using Callback = std::function<void(std::optional<net::IpAddress>)>;

    // The process's resolver, opened on first use; std::nullptr when neither socket on
    // port 5353 can be opened and joined (then mDNS is off for the caller).
    static std::shared_ptr<Resolver> acquire();

    ~Resolver();
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // Starts resolving `name` (it must end in ".local"); the id identifies it to cancel().
    // An invalid name is answered with std::nullopt at once (on the resolver's thread).
    uint64_t resolve(std::string name, Callback cb);
    // After this returns the callback of `id` is not running and will never run.
    void cancel(uint64_t id);

    bool hasV4() const { return v4_.isOpen(); }
    bool hasV6() const { return v6_.isOpen(); }

  private:
    Resolver() = default;
    bool open();
    // Joins the group on every interface that has appeared since (a Wi-Fi network
    // changed, an adapter added, a resume elsewhere), opening a family's socket when its
    // first interface comes. From open(), then under mu_ on the resolver's thread.
    void followInterfaces();
    void openFamily(net::Family f, const std::vector<net::LocalAddress>& addrs);
    void run(std::stop_token st);
    void sendQuery(const std::string& name);  // under mu_
    void deliver(const std::vector<Resolution>& done);

    net::UdpSocket v4_, v6_;
    std::vector<net::LocalAddress> v4Ifaces_, v6Ifaces_;
    net::Waker waker_;
    std::mutex mu_;  // table_, sockets' multicast interface
    QueryTable table_;
    std::mutex callbackMu_;  // callbacks_; held while a callback runs
    std::map<uint64_t, Callback> callbacks_;
    std::jthread thread_;
};

}  // namespace rtc::mdns
