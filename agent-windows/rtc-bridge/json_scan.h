// The JSON scanner behind the host link: exact RFC 8259 syntax, bounded nesting,
// strings that tolerate invalid UTF-8, and the HTML-safe compact form of a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bridge::json {

// Deepest nesting of objects and arrays, the outermost value counting as the first.
inline constexpr int kMaxDepth = 10000;

// Decodes one UTF-8 sequence at p (n bytes available). Returns its length and sets cp,
// or 0 when the bytes there are not valid UTF-8 (overlong forms, surrogates and values
// above U+10FFFF included).
int decodeUtf8(const unsigned char* p, std::size_t n, char32_t& cp);
// The same rule read backwards: the length of a valid sequence ending at p[n-1], or 0.
int decodeLastUtf8(const unsigned char* p, std::size_t n, char32_t& cp);

class Scanner {
  public:
    explicit Scanner(std::string_view text) : s_(text) {}

    std::size_t pos() const { return pos_; }
    bool atEnd() const { return pos_ >= s_.size(); }
    char peek() const { return atEnd() ? '\0' : s_[pos_]; }
    void advance() { ++pos_; }
    void skipSpace();

    // Validates one value starting at the current position (no leading white space) and
    // moves past it. `depth` is the nesting level of the container holding the value.
    bool skipValue(int depth);
    // Validates a string starting at the opening quote and moves past it. With `out`,
    // appends its unescaped text: escapes resolved, an unpaired surrogate and each byte
    // that is not valid UTF-8 turned into U+FFFD.
    bool scanString(std::string* out);
    // Moves past the literal if it stands here.
    bool consume(std::string_view literal);

  private:
    bool scanNumber();
    std::string_view s_;
    std::size_t pos_ = 0;
};

// The compact form of a value already known to be valid: white space between tokens
// removed, "<", ">", "&", U+2028 and U+2029 escaped; every other byte unchanged.
void appendCompact(std::string& out, std::string_view validJson);

}  // namespace bridge::json
