/*
 * Runs the host link's pure functions (decoding, trimming, encoding, compacting, log formatting)
 * and its output path against fixed expectations. Most checks are tables of input and wanted text
 * walked by one loop; decoded records are first flattened by describe() and compared with text
 * built by fields(), so the two must agree on layout. The two Emit tests instead install a sink
 * that appends to a shared vector. They clear that vector before emitting, and remove the sink
 * before they read the result.
 */
#include "host_link.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

using bridge::Cmd;
using bridge::decodeCmd;
using bridge::encodeEv;
using bridge::Ev;
using bridge::EvMap;
using bridge::RawJson;

namespace {

// A readable summary of every field, so one table row states the whole decoded record.
std::string describe(const std::optional<Cmd>& c) {
    // A rejected line gives a word that cannot be mistaken for a decoded record, since every
    // record starts with "cmd=".
    if (!c) return "INVALID";
    std::string s = "cmd=" + c->cmd + "|kind=" + c->kind + "|sdp=" + c->sdp +
                    "|candidate=" + c->candidate + "|from=" + c->from + "|phone=" + c->phone +
                    "|exhausted=" + (c->exhausted ? "1" : "0");
    // An absent value prints as "-" and a present one inside angle brackets. That keeps a missing
    // frame ("-") apart from a frame holding the JSON text null ("<null>").
    s += "|frame=" + (c->frame ? "<" + *c->frame + ">" : std::string("-"));
    s += "|data=" + (c->data ? "<" + *c->data + ">" : std::string("-"));
    return s;
}

// The defaults describe what "{}" decodes to, so a row names just the fields it changes. Frame and
// data are inserted as given: a caller must pass the angle brackets itself, as in "<null>".
std::string fields(std::string cmd, std::string kind = "", std::string sdp = "",
                   std::string cand = "", std::string from = "", std::string phone = "",
                   bool exhausted = false, std::string frame = "-", std::string data = "-") {
    // Labels, order and separators must match describe() character for character. Add a new Cmd
    // field in both places, or every row that expects a valid record fails.
    return "cmd=" + cmd + "|kind=" + kind + "|sdp=" + sdp + "|candidate=" + cand + "|from=" + from +
           "|phone=" + phone + "|exhausted=" + (exhausted ? "1" : "0") + "|frame=" + frame +
           "|data=" + data;
}

struct DecodeCase {
    const char* name;
    std::string line;
    // Either the output of fields() or the word describe() gives for a rejected line.
    std::string want;
};

TEST(DecodeCmd, Table) {
    const std::string kInvalid = "INVALID";
    // Some literals are split because a hex escape swallows every hex digit after it: "\xBD"
    // directly followed by "A" would be read as one oversized escape. The NUL row gives its length
    // explicitly, since building a string from a plain literal stops at the first NUL.
    const std::vector<DecodeCase> cases = {
        {"plain quit", R"({"cmd":"quit"})", fields("quit")},
        {"all text fields",
         R"({"cmd":"rtc","kind":"offer","sdp":"v=0\r\n","candidate":"c","from":"p1","phone":"p2"})",
         fields("rtc", "offer", "v=0\r\n", "c", "p1", "p2")},
        {"white space between tokens", "{ \"cmd\" :\t\"quit\" ,\r\n \"kind\" : \"x\" }",
         fields("quit", "x")},
        {"empty object", "{}", fields("")},
        {"null line gives an empty command", "null", fields("")},
        {"null with spaces", "  null  ", fields("")},
        {"string line", R"("quit")", kInvalid},
        {"number line", "1", kInvalid},
        {"array line", R"([{"cmd":"quit"}])", kInvalid},
        {"true line", "true", kInvalid},
        {"second object after the first", R"({"cmd":"quit"}{"cmd":"quit"})", kInvalid},
        {"stray character after", R"({"cmd":"quit"}x)", kInvalid},
        {"byte-order mark before", "\xEF\xBB\xBF{\"cmd\":\"quit\"}", kInvalid},
        {"trailing comma", R"({"cmd":"quit",})", kInvalid},
        {"single quotes", "{'cmd':'quit'}", kInvalid},
        {"unquoted key", "{cmd:\"quit\"}", kInvalid},
        {"missing value", R"({"cmd":})", kInvalid},
        {"unterminated", R"({"cmd":"quit")", kInvalid},
        // Keys: exact first, then case-insensitive with simple folding.
        {"upper-case key", R"({"CMD":"quit"})", fields("quit")},
        {"mixed-case key", R"({"CmD":"quit","KIND":"k"})", fields("quit", "k")},
        {"escaped key", R"({"\u0063md":"quit"})", fields("quit")},
        {"kelvin sign folds to k", "{\"\xE2\x84\xAAind\":\"offer\"}", fields("", "offer")},
        {"long s folds to s",
         "{\"\xC5\xBF"
         "dp\":\"x\"}",
         fields("", "", "x")},
        {"dotless i does not fold", "{\"k\xC4\xB1nd\":\"offer\"}", fields("")},
        {"unknown key ignored whatever its value", R"({"cmdx":[1,{"a":null}],"cmd":"quit"})",
         fields("quit")},
        {"last duplicate wins", R"({"cmd":"a","cmd":"b"})", fields("b")},
        {"last duplicate wins across cases", R"({"cmd":"a","CMD":"b"})", fields("b")},
        {"exact match earlier, folded later wins", R"({"CMD":"a","cmd":"b","Cmd":"c"})",
         fields("c")},
        // Null.
        {"null leaves a text field empty", R"({"cmd":null})", fields("")},
        {"null keeps an earlier duplicate", R"({"cmd":"quit","cmd":null})", fields("quit")},
        {"null keeps exhausted", R"({"exhausted":true,"exhausted":null})",
         fields("", "", "", "", "", "", true)},
        {"null frame is the text null", R"({"frame":null})",
         fields("", "", "", "", "", "", false, "<null>")},
        {"null data is the text null", R"({"data":null})",
         fields("", "", "", "", "", "", false, "-", "<null>")},
        // Types.
        {"number in a text field", R"({"cmd":"quit","kind":1})", kInvalid},
        {"boolean in a text field", R"({"cmd":true})", kInvalid},
        {"object in a text field", R"({"cmd":{}})", kInvalid},
        {"array in a text field", R"({"from":["a"]})", kInvalid},
        {"string in exhausted", R"({"cmd":"quota","phone":"p","exhausted":"true"})", kInvalid},
        {"number in exhausted", R"({"exhausted":1})", kInvalid},
        {"exhausted false", R"({"exhausted":false})", fields("")},
        {"wrong type under a folded key", R"({"cmd":"quit","KIND":5})", kInvalid},
        {"wrong type then a good duplicate", R"({"cmd":5,"cmd":"quit"})", kInvalid},
        // Raw values.
        {"frame object keeps its spaces", R"({"frame": {"a" : 1, "b":[1, 2]} })",
         fields("", "", "", "", "", "", false, R"(<{"a" : 1, "b":[1, 2]}>)")},
        {"frame string keeps quotes and escapes", R"({"frame":"a\"b\u00e9\n"})",
         fields("", "", "", "", "", "", false, R"(<"a\"b\u00e9\n">)")},
        {"frame number", R"({"frame":-1.5e+3})",
         fields("", "", "", "", "", "", false, "<-1.5e+3>")},
        {"frame keeps invalid UTF-8", "{\"frame\":\"\xFF\xC3\"}",
         fields("", "", "", "", "", "", false, "<\"\xFF\xC3\">")},
        {"data of any type", R"({"data":[true,false,null]})",
         fields("", "", "", "", "", "", false, "-", "<[true,false,null]>")},
        {"invalid frame invalidates the line", R"({"cmd":"frame","frame":[1,]})", kInvalid},
        {"bad number", R"({"frame":01})", kInvalid},
        {"bad number fraction", R"({"frame":1.})", kInvalid},
        {"bad literal", R"({"frame":tru})", kInvalid},
        // Strings.
        {"escapes resolved", R"({"cmd":"\"\\\/\b\f\n\r\t"})", fields("\"\\/\b\f\n\r\t")},
        {"surrogate pair", R"({"cmd":"\ud83d\ude00"})", fields("\xF0\x9F\x98\x80")},
        {"lone high surrogate", R"({"cmd":"\ud83dx"})", fields("\xEF\xBF\xBDx")},
        {"lone low surrogate", R"({"cmd":"\ude00"})", fields("\xEF\xBF\xBD")},
        {"high surrogate then a non-surrogate escape", R"({"cmd":"\ud83d\u0041"})",
         fields("\xEF\xBF\xBD"
                "A")},
        {"two high surrogates", R"({"cmd":"\ud83d\ud83d\ude00"})",
         fields("\xEF\xBF\xBD\xF0\x9F\x98\x80")},
        {"invalid UTF-8 byte in a text field",
         "{\"cmd\":\"a\xFF"
         "b\"}",
         fields("a\xEF\xBF\xBD"
                "b")},
        {"truncated sequence, one replacement per byte", "{\"cmd\":\"\xE2\x82\"}",
         fields("\xEF\xBF\xBD\xEF\xBF\xBD")},
        {"encoded surrogate is invalid UTF-8", "{\"cmd\":\"\xED\xA0\x80\"}",
         fields("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")},
        {"valid non-ASCII kept", "{\"cmd\":\"\xE4\xBD\xA0\"}", fields("\xE4\xBD\xA0")},
        {"raw tab in a string", "{\"cmd\":\"a\tb\"}", kInvalid},
        {"raw control in a frame string", "{\"frame\":\"a\x01\"}", kInvalid},
        {"raw control in an unknown key's value", "{\"x\":\"\x1f\"}", kInvalid},
        {"DEL is allowed", "{\"cmd\":\"\x7f\"}", fields("\x7f")},
        {"bad escape", R"({"cmd":"\x"})", kInvalid},
        {"short unicode escape", R"({"cmd":"\u12"})", kInvalid},
        {"NUL escape kept", R"({"cmd":"a\u0000b"})", fields(std::string("a\0b", 3))},
    };
    for (const auto& c : cases) {
        // EXPECT lets the loop go on after a mismatch, so one run shows every failing row, each
        // identified by its name and input.
        EXPECT_EQ(describe(decodeCmd(c.line)), c.want) << c.name << ": " << c.line;
    }
}

