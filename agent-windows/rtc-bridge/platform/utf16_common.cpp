/*
 * Converts console text between UTF-16 and UTF-8, putting U+FFFD in place of what is malformed.
 * Input that arrives in pieces goes through ConsoleInputDecoder: feed() appends UTF-8 to a pending
 * string, take() drains it, and finish() flushes a held surrogate half. Complete texts go through
 * utf16ToUtf8 and utf8ToUtf16, which keep no state between calls. The small encoders underneath
 * check nothing, so their callers must pass scalar values.
 */
#include <algorithm>
#include <cstring>

#include "platform/utf16.h"

namespace platform {
namespace {

bool isHighSurrogate(char32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool isLowSurrogate(char32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. Both
// halves must have been checked first, as a unit outside its range gives a wrong value.
char32_t combine(char16_t high, char16_t low) {
    return 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) +
           (static_cast<char32_t>(low) - 0xDC00);
}

void appendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        // Undoes combine(): U+1F600 leaves 0xF600, whose upper bits (0x3D) give D83D and whose low
        // ten (0x200) give DE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

}  // namespace

// The lead byte tells the length and each later byte carries six bits, so U+20AC becomes E2 82 AC.
// A surrogate would be encoded as it stands; callers replace it beforehand.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void ConsoleInputDecoder::feed(std::u16string_view units) {
    if (ended_) return;
    // Taken bytes are dropped before the buffer grows, so it stays one read's size.
    if (pos_ == pending_.size()) {
        pending_.clear();
        pos_ = 0;
    }
    for (char16_t u : units) {
        if (heldHigh_ != 0) {
            // The held half is cleared before u is judged, so a u that does not complete the pair
            // is then handled like any other unit: of two high surrogates in a row, the first
            // becomes U+FFFD and the second is held.
            char16_t high = heldHigh_;
            heldHigh_ = 0;
            if (isLowSurrogate(u)) {
                appendUtf8(pending_, combine(high, u));
                continue;
            }
            appendUtf8(pending_, kReplacementChar);
        }
        // Tested after the held half is settled, so a high surrogate right before Ctrl+Z still
        // comes out as U+FFFD.
        if (u == kConsoleEof) {
            ended_ = true;
            return;
        }
        if (isHighSurrogate(u)) {
            heldHigh_ = u;
        } else if (isLowSurrogate(u)) {
            appendUtf8(pending_, kReplacementChar);
        } else {
            appendUtf8(pending_, u);
        }
    }
}

void ConsoleInputDecoder::finish() {
    if (ended_) return;
    if (heldHigh_ != 0) {
        appendUtf8(pending_, kReplacementChar);
        heldHigh_ = 0;
    }
    ended_ = true;
}

std::size_t ConsoleInputDecoder::take(char* buf, std::size_t n) {
    // A result of 0 may just mean that nothing is pending yet; ended() tells that apart from the
    // end of input.
    std::size_t k = std::min(n, pending_.size() - pos_);
    if (k > 0) std::memcpy(buf, pending_.data() + pos_, k);
    pos_ += k;
    if (pos_ == pending_.size()) {
        pending_.clear();
        pos_ = 0;
    }
    return k;
}

std::string utf16ToUtf8(std::u16string_view units) {
    std::string out;
    // Three bytes per unit is the upper bound: a surrogate pair needs four bytes for its two
    // units.
    out.reserve(units.size() * 3);
    for (std::size_t i = 0; i < units.size(); ++i) {
        char16_t u = units[i];
        if (isHighSurrogate(u) && i + 1 < units.size() && isLowSurrogate(units[i + 1])) {
            appendUtf8(out, combine(u, units[i + 1]));
            ++i;
        } else if (isHighSurrogate(u) || isLowSurrogate(u)) {
            appendUtf8(out, kReplacementChar);
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

std::u16string utf8ToUtf16(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char b = p[i];
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        // Length and the allowed range of the second byte (RFC 3629 section 4): the
        // narrowed ranges exclude overlong forms, surrogates and values past U+10FFFF.
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        char32_t cp = 0;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            cp = b & 0x0F;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            cp = b & 0x07;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            out.push_back(static_cast<char16_t>(kReplacementChar));
            ++i;
            continue;
        }
        // j counts the bytes accepted, lead included. E2 82 41 stops at j = 2, gives one U+FFFD
        // and resumes at 41; ED A0 80 stops at j = 1, and the two bytes left over each give
        // another. Since j starts at 1, i advances on every pass.
        std::size_t j = 1;
        for (; j < len && i + j < n; ++j) {
            unsigned char c = p[i + j];
            unsigned char min = j == 1 ? lo : 0x80;
            unsigned char max = j == 1 ? hi : 0xBF;
            if (c < min || c > max) break;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (j == len) {
            appendUtf16(out, cp);
        } else {
            // The lead byte and the continuation bytes that fitted form one maximal
            // ill-formed subpart; the byte that broke it starts afresh.
            out.push_back(static_cast<char16_t>(kReplacementChar));
        }
        i += j;
    }
    return out;
}

}  // namespace platform
