// The system's error texts as they reach log lines: UTF-16 system messages to one line of
// UTF-8 without the closing full stop, and a code every platform knows.
#include "platform/error_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/utf16.h"

namespace platform {
namespace {

struct MessageCase {
    const char* name;
    std::u16string in;
    std::string want;
};

TEST(SystemMessageToUtf8, TrimsTheEndAndConverts) {
    const std::vector<MessageCase> cases = {
        {"english", u"Only one usage of each socket address is normally permitted.\r\n",
         "Only one usage of each socket address is normally permitted"},
        // A Chinese Windows without the English texts: ideographic full stop, CJK text.
        {"chinese", u"通常每个套接字地址(协议/网络地址/端口)只允许使用一次。\r\n",
         "通常每个套接字地址(协议/网络地址/端口)只允许使用一次"},
        {"full stops inside stay", u"Use e.g. 1.2.3.\r\n", "Use e.g. 1.2.3"},
        {"two lines", u"First line.\r\nSecond line.\r\n", "First line. Second line"},
        {"pair", u"\xD83D\xDE00 x.", "\xF0\x9F\x98\x80 x"},
        {"unpaired surrogate", u"a\xD800 b\r\n", "a\xEF\xBF\xBD b"},
        {"only the ending", u".\r\n", ""},
        {"empty", u"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(systemMessageToUtf8(c.in), c.want) << c.name;
}

// Code 2 is "file not found" on both (ENOENT, ERROR_FILE_NOT_FOUND): the system has a text
// for it, which comes out as one line of valid UTF-8 followed by the code.
TEST(SystemErrorText, KnownCodeIsOneLineOfUtf8WithTheCode) {
    const std::string text = systemErrorText(2);
    const std::string suffix = " (2)";
    ASSERT_GT(text.size(), suffix.size()) << text;
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix) << text;
    const std::string message = text.substr(0, text.size() - suffix.size());
    EXPECT_NE(message, "error 2");
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(message.back(), '.') << text;
    EXPECT_EQ(utf8ToUtf16(message).find(u'\uFFFD'), std::u16string::npos) << text;
}

}  // namespace
}  // namespace platform