// Writes all openers, then all closers: nested(2, "[", "]") is "[[]]". With an opener such as
// {"a": the innermost object has no value, so the caller has to insert one after the last opener
// to get valid JSON.
std::string nested(int depth, const char* open, const char* close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
}

TEST(DecodeCmd, NestingLimitCountsTheCommandObject) {
    // The command object is level 1, so the frame may add 9999 levels.
    auto ok = decodeCmd("{\"frame\":" + nested(9999, "[", "]") + "}");
    // Stops the test here on failure, because the next line dereferences the optional.
    ASSERT_TRUE(ok);
    // One byte for each bracket, 19998 in all, shows that the frame's text came through whole.
    EXPECT_EQ(ok->frame->size(), 2u * 9999);
    // 10000 levels inside the command object make 10001, one more than is accepted.
    EXPECT_FALSE(decodeCmd("{\"frame\":" + nested(10000, "[", "]") + "}"));
    // The limit holds under an unknown key too, so a value that is ignored is still parsed. The
    // opener is 5 bytes long, so offset 50000 is just past the last one; the "1" put there makes
    // the JSON well formed, leaving depth as the sole reason for rejection.
    EXPECT_FALSE(
        decodeCmd("{\"x\":" + nested(10000, "{\"a\":", "}").replace(10000 * 5, 0, "1") + "}"));
    // The same shape one level shallower, with the "1" at offset 49995, is accepted. This proves
    // that the rejection above is not caused by the way the input is built.
    EXPECT_TRUE(
        decodeCmd("{\"x\":" + nested(9999, "{\"a\":", "}").replace(9999 * 5, 0, "1") + "}"));
}

