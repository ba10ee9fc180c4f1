/*
 * Validates JSON by moving a position through a string view, without building a tree of values.
 * skipValue drives this: it checks strings with scanString and numbers with scanNumber and stops
 * just past the value, so a caller can slice the raw text between two positions. scanString jumps
 * from one significant byte to the next with findStringSpecial, which uses vector code where the
 * build and CPU offer it, and unescapes only when given an output string. When either scan fails,
 * the position may be left inside the bad text, so scanning cannot resume from there.
 * appendCompact checks nothing itself and needs text that skipValue has accepted.
 */
#include "json_scan.h"

#include <cstring>
#include <vector>

#include "platform/utf16.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace bridge::json {

using platform::appendUtf8;

// The lead byte gives the length and the top bits, and each continuation byte adds six more: E2 84
// AA goes 0x2, 0x84, 0x212A. cp may hold a partial value after a failure, so callers must test the
// length first.
int decodeUtf8(const unsigned char* p, std::size_t n, char32_t& cp) {
    if (n == 0) return 0;
    unsigned char b0 = p[0];
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    int len;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the input is refused before its missing bytes would be
    // read.
    if (n < static_cast<std::size_t>(len)) return 0;
    for (int i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // The shortest-form minimum rejects C0 80, which would otherwise decode to 0, and the upper
    // limit rejects F4 90 80 80, which comes to 0x110000.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

int decodeLastUtf8(const unsigned char* p, std::size_t n, char32_t& cp) {
    // A sequence is at most 4 bytes: try each possible start, shortest first.
    for (std::size_t len = 1; len <= 4 && len <= n; ++len) {
        const unsigned char* start = p + n - len;
        if ((*start & 0xC0) == 0x80) continue;
        // The first byte from the end that is not a continuation byte settles the matter. Its
        // sequence must fill the distance exactly: for "A" followed by a stray 0x80, decoding
        // gives 1 where 2 is needed, so the result is 0.
        return decodeUtf8(start, len, cp) == static_cast<int>(len) ? static_cast<int>(len) : 0;
    }
    return 0;
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Index of the first byte at or after i that is a quote, a backslash or a control
// character: the only bytes a string scan must look at. Frames are long strings, so
// this runs 16 bytes at a time where the CPU allows.
#if defined(__x86_64__) && defined(__GNUC__)
#define LOXEN_HAVE_AVX2_PATH 1
// Marks each matching byte with 0xFF. The minimum is unsigned, so bytes from 0x80 up, which are
// part of UTF-8 text, are not taken for control characters. Only code that has checked for AVX2 at
// run time may call this.
__attribute__((target("avx2"))) inline __m256i specialAvx2(const char* p) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i hit = _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')),
                                  _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')));
    return _mm256_or_si256(hit, _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v));
}
// Returns either the index of a hit or the start of a tail shorter than 32 bytes; the caller has
// to tell the two apart.
__attribute__((target("avx2"))) std::size_t findStringSpecialAvx2(const char* d, std::size_t n,
                                                                  std::size_t i) {
    for (; i + 64 <= n; i += 64) {
        __m256i any = _mm256_or_si256(specialAvx2(d + i), specialAvx2(d + i + 32));
        // i stays at the start of this block, and the 32-byte loop below finds the exact byte.
        if (!_mm256_testz_si256(any, any)) break;
    }
    for (; i + 32 <= n; i += 32) {
        auto mask = static_cast<unsigned>(_mm256_movemask_epi8(specialAvx2(d + i)));
        // Bit k of the mask stands for byte k, so the lowest set bit is the first hit. The zero
        // test must come first, because the builtin is undefined for 0.
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
    return i;  // the caller finishes the tail
}
const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
#endif

// Returns the length of s when nothing is found. Every path gives the same index and differs only
// in speed.
std::size_t findStringSpecial(std::string_view s, std::size_t i) {
    const char* d = s.data();
    const std::size_t n = s.size();
#if defined(LOXEN_HAVE_AVX2_PATH)
    if (kHaveAvx2) {
        i = findStringSpecialAvx2(d, n, i);
        // Without a hit the AVX2 scan ends with i + 32 > n, so a smaller i must be a hit. A hit
        // close to the end falls through and is found again at once: with n = 40 and a hit at 20,
        // 52 exceeds 40 and the code below stops at 20.
        if (i + 32 <= n) return i;
    }
#endif
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    const __m128i ctl = _mm_set1_epi8(0x1F);
    auto special = [&](std::size_t at) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + at));
        __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash));
        return _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(v, ctl), v));
    };
    // 64 bytes a round while nothing is found, then the 16-byte steps pin it down.
    for (; i + 64 <= n; i += 64) {
        __m128i any = _mm_or_si128(_mm_or_si128(special(i), special(i + 16)),
                                   _mm_or_si128(special(i + 32), special(i + 48)));
        if (_mm_movemask_epi8(any) != 0) break;
    }
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
        __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash));
        // Unsigned v <= 0x1F exactly when min(v, 0x1F) == v.
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(v, ctl), v));
        int mask = _mm_movemask_epi8(hit);
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
    // Handles the bytes too few for a vector step, or the whole string when no vector code is
    // built in.
    for (; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(d[i]);
        if (c == '"' || c == '\\' || c < 0x20) return i;
    }
    return n;
}

