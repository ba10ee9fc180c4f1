/*
 * Turns host lines into Cmd records and events into output lines. On the way in, trimLine cuts
 * outer white space and decodeCmd walks one object with a json::Scanner, matching each key to a
 * Cmd field and giving up on the whole line at the first error. On the way out, emit encodes an Ev
 * through the mutually recursive appendEvMap and appendEvValue, which pass forwarded raw JSON
 * through compactJson, and then writes the text and its newline in one call. The output sink is
 * shared between threads, and outMu covers both the pointer and the write.
 */
#include "host_link.h"

#include <array>
#include <mutex>

#include "json_scan.h"
#include "platform/stdio.h"

namespace bridge {

namespace {

using json::Scanner;

enum class Field { None, Cmd, Kind, Sdp, Candidate, From, Phone, Exhausted, Frame, Data };

struct FieldKey {
    std::string_view key;
    Field field;
};
// The keys must stay lower-case ASCII, because foldEquals folds only the incoming key and compares
// it with these bytes as they are.
constexpr std::array<FieldKey, 9> kFields{{{"cmd", Field::Cmd},
                                           {"kind", Field::Kind},
                                           {"sdp", Field::Sdp},
                                           {"candidate", Field::Candidate},
                                           {"from", Field::From},
                                           {"phone", Field::Phone},
                                           {"exhausted", Field::Exhausted},
                                           {"frame", Field::Frame},
                                           {"data", Field::Data}}};

// Case-insensitive comparison with a lower-case ASCII field key: ASCII letters fold to
// lower case, and the two non-ASCII characters whose simple case folding lands on an
// ASCII letter fold too (U+212A KELVIN SIGN to "k", U+017F LONG S to "s").
bool foldEquals(std::string_view key, std::string_view field) {
    const auto* p = reinterpret_cast<const unsigned char*>(key.data());
    std::size_t n = key.size();
    std::size_t i = 0;
    for (char want : field) {
        if (i >= n) return false;
        char32_t cp;
        int len = json::decodeUtf8(p + i, n - i, cp);
        if (len == 0) return false;
        i += static_cast<std::size_t>(len);
        if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
        if (cp == 0x212A) cp = 'k';
        if (cp == 0x017F) cp = 's';
        if (cp != static_cast<char32_t>(want)) return false;
    }
    // The key must be used up too, or "cmdx" would match "cmd".
    return i == n;
}

// An exact match is tried over the whole table before the slower folded one, so "sdp" costs no
// decoding while "SDP" still finds its field. Unknown keys give Field::None, whose values are
// checked and dropped.
Field fieldFor(std::string_view key) {
    for (const auto& f : kFields)
        if (f.key == key) return f.field;
    for (const auto& f : kFields)
        if (foldEquals(key, f.key)) return f.field;
    return Field::None;
}

// Gives nullptr for fields that are not plain text. readMember dereferences the result unchecked,
// so it must deal with every such field before it gets that far.
std::string* textField(Cmd& c, Field f) {
    switch (f) {
        case Field::Cmd:
            return &c.cmd;
        case Field::Kind:
            return &c.kind;
        case Field::Sdp:
            return &c.sdp;
        case Field::Candidate:
            return &c.candidate;
        case Field::From:
            return &c.from;
        case Field::Phone:
            return &c.phone;
        default:
            return nullptr;
    }
}

// Reads one member's value into the command. False makes the whole line invalid.
bool readMember(Scanner& sc, std::string_view line, Field f, Cmd& c) {
    const std::size_t start = sc.pos();
    const bool isNull = sc.peek() == 'n';
    // These two come before the null test, so an explicit null is stored as the text "null" and
    // stays distinct from an absent key. The depth is 1 because the value sits inside the line's
    // outer object.
    if (f == Field::Frame || f == Field::Data) {
        if (!sc.skipValue(1)) return false;
        (f == Field::Frame ? c.frame : c.data) = std::string(line.substr(start, sc.pos() - start));
        return true;
    }
    if (f == Field::None) return sc.skipValue(1);
    // A null leaves the field as it was: after {"cmd":"a","cmd":null} the command is still "a".
    if (isNull) return sc.consume("null");
    if (f == Field::Exhausted) {
        if (sc.consume("true")) return c.exhausted = true, true;
        if (sc.consume("false")) return c.exhausted = false, true;
        return false;
    }
    if (sc.peek() != '"') return false;
    // scanString appends, so a fresh string makes a repeated key replace the earlier value instead
    // of extending it.
    std::string value;
    if (!sc.scanString(&value)) return false;
    *textField(c, f) = std::move(value);
    return true;
}

// The Unicode white space set, wider than the four characters JSON allows between tokens. A
// no-break space is therefore accepted around a line but not inside it.
bool isTrimmed(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

void appendEvValue(std::string& out, const EvValue& v, bool& ok);

// Members come out in the map's byte order of keys, not in the order they were added. Writing goes
// on after a failed value; encodeEv throws the text away once ok is false.
void appendEvMap(std::string& out, const EvMap& m, bool& ok) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : m) {
        if (!first) out.push_back(',');
        first = false;
        appendJsonString(out, key);
        out.push_back(':');
        appendEvValue(out, value, ok);
    }
    out.push_back('}');
}

void appendEvValue(std::string& out, const EvValue& v, bool& ok) {
    if (const auto* s = std::get_if<std::string>(&v.v)) {
        appendJsonString(out, *s);
    } else if (const auto* b = std::get_if<bool>(&v.v)) {
        out += *b ? "true" : "false";
    } else if (const auto* i = std::get_if<std::int64_t>(&v.v)) {
        out += std::to_string(*i);
    } else if (const auto* m = std::get_if<EvMap>(&v.v)) {
        appendEvMap(out, *m, ok);
    } else if (const auto* r = std::get_if<RawJson>(&v.v)) {
        // An absent text is written as null, but a present text that is empty fails in compactJson
        // and spoils the whole event.
        if (!r->text) {
            out += "null";
            return;
        }
        auto compact = compactJson(*r->text);
        if (!compact) {
            ok = false;
            return;
        }
        out += *compact;
    }
}

// Guards outputSink and keeps lines from different threads from mixing.
std::mutex outMu;
OutputSink outputSink = nullptr;

}  // namespace