TEST(DecodeCmd, LargeFrameStringKeptExactly) {
    std::string body(240000, 'x');
    // Together with the next byte this forms the escape \n, two bytes that a raw frame must keep
    // instead of turning them into a line feed.
    body[1000] = '\\';
    body[1001] = 'n';
    // This byte opens a two-byte UTF-8 sequence, but an 'x' follows, so it is invalid. A text
    // field would get a replacement character here; a frame keeps the byte.
    body[5000] = '\xC3';
    auto c = decodeCmd("{\"cmd\":\"frame\",\"frame\":\"" + body + "\"}");
    ASSERT_TRUE(c);
    // The surrounding quotes belong to the raw value, so the frame is two bytes longer than the
    // body.
    EXPECT_EQ(*c->frame, "\"" + body + "\"");
    // Unlike the escape above, this is a real line feed inside a JSON string, which makes the
    // whole line invalid. The missing "cmd" is not the reason: an object without one decodes to an
    // empty command.
    body[7000] = '\n';
    EXPECT_FALSE(decodeCmd("{\"frame\":\"" + body + "\"}"));
}

struct TrimCase {
    std::string in;
    std::string want;
};

TEST(TrimLine, ExactWhiteSpaceSet) {
    // White space is removed from both ends as whole encoded characters: U+200A (E2 80 8A) goes
    // while U+200B (E2 80 8B), differing in the last byte alone, stays. Trimming halts at the
    // first thing outside the set, so in the \xFF row the outer spaces go but those next to the
    // braces remain.
    const std::vector<TrimCase> cases = {
        {" \t{}\t ", "{}"},
        {"\x0b\x0c\r{}\n", "{}"},
        {"\xC2\x85\xC2\xA0{}\xE1\x9A\x80", "{}"},                      // U+0085 U+00A0 U+1680
        {"\xE2\x80\x80\xE2\x80\x8A{}\xE2\x80\xA8\xE2\x80\xA9", "{}"},  // U+2000 U+200A U+2028/9
        {"\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80{}", "{}"},              // U+202F U+205F U+3000
        {"\xEF\xBB\xBF{}", "\xEF\xBB\xBF{}"},                          // BOM is not trimmed
        {"\xE2\x80\x8B{}", "\xE2\x80\x8B{}"},                          // U+200B is not
        {std::string("\0{}", 3), std::string("\0{}", 3)},              // NUL is not
        {" \xFF {} \xFF ", "\xFF {} \xFF"},                            // invalid UTF-8 stops it
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(bridge::trimLine(c.in), c.want) << c.in;
}

struct EncodeCase {
    const char* name;
    Ev ev;
    // An empty optional means that encoding must fail and yield no text.
    std::optional<std::string> want;
};

TEST(EncodeEv, Table) {
    const std::vector<EncodeCase> cases = {
        {"log keys sorted", Ev{{"text", "hi"}, {"ev", "log"}}, R"({"ev":"log","text":"hi"})"},
        {"answer key order",
         Ev{{"ev", "rtc"}, {"kind", "answer"}, {"sdp", "v=0\r\n"}, {"peer", "p"}},
         R"({"ev":"rtc","kind":"answer","peer":"p","sdp":"v=0\r\n"})"},
        {"candidate key order",
         Ev{{"ev", "rtc"}, {"kind", "candidate"}, {"candidate", "c"}, {"peer", "p"}},
         R"({"candidate":"c","ev":"rtc","kind":"candidate","peer":"p"})"},
        {"booleans and integers",
         Ev{{"ev", "watch_tick"}, {"phone", "p"}, {"seconds", 30}, {"x", true}, {"y", false}},
         R"({"ev":"watch_tick","phone":"p","seconds":30,"x":true,"y":false})"},
        {"nested map sorted",
         Ev{{"ev", "telemetry"},
            {"kind", "p2p_agent_fall"},
            {"data", EvMap{{"state", "failed"}, {"phone", "abc"}}}},
         R"({"data":{"phone":"abc","state":"failed"},"ev":"telemetry","kind":"p2p_agent_fall"})"},
        {"keys sorted by bytes", Ev{{"b", 1}, {"B", 2}, {"\xC3\xA9", 3}, {"a", 4}},
         "{\"B\":2,\"a\":4,\"b\":1,\"\xC3\xA9\":3}"},
        {"string escapes", Ev{{"ev", std::string("\"\\\b\f\n\r\t\x01\x1f\x7f<>&/", 14)}},
         "{\"ev\":\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\\u003c\\u003e\\u0026/\"}"},
        {"U+2028, U+2029 escaped; other non-ASCII unchanged",
         Ev{{"ev", "\xE2\x80\xA8\xE2\x80\xA9\xE4\xBD\xA0\xF0\x9F\x95\xB3\xEF\xB8\x8F"}},
         "{\"ev\":\"\\u2028\\u2029\xE4\xBD\xA0\xF0\x9F\x95\xB3\xEF\xB8\x8F\"}"},
        {"each invalid byte becomes \\ufffd",
         Ev{{"ev",
             "a\xFF\xE2\x82"
             "b"}},
         R"({"ev":"a\ufffd\ufffd\ufffdb"})"},
        {"NUL byte", Ev{{"ev", std::string("\0", 1)}}, R"({"ev":"\u0000"})"},
        {"raw value compacted and HTML-escaped",
         Ev{{"ev", "input"}, {"data", RawJson{R"( { "a" : "<b> & c" , "z" : [ 1 , 2 ] } )"}}},
         R"({"data":{"a":"\u003cb\u003e \u0026 c","z":[1,2]},"ev":"input"})"},
        {"raw keeps member order and escapes", Ev{{"data", RawJson{R"({"z":"\"\u00e9","a":1})"}}},
         R"({"data":{"z":"\"\u00e9","a":1}})"},
        {"raw U+2028 escaped, invalid UTF-8 passed through",
         Ev{{"data", RawJson{"\"\xE2\x80\xA8\xFF\""}}}, "{\"data\":\"\\u2028\xFF\"}"},
        {"absent raw value is null", Ev{{"data", RawJson{}}}, R"({"data":null})"},
        {"empty raw value fails", Ev{{"ev", "input"}, {"data", RawJson{""}}}, std::nullopt},
        {"invalid raw value fails", Ev{{"data", RawJson{"{"}}}, std::nullopt},
        {"two raw values fail", Ev{{"data", RawJson{"1 2"}}}, std::nullopt},
    };
    // Both sides are optionals, so a failed encoding matches just the rows that want none, and
    // never an empty string.
    for (const auto& c : cases) EXPECT_EQ(encodeEv(c.ev), c.want) << c.name;
}

