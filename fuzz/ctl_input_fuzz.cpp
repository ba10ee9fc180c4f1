// A phone's "ctl" message, as the relay turns it into an "input" event: it must be exactly
// one JSON value to pass, and what passes is written compacted and HTML-safe.
#include <string>
#include <vector>

#include "check.h"
#include "host_link.h"
#include "json_tokens.h"
#include "relays.h"

namespace {

std::vector<std::string> lines;

bool capture(std::string_view line) {
    lines.emplace_back(line);
    return true;
}

// The byte sequence starts at `i` of `s`.
bool at(std::string_view s, size_t i, std::string_view what) {
    return s.substr(i, what.size()) == what;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in = fuzz::text(data, size);
    const std::optional<std::string> compact = bridge::compactJson(in);

    if (compact) {
        const std::string& c = *compact;
        // Already compact and still one value: the event writer compacts the raw value
        // again, and a form it refused would lose the input without a word.
        FUZZ_CHECK(bridge::compactJson(c) == c);
        // Same value: white space and escapes aside, token for token.
        std::vector<fuzz::JsonToken> before, after;
        FUZZ_CHECK(fuzz::jsonTokens(in, before));
        FUZZ_CHECK(fuzz::jsonTokens(c, after));
        FUZZ_CHECK(before == after);
        // HTML-safe and one line: no raw "<", ">", "&", U+2028, U+2029, nor any byte below
        // 0x20 (outside strings that would be white space, inside them invalid JSON).
        for (size_t i = 0; i < c.size(); ++i) {
            const auto b = static_cast<unsigned char>(c[i]);
            FUZZ_CHECK(b >= 0x20 && b != '<' && b != '>' && b != '&');
            FUZZ_CHECK(!at(c, i, "\xE2\x80\xA8") && !at(c, i, "\xE2\x80\xA9"));
        }
    }

    // The relay itself: one event for a value, nothing for anything else.
    lines.clear();
    bridge::setOutputSink(capture);
    bridge::relayControlInput(in);
    bridge::setOutputSink(nullptr);
    if (!compact || in.empty()) {
        FUZZ_CHECK(lines.empty());
        return 0;
    }
    FUZZ_CHECK(lines.size() == 1);
    const std::string& line = lines.front();
    FUZZ_CHECK(!line.empty() && line.back() == '\n');
    FUZZ_CHECK(line.find('\n') == line.size() - 1);
    // The host reads the event as JSON: its "data" member is the compacted value.
    auto ev = bridge::decodeCmd(std::string_view(line).substr(0, line.size() - 1));
    FUZZ_CHECK(ev.has_value());
    FUZZ_CHECK(ev->data == compact);
    return 0;
}
