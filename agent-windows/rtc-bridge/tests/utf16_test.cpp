// Console text conversion: UTF-16 console input to UTF-8 (unpaired surrogates, pairs
// split across reads, Ctrl+Z) and UTF-8 output to UTF-16.
#include "platform/utf16.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace platform {
namespace {

// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string kFffd = "\xEF\xBF\xBD";

// Drains the decoder after each piece, as a console read loop would, so nothing but what the
// decoder itself holds back crosses from one piece to the next.
std::string decodeInPieces(const std::vector<std::u16string>& pieces) {
    ConsoleInputDecoder d;
    std::string out;
    char buf[64];
    for (const auto& p : pieces) {
        d.feed(p);
        while (std::size_t k = d.take(buf, sizeof buf)) out.append(buf, k);
    }
    // Releases a high surrogate still held after the last piece; without this, "a" followed by a
    // lone D83D would come out as just "a".
    d.finish();
    while (std::size_t k = d.take(buf, sizeof buf)) out.append(buf, k);
    return out;
}

// Strings rather than character pointers, so that a case can hold a NUL; `name` tells which row
// failed.
struct Utf16Case {
    const char* name;
    std::u16string in;
    std::string want;
};

TEST(Utf16ToUtf8, ConvertsScalarsAndReplacesUnpairedSurrogates) {
    // In "high, high, low" the second high proves the first one unpaired, so the first becomes
    // U+FFFD and the second still joins the low: D83D DE00 is 0x10000 + (0x3D << 10) + 0x200 =
    // U+1F600, four bytes.
    const std::vector<Utf16Case> cases = {
        {"ascii", u"{\"cmd\":\"quit\"}\r\n", "{\"cmd\":\"quit\"}\r\n"},
        {"two-byte", u"\u00e9", "\xC3\xA9"},
        {"three-byte", u"\u4e2d\u6587", "\xE4\xB8\xAD\xE6\x96\x87"},
        {"pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
        {"highest scalar", u"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF"},
        {"lone high at end", u"a\xD83D", "a" + kFffd},
        {"lone high before ascii", u"\xD83Dx", kFffd + "x"},
        {"lone low", u"x\xDE00y", "x" + kFffd + "y"},
        {"reversed pair", u"\xDE00\xD83D", kFffd + kFffd},
        {"high, high, low", u"\xD83D\xD83D\xDE00", kFffd + "\xF0\x9F\x98\x80"},
        {"nul kept", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
        {"bom kept", u"\xFEFF{}", "\xEF\xBB\xBF{}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf16ToUtf8(c.in), c.want) << c.name;
        // The console decoder agrees with the whole-text conversion when it gets the
        // text in one piece.
        EXPECT_EQ(decodeInPieces({c.in}), c.want) << c.name;
    }
}

TEST(ConsoleInputDecoder, EverySplitOfTheInputGivesTheSameText) {
    // Pairs, lone surrogates and multi-byte characters, cut at every position,
    // including between the halves of each pair.
    const std::u16string text = u"\u4e2d\xD83D\xDE00x\xD83D\xDBFF\xDFFF\xDE00\u00e9\xD83D";
    // The whole-text conversion is the reference here; the table above pins its results
    // separately.
    const std::string want = utf16ToUtf8(text);
    // Both ends are included, so an empty first piece and an empty last piece are tried too.
    for (std::size_t k = 0; k <= text.size(); ++k) {
        EXPECT_EQ(decodeInPieces({text.substr(0, k), text.substr(k)}), want) << "split at " << k;
    }
    // One unit per read cuts every pair at once, and leaves the decoder with reads that yield no
    // bytes.
    std::vector<std::u16string> single;
    for (char16_t u : text) single.emplace_back(1, u);
    EXPECT_EQ(decodeInPieces(single), want);
}

TEST(ConsoleInputDecoder, HighSurrogateHeldUntilTheNextRead) {
    ConsoleInputDecoder d;
    char buf[16];
    d.feed(u"ab\xD83D");
    // Only the complete characters are ready; the high half waits for its partner.
    ASSERT_EQ(d.take(buf, sizeof buf), 2u);
    EXPECT_EQ(std::string(buf, 2), "ab");
    // A held high surrogate does not count as pending: that covers only bytes ready to be taken.
    EXPECT_FALSE(d.hasPending());
    d.feed(u"\xDE00\n");
    // Four bytes for the completed pair U+1F600 and one for the newline.
    ASSERT_EQ(d.take(buf, sizeof buf), 5u);
    EXPECT_EQ(std::string(buf, 5), "\xF0\x9F\x98\x80\n");
}

struct EofCase {
    const char* name;
    std::vector<std::u16string> pieces;
    std::string want;
};

TEST(ConsoleInputDecoder, CtrlZEndsInputAfterTheTextBeforeIt) {
    // 0x1A itself never reaches the output, and a high surrogate held when it arrives becomes
    // U+FFFD, even if a low one follows. The "mid line" literal is written in two parts because
    // the hex escape would otherwise swallow the "def" after it.
    const std::vector<EofCase> cases = {
        {"at line start", {u"\x1A\r\n"}, ""},
        {"after a line", {u"{\"cmd\":\"quit\"}\r\n", u"\x1A\r\n"}, "{\"cmd\":\"quit\"}\r\n"},
        {"mid line keeps the bytes before it",
         {u"abc\x1A"
          u"def\r\n"},
         "abc"},
        {"later reads ignored", {u"a\x1A", u"bcd", u"\r\n"}, "a"},
        {"held high before it", {u"a\xD83D", u"\x1A"}, "a" + kFffd},
        {"high then ctrl-z in one read", {u"a\xD83D\x1A\xDE00"}, "a" + kFffd},
        {"low after it never pairs", {u"\x1A\xDE00"}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeInPieces(c.pieces), c.want) << c.name;
    }
    // The end is known as soon as the text is fed, while "x" still waits to be taken, so a reader
    // must drain the decoder before it stops on ended().
    ConsoleInputDecoder d;
    d.feed(u"x\x1Ay");
    EXPECT_TRUE(d.ended());
    EXPECT_TRUE(d.hasPending());
}

TEST(ConsoleInputDecoder, EndOfInputFlushesAHeldHighSurrogate) {
    ConsoleInputDecoder d;
    char buf[8];
    d.feed(u"\xD83D");
    // Zero bytes taken does not mean end of input; ended() tells the two apart.
    EXPECT_EQ(d.take(buf, sizeof buf), 0u);
    EXPECT_FALSE(d.ended());
    d.finish();
    EXPECT_TRUE(d.ended());
    ASSERT_EQ(d.take(buf, sizeof buf), 3u);
    EXPECT_EQ(std::string(buf, 3), kFffd);
    // Text fed after finish() is dropped.
    d.feed(u"more");
    EXPECT_EQ(d.take(buf, sizeof buf), 0u);
}

TEST(ConsoleInputDecoder, SmallCallerBuffersCutInsideCharacters) {
    ConsoleInputDecoder d;
    const std::u16string text = u"\u4e2d\xD83D\xDE00\u00e9z";
    d.feed(text);
    // The text is 3 + 4 + 2 + 1 = 10 bytes, so a full buffer of 5 ends after the second byte of
    // the emoji, and a buffer of 1 cuts every multi-byte character.
    for (std::size_t n : {1u, 2u, 5u}) {
        ConsoleInputDecoder e;
        e.feed(text);
        std::string got;
        char buf[8];
        while (std::size_t k = e.take(buf, n)) {
            ASSERT_LE(k, n);
            got.append(buf, k);
        }
        EXPECT_EQ(got, utf16ToUtf8(text)) << "buffer of " << n;
    }
    // Taking zero bytes leaves everything pending.
    char none[1];
    EXPECT_EQ(d.take(none, 0), 0u);
    EXPECT_TRUE(d.hasPending());
}

struct Utf8Case {
    const char* name;
    std::string in;
    std::u16string want;
};

TEST(Utf8ToUtf16, ConvertsValidTextAndReplacesMaximalIllFormedSubparts) {
    const char16_t R = 0xFFFD;
    // One U+FFFD stands for the longest prefix that could still have begun a valid character. E4
    // B8 cut short is such a prefix and gives one, but E0 cannot be followed by 80, so E0 80 80
    // gives three, one per byte.
    const std::vector<Utf8Case> cases = {
        {"ascii and newline", "{\"ev\":\"log\"}\n", u"{\"ev\":\"log\"}\n"},
        {"chinese", "\xE4\xB8\xAD\xE6\x96\x87", u"\u4e2d\u6587"},
        {"emoji with variation selector", "\xF0\x9F\x95\xB3\xEF\xB8\x8F", u"\xD83D\xDD73\xFE0F"},
        {"ellipsis", "ab\xE2\x80\xA6", u"ab\u2026"},
        // The Unicode Standard's own example of maximal subparts (Table 3-8).
        {"standard example",
         "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         {u'a', R, R, R, u'b', R, u'c', R, R, u'd'}},
        {"overlong two-byte", "\xC0\x80", {R, R}},
        {"overlong three-byte", "\xE0\x80\x80", {R, R, R}},
        {"encoded surrogate", "\xED\xA0\x80", {R, R, R}},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}},
        {"invalid lead F5", "\xF5x", {R, u'x'}},
        {"truncated at end", "a\xE4\xB8", {u'a', R}},
        {"cut by ascii", "\xF0\x9F\x98z", {R, u'z'}},
        {"stray continuation", "\x80\xBF", {R, R}},
        {"nul kept", std::string("\0", 1), std::u16string(1, u'\0')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8ToUtf16(c.in), c.want) << c.name;
    }
}

TEST(Utf8ToUtf16, RoundTripsEveryScalarValue) {
    std::string utf8;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        // Surrogates are not scalar values and have no valid UTF-8 form.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        appendUtf8(utf8, cp);
    }
    // The expected length is 63,488 single units plus 2,097,152 units in pairs, 2,160,640 in all.
    std::u16string utf16 = utf8ToUtf16(utf8);
    // Every BMP scalar is one unit, every other one a pair.
    EXPECT_EQ(utf16.size(), (0x10000u - 0x800u) + 2u * 0x100000u);
    // Nothing was replaced: U+FFFD appears once, for itself.
    EXPECT_EQ(std::count(utf16.begin(), utf16.end(), char16_t(0xFFFD)), 1);
    // Catches a character turned into another valid one, which the length and the U+FFFD count
    // could both miss.
    EXPECT_EQ(utf16ToUtf8(utf16), utf8);
}

}  // namespace
}  // namespace platform
