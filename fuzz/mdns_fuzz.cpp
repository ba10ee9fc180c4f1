// A packet on port 5353: read as an mDNS response, and handed to a table of pending
// queries as the resolver does. Also, the input as a name: our own query for it, turned
// into a response, must read as one.
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "check.h"
#include "rtc/mdns.h"

namespace mdns = rtc::mdns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> packet(data, size);
    auto parsed = mdns::parseResponse(packet);
    if (parsed) {
        const auto& records = parsed.value();
        std::vector<std::string> names;
        for (const mdns::AddressRecord& r : records) {
            // A name of at most 255 bytes on the wire is at most 253 as text.
            FUZZ_CHECK(r.name.size() <= 253);
            if (r.ttl != 0) names.push_back(r.name);
        }
        // Every name the response gives an address for (TTL not zero) resolves a query
        // pending for it, whichever letter case the query used; nothing else resolves.
        mdns::QueryTable table;
        const auto now = mdns::Clock::now();
        std::set<uint64_t> answered;
        for (const std::string& n : names) {
            std::string upper = n;
            for (char& c : upper)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            // A final dot changes nothing, where the name does not end in one already.
            if (upper.empty() || upper.back() != '.') upper += '.';
            answered.insert(table.add(now, upper));
        }
        const uint64_t unanswered = table.add(now, "no-such-name-in-any-packet.local");
        std::set<uint64_t> got;
        for (const mdns::Resolution& res : table.handleResponse(packet)) {
            FUZZ_CHECK(res.address.has_value() && !res.last);
            got.insert(res.id);
        }
        FUZZ_CHECK(got == answered || (got.size() == answered.size() + 1 && got.count(unanswered)));
        // Answered queries stay until their window closes; the same packet again tells
        // them nothing new.
        FUZZ_CHECK(table.pending() == answered.size() + 1);
        FUZZ_CHECK(table.handleResponse(packet).empty());
    }

    // The bytes as a name to look up, as a ".local" candidate gives it.
    if (size <= 300) {
        const std::string_view name = fuzz::text(data, size);
        if (auto query = mdns::buildQuery(name)) {
            // A query is not a response; the same packet with QR set is one, with no
            // records, and its questions (the second names the first by pointer) read.
            FUZZ_CHECK(!mdns::parseResponse(*query).isOk());
            (*query)[2] |= 0x80;
            auto asResponse = mdns::parseResponse(*query);
            FUZZ_CHECK(asResponse.isOk());
            FUZZ_CHECK(asResponse.value().empty());
        }
    }
    return 0;
}