// The result is a view into the caller's buffer, valid only as long as that buffer is. Trimming
// stops at the first byte that is not valid UTF-8, and a line of white space alone gives an empty
// view.
std::string_view trimLine(std::string_view line) {
    const auto* p = reinterpret_cast<const unsigned char*>(line.data());
    std::size_t b = 0, e = line.size();
    char32_t cp;
    while (b < e) {
        int len = json::decodeUtf8(p + b, e - b, cp);
        if (len == 0 || !isTrimmed(cp)) break;
        b += static_cast<std::size_t>(len);
    }
    while (e > b) {
        int len = json::decodeLastUtf8(p + b, e - b, cp);
        if (len == 0 || !isTrimmed(cp)) break;
        e -= static_cast<std::size_t>(len);
    }
    return line.substr(b, e - b);
}

std::optional<Cmd> decodeCmd(std::string_view line) {
    Scanner sc(line);
    sc.skipSpace();
    Cmd c;
    // A bare null counts as a valid line and gives a Cmd with every field empty.
    if (sc.consume("null")) {
        sc.skipSpace();
        if (!sc.atEnd()) return std::nullopt;
        return c;
    }
    if (sc.peek() != '{') return std::nullopt;
    sc.advance();
    sc.skipSpace();
    if (sc.peek() == '}') {
        sc.advance();
    } else {
        for (;;) {
            std::string key;
            if (!sc.scanString(&key)) return std::nullopt;
            sc.skipSpace();
            if (sc.peek() != ':') return std::nullopt;
            sc.advance();
            sc.skipSpace();
            // The scanner must stand on the value's first byte here, since readMember slices frame
            // and data from this position.
            if (!readMember(sc, line, fieldFor(key), c)) return std::nullopt;
            sc.skipSpace();
            if (sc.peek() == ',') {
                sc.advance();
                // The loop now demands another key, so a trailing comma as in {"cmd":"quit",}
                // makes the line invalid.
                sc.skipSpace();
                continue;
            }
            if (sc.peek() != '}') return std::nullopt;
            sc.advance();
            break;
        }
    }
    sc.skipSpace();
    if (!sc.atEnd()) return std::nullopt;
    return c;
}

