// The host link: the records of input and output lines, the JSON line rules, and the
// event writer through which every byte of standard output passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace bridge {

// One decoded input line. Absent keys leave fields empty.
struct Cmd {
    std::string cmd;
    std::string kind;
    std::string sdp;
    std::string candidate;
    std::string from;
    std::string phone;
    bool exhausted = false;
    std::optional<std::string> frame;  // raw JSON text, exactly as written
    std::optional<std::string> data;   // raw JSON text, exactly as written
};

// A raw JSON value forwarded unparsed; an absent one is written null.
struct RawJson {
    std::optional<std::string> text;
};

struct EvValue;
using EvMap = std::map<std::string, EvValue>;  // std::string orders by bytes
struct EvValue {
    std::variant<std::string, bool, std::int64_t, EvMap, RawJson> v;
    EvValue(std::string s) : v(std::move(s)) {}          // NOLINT
    EvValue(const char* s) : v(std::string(s)) {}        // NOLINT
    EvValue(bool b) : v(b) {}                            // NOLINT
    EvValue(std::int64_t i) : v(i) {}                    // NOLINT
    EvValue(int i) : v(static_cast<std::int64_t>(i)) {}  // NOLINT
    EvValue(EvMap m) : v(std::move(m)) {}                // NOLINT
    EvValue(RawJson r) : v(std::move(r)) {}              // NOLINT
};
// One output line; key "ev" names the event.
using Ev = EvMap;

// Decodes one trimmed line. std::nullopt when the line is invalid.
std::optional<Cmd> decodeCmd(std::string_view line);

// Checks that `text` is exactly one JSON value (white space around it allowed) and
// returns its compacted, HTML-safe form; std::nullopt when it is not.
std::optional<std::string> compactJson(std::string_view text);

// Encodes an event as one compact JSON object (no "\n"); std::nullopt when a raw value
// is empty or not valid JSON.
std::optional<std::string> encodeEv(const Ev& ev);

// Writes a JSON string literal with the output escaping rules.
void appendJsonString(std::string& out, std::string_view s);

// Trims the line's white space (the exact set the host protocol names).
std::string_view trimLine(std::string_view line);

// The longest line of the protocol, its "\n" included, in both directions: the command
// loop reads no longer line, and the host reads ours with a buffer of the same size.
inline constexpr std::size_t kMaxLineBytes = 1048576;

// The only writer of standard output: one whole line per event, under outMu. An event
// whose line would be longer than kMaxLineBytes is not written at all: the host could
// not read it, and would lose the lines after it too. Only a phone's input gets there.
void emit(const Ev& ev);

// Formats printf-style ("%s", "%d", "%v") and emits {"ev":"log","text":...}.
// Arguments are strings (also for %v) or integers.
class LogArg {
  public:
    LogArg(std::string_view s) : s_(s) {}                    // NOLINT
    LogArg(const std::string& s) : s_(s) {}                  // NOLINT
    LogArg(const char* s) : s_(s) {}                         // NOLINT
    LogArg(long long i) : s_(std::to_string(i)) {}           // NOLINT
    LogArg(long i) : s_(std::to_string(i)) {}                // NOLINT
    LogArg(int i) : s_(std::to_string(i)) {}                 // NOLINT
    LogArg(unsigned long i) : s_(std::to_string(i)) {}       // NOLINT
    LogArg(unsigned long long i) : s_(std::to_string(i)) {}  // NOLINT
    const std::string& str() const { return s_; }

  private:
    std::string s_;
};
std::string formatLog(std::string_view format, std::initializer_list<LogArg> args);
void logf(std::string_view format, std::initializer_list<LogArg> args = {});

// The first 8 bytes of a phone ID (cut by bytes), or all of it when shorter.
std::string shortID(std::string_view phoneID);

// Where emit writes; tests swap it to capture events. Returns false when the write failed.
using OutputSink = bool (*)(std::string_view line);
void setOutputSink(OutputSink sink);  // nullptr restores standard output

}  // namespace bridge
