// The token sequence of a valid JSON text, strings decoded: two texts with the same
// sequence hold the same value, however they were spaced or escaped. Built on the
// scanner's string reader; structure and numbers are read here.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_scan.h"

namespace fuzz {

struct JsonToken {
    char kind;          // 's' string (decoded), 'n' number, 'l' literal, or the punctuation
    std::string value;  // empty for punctuation
    bool operator==(const JsonToken&) const = default;
};

// The tokens of `text`, which the caller knows to be valid JSON; false when reading
// fails anyway (a fault of whoever called it valid).
inline bool jsonTokens(std::string_view text, std::vector<JsonToken>& out) {
    bridge::json::Scanner sc(text);
    for (;;) {
        sc.skipSpace();
        if (sc.atEnd()) return true;
        const char c = sc.peek();
        if (c == '"') {
            std::string s;
            if (!sc.scanString(&s)) return false;
            out.push_back({'s', std::move(s)});
        } else if (c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',') {
            out.push_back({c, {}});
            sc.advance();
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            const size_t start = sc.pos();
            while (!sc.atEnd()) {
                const char d = sc.peek();
                if (!(d == '-' || d == '+' || d == '.' || d == 'e' || d == 'E' ||
                      (d >= '0' && d <= '9')))
                    break;
                sc.advance();
            }
            out.push_back({'n', std::string(text.substr(start, sc.pos() - start))});
        } else if (sc.consume("true")) {
            out.push_back({'l', "true"});
        } else if (sc.consume("false")) {
            out.push_back({'l', "false"});
        } else if (sc.consume("null")) {
            out.push_back({'l', "null"});
        } else {
            return false;
        }
    }
}

}  // namespace fuzz