TEST(CompactJson, AcceptsExactlyOneValue) {
    EXPECT_EQ(bridge::compactJson(" 42 "), "42");
    // HTML-sensitive characters inside strings are escaped here as well, so the result can be
    // longer than the input.
    EXPECT_EQ(bridge::compactJson("\"<\""), "\"\\u003c\"");
    EXPECT_EQ(bridge::compactJson("{\"a\" : [ ] }"), "{\"a\":[]}");
    // The outermost array is level 1 here, so 10000 levels fit. In decodeCmd the command object
    // uses up one of them, which leaves a frame 9999.
    EXPECT_EQ(bridge::compactJson(nested(10000, "[", "]")), nested(10000, "[", "]"));
    EXPECT_FALSE(bridge::compactJson(nested(10001, "[", "]")));
    EXPECT_FALSE(bridge::compactJson(""));
    // White space around a value is dropped, but white space alone is no value and fails like
    // empty input.
    EXPECT_FALSE(bridge::compactJson("   "));
    EXPECT_FALSE(bridge::compactJson("hello"));
    EXPECT_FALSE(bridge::compactJson("{} {}"));
    EXPECT_FALSE(bridge::compactJson("\xEF\xBB\xBF{}"));
}

TEST(Logf, FormatsAndCutsPhoneIDsByBytes) {
    // The conversions take the arguments in order, and %% prints a percent sign without using one
    // up.
    EXPECT_EQ(bridge::formatLog("a %s b %d c %v %%", {"x", 7, "err"}), "a x b 7 c err %");
    EXPECT_EQ(bridge::shortID("abc"), "abc");
    EXPECT_EQ(bridge::shortID("0123456789"), "01234567");
    // The 8th byte falls inside a three-byte character: each byte of the broken
    // character comes out as \ufffd.
    std::string id = "abcdef\xE4\xBD\xA0xyz";
    // Six letters and the first two bytes of the character fill the 8 bytes, so two escapes
    // appear, not three. The ellipsis is appended after the cut and therefore stays whole.
    auto line = encodeEv(Ev{{"ev", "log"}, {"text", bridge::shortID(id) + "\xE2\x80\xA6"}});
    EXPECT_EQ(line, "{\"ev\":\"log\",\"text\":\"abcdef\\ufffd\\ufffd\xE2\x80\xA6\"}");
}