// Appends raw string bytes, each byte that is not valid UTF-8 becoming U+FFFD.
void appendSanitized(std::string& out, std::string_view raw) {
    const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
    std::size_t n = raw.size();
    std::size_t i = 0;
    while (i < n) {
        // Plain ASCII is copied as a run, so only bytes from 0x80 up pay for decoding.
        std::size_t run = i;
        while (run < n && p[run] < 0x80) ++run;
        out.append(raw.data() + i, run - i);
        i = run;
        if (i >= n) break;
        char32_t cp;
        int len = decodeUtf8(p + i, n - i, cp);
        if (len == 0) {
            appendUtf8(out, kReplacement);
            i += 1;
        } else {
            out.append(raw.data() + i, static_cast<std::size_t>(len));
            i += static_cast<std::size_t>(len);
        }
    }
}

}  // namespace

void Scanner::skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
}

// Does not look at what follows the literal: "nullx" passes here, and it is the caller's next
// check that refuses the x.
bool Scanner::consume(std::string_view literal) {
    if (s_.substr(pos_, literal.size()) != literal) return false;
    pos_ += literal.size();
    return true;
}

// With a null out the string is only validated. On failure, out may already hold part of the text.
bool Scanner::scanString(std::string* out) {
    if (peek() != '"') return false;
    ++pos_;
    for (;;) {
        std::size_t stop = findStringSpecial(s_, pos_);
        // The text ended before a closing quote.
        if (stop >= s_.size()) return false;
        // Each piece ends at an ASCII byte, so a valid multi-byte character is not split between
        // two calls.
        if (out) appendSanitized(*out, s_.substr(pos_, stop - pos_));
        pos_ = stop;
        char c = s_[pos_];
        if (c == '"') {
            ++pos_;
            return true;
        }
        if (c != '\\') return false;  // a raw control character
        if (pos_ + 1 >= s_.size()) return false;
        char e = s_[pos_ + 1];
        pos_ += 2;
        char simple = 0;
        switch (e) {
            case '"':
                simple = '"';
                break;
            case '\\':
                simple = '\\';
                break;
            case '/':
                simple = '/';
                break;
            case 'b':
                simple = '\b';
                break;
            case 'f':
                simple = '\f';
                break;
            case 'n':
                simple = '\n';
                break;
            case 'r':
                simple = '\r';
                break;
            case 't':
                simple = '\t';
                break;
            case 'u':
                break;
            default:
                return false;
        }
        if (simple) {
            if (out) out->push_back(simple);
            continue;
        }
        // Moves the position only when all four digits are good.
        auto readHex4 = [&](char32_t& v) {
            if (pos_ + 4 > s_.size()) return false;
            v = 0;
            for (int k = 0; k < 4; ++k) {
                int h = hexValue(s_[pos_ + static_cast<std::size_t>(k)]);
                if (h < 0) return false;
                v = (v << 4) | static_cast<char32_t>(h);
            }
            pos_ += 4;
            return true;
        };
        char32_t u;
        if (!readHex4(u)) return false;
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate pairs only with an escaped low surrogate right after it;
            // otherwise it stands alone and becomes U+FFFD, the next escape read anew.
            std::size_t save = pos_;
            char32_t lo;
            if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
                pos_ += 2;
                if (readHex4(lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
                    if (out) appendUtf8(*out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                    continue;
                }
                pos_ = save;
            }
            if (out) appendUtf8(*out, kReplacement);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            // A low surrogate reached here had no high one directly before it.
            if (out) appendUtf8(*out, kReplacement);
        } else if (out) {
            appendUtf8(*out, u);
        }
    }
}

bool Scanner::scanNumber() {
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (peek() == '-') ++pos_;
    if (!digit()) return false;
    // A leading zero ends the integer part. For "01" the scan succeeds after the 0, and the caller
    // then fails on the 1, which can follow no value.
    if (s_[pos_] == '0') {
        ++pos_;
    } else {
        while (digit()) ++pos_;
    }
    if (peek() == '.') {
        ++pos_;
        if (!digit()) return false;
        while (digit()) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
        ++pos_;
        if (peek() == '+' || peek() == '-') ++pos_;
        if (!digit()) return false;
        while (digit()) ++pos_;
    }
    return true;
}