// The depth starts at 0 because the value has no container of its own here. Validation has to come
// first, as appendCompact relies on well-formed text.
std::optional<std::string> compactJson(std::string_view text) {
    Scanner sc(text);
    sc.skipSpace();
    std::size_t start = sc.pos();
    if (!sc.skipValue(0)) return std::nullopt;
    std::size_t end = sc.pos();
    sc.skipSpace();
    if (!sc.atEnd()) return std::nullopt;
    std::string out;
    json::appendCompact(out, text.substr(start, end - start));
    return out;
}

void appendJsonString(std::string& out, std::string_view s) {
    static const char* kHex = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    out.push_back('"');
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:  // other control characters, and the HTML-sensitive three
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
            }
            ++i;
            continue;
        }
        char32_t cp;
        int len = json::decodeUtf8(p + i, n - i, cp);
        // Only one byte is given up, and decoding starts again at the next, so a sequence cut
        // after two of its three bytes yields two replacement escapes.
        if (len == 0) {
            out += "\\ufffd";
            ++i;
        } else if (cp == 0x2028 || cp == 0x2029) {
            out += cp == 0x2028 ? "\\u2028" : "\\u2029";
            i += static_cast<std::size_t>(len);
        } else {
            out.append(s.data() + i, static_cast<std::size_t>(len));
            i += static_cast<std::size_t>(len);
        }
    }
    out.push_back('"');
}

std::optional<std::string> encodeEv(const Ev& ev) {
    std::string out;
    bool ok = true;
    appendEvMap(out, ev, ok);
    if (!ok) return std::nullopt;
    return out;
}

// Taking the lock waits for a write in progress, so the old sink gets no more lines once this
// returns.
void setOutputSink(OutputSink sink) {
    std::lock_guard lock(outMu);
    outputSink = sink;
}

void emit(const Ev& ev) {
    auto line = encodeEv(ev);
    // The added 1 is the newline, so the longest text that still goes out has kMaxLineBytes - 1
    // bytes.
    if (!line || line->size() + 1 > kMaxLineBytes) return;
    line->push_back('\n');
    // Encoding is done before the lock is taken. The sink runs while it is held and must not call
    // emit, logf or setOutputSink, since the mutex is not recursive.
    std::lock_guard lock(outMu);
    // A failed write loses this event only; the next one tries again.
    if (outputSink) {
        outputSink(*line);
    } else {
        platform::writeOutput(*line);
    }
}

// The three conversions act alike because LogArg already holds text: "%d%%" with 5 gives "5%". A
// conversion without an argument left writes nothing, surplus arguments are ignored, and an
// unknown conversion or a final "%" is copied as it stands.
std::string formatLog(std::string_view format, std::initializer_list<LogArg> args) {
    std::string out;
    auto arg = args.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c == '%' && i + 1 < format.size()) {
            char conv = format[i + 1];
            if (conv == 's' || conv == 'd' || conv == 'v') {
                if (arg != args.end()) out += (arg++)->str();
                ++i;
                continue;
            }
            if (conv == '%') {
                out.push_back('%');
                ++i;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

void logf(std::string_view format, std::initializer_list<LogArg> args) {
    emit(Ev{{"ev", "log"}, {"text", formatLog(format, args)}});
}

std::string shortID(std::string_view phoneID) {
    // The cut may split a multi-byte character; appendJsonString later writes the broken bytes as
    // replacement escapes.
    return std::string(phoneID.substr(0, 8));
}

}  // namespace bridge