// Guards the vector below while several threads emit. The tests touch the vector without the lock
// only when no worker is running.
std::mutex capturedMu;
std::vector<std::string> captured;
bool capture(std::string_view line) {
    std::lock_guard lock(capturedMu);
    // Stores a copy, since a string_view does not own the bytes it points to.
    captured.emplace_back(line);
    return true;
}

TEST(Emit, ConcurrentEmittersWriteWholeLines) {
    bridge::setOutputSink(capture);
    // The vector outlives each test, so lines left by an earlier one would spoil the count.
    captured.clear();
    constexpr int kPerThread = 500;
    // The tag is taken by value, giving each thread its own string. The constant needs no capture
    // because it is constexpr and only its value is read.
    auto worker = [](std::string tag) {
        for (int i = 0; i < kPerThread; ++i) bridge::logf("%s %d", {tag, i});
    };
    // Tags of 3000 bytes make long lines, which gives pieces of two lines more chance to mix if
    // writes were not kept whole.
    std::thread a(worker, std::string(3000, 'a')), b(worker, std::string(3000, 'b'));
    // Both threads must end before the sink is removed, or their remaining lines would miss the
    // vector. Joining also makes the unlocked reads below free of races.
    a.join();
    b.join();
    bridge::setOutputSink(nullptr);
    // Two threads of 500 lines give 1000: nothing lost and nothing split over several sink calls.
    ASSERT_EQ(captured.size(), 2u * kPerThread);
    for (const auto& l : captured) {
        ASSERT_EQ(l.back(), '\n');
        // compactJson accepts exactly one value, so a truncated line or two run together would
        // give an empty optional.
        auto c = bridge::compactJson(l.substr(0, l.size() - 1));
        ASSERT_TRUE(c) << l.substr(0, 80);
        // The first line feed must also be the last byte, so one sink call never carries two
        // lines.
        EXPECT_EQ(l.find('\n'), l.size() - 1);
    }
}

TEST(Emit, DropsAnEventThatCannotBeEncoded) {
    bridge::setOutputSink(capture);
    captured.clear();
    // The raw value is not JSON, so encoding fails and nothing at all should reach the sink. The
    // valid event after it shows that a dropped event does not stop later ones.
    bridge::emit(Ev{{"ev", "input"}, {"data", RawJson{"not json"}}});
    bridge::emit(Ev{{"ev", "input"}, {"data", RawJson{"[1]"}}});
    // Removed before the assertions, because a failing ASSERT leaves the test at once and would
    // keep the sink installed for whatever runs next.
    bridge::setOutputSink(nullptr);
    // Guards the index on the next line as well as proving that just one of the two events was
    // written.
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0], "{\"data\":[1],\"ev\":\"input\"}\n");
}

}  // namespace