// Each outer round starts where a value must stand; the inner loop then closes containers or moves
// past a comma to the next value. For [1,{"a":2}] the rounds start at "[", 1, "{" and 2, and the
// last inner loop closes both containers.
bool Scanner::skipValue(int depth) {
    // Iterative, so that nesting as deep as the limit cannot exhaust a thread's stack.
    std::vector<char> open;
    for (;;) {
        // A value is expected here.
        char c = peek();
        bool scalarDone = false;
        if (c == '{' || c == '[') {
            // The container about to open counts too: with depth 0, the bracket at level 10000
            // passes and the next one fails.
            if (depth + static_cast<int>(open.size()) + 1 > kMaxDepth) return false;
            ++pos_;
            skipSpace();
            char close = c == '{' ? '}' : ']';
            // Empty containers are closed here and not pushed. A closing bracket after a comma
            // therefore meets the value check instead and fails, which rules out [1,].
            if (peek() == close) {
                ++pos_;
                scalarDone = true;
            } else {
                open.push_back(c);
                // The first key and its colon are taken here, so the next round begins at a value
                // for objects and arrays alike.
                if (c == '{') {
                    if (!scanString(nullptr)) return false;
                    skipSpace();
                    if (peek() != ':') return false;
                    ++pos_;
                    skipSpace();
                }
                continue;
            }
        } else if (c == '"') {
            if (!scanString(nullptr)) return false;
            scalarDone = true;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            if (!scanNumber()) return false;
            scalarDone = true;
        } else if (consume("true") || consume("false") || consume("null")) {
            scalarDone = true;
        } else {
            return false;
        }
        (void)scalarDone;
        // After a complete value: close containers or move to the next member.
        for (;;) {
            // Returns before skipping white space, so the position is directly after the value and
            // a slice of it has no trailing blanks.
            if (open.empty()) return true;
            skipSpace();
            char top = open.back();
            char n = peek();
            if (n == ',') {
                ++pos_;
                skipSpace();
                // In an object a comma must be followed by another key and colon; in an array the
                // next value comes directly.
                if (top == '{') {
                    if (!scanString(nullptr)) return false;
                    skipSpace();
                    if (peek() != ':') return false;
                    ++pos_;
                    skipSpace();
                }
                break;
            }
            if ((top == '{' && n == '}') || (top == '[' && n == ']')) {
                ++pos_;
                open.pop_back();
                continue;
            }
            return false;
        }
    }
}

void appendCompact(std::string& out, std::string_view v) {
    // Covers the unescaped size only; each escaped character makes the text longer, as "<" grows
    // from one byte to six.
    out.reserve(out.size() + v.size());
    bool inString = false;
    std::size_t i = 0;
    const std::size_t n = v.size();
    while (i < n) {
        if (inString) {
            // Copy up to the next byte that needs a look: a quote, a backslash, or the
            // start of something the output escapes.
            std::size_t j = i;
            while (j < n) {
                char c = v[j];
                // 0xE2 is the first byte of U+2028 (E2 80 A8) and U+2029 (E2 80 A9), but also of
                // many characters that need no escape.
                if (c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' ||
                    static_cast<unsigned char>(c) == 0xE2)
                    break;
                ++j;
            }
            out.append(v.data() + i, j - i);
            i = j;
            if (i >= n) break;
            char c = v[i];
            if (c == '"') {
                out.push_back('"');
                inString = false;
                ++i;
            } else if (c == '\\') {
                // The backslash and the byte after it go together, so an escaped quote does not
                // end the string. Validated text has a byte after every backslash, which keeps
                // this copy within bounds.
                out.append(v.data() + i, 2);
                i += 2;
            } else if (c == '<') {
                out += "\\u003c", ++i;
            } else if (c == '>') {
                out += "\\u003e", ++i;
            } else if (c == '&') {
                out += "\\u0026", ++i;
            } else if (i + 2 < n && static_cast<unsigned char>(v[i + 1]) == 0x80 &&
                       (static_cast<unsigned char>(v[i + 2]) == 0xA8 ||
                        static_cast<unsigned char>(v[i + 2]) == 0xA9)) {
                out += static_cast<unsigned char>(v[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                i += 3;
            } else {
                // Another character that starts with 0xE2, such as E2 82 AC: its first byte is
                // copied here and the rest by the next run.
                out.push_back(c);
                ++i;
            }
            continue;
        }
        char c = v[i++];
        // Blanks are dropped only outside strings, where they merely separate tokens.
        if (isSpace(c)) continue;
        if (c == '"') inString = true;
        out.push_back(c);
    }
}

}  // namespace bridge::json
