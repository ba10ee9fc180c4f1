#include "platform/error_text.h"
#include "platform/utf16.h"

namespace platform {

std::string systemMessageToUtf8(std::u16string_view message) {
    auto trailing = [](char16_t c) {
        return c == u'\r' || c == u'\n' || c == u' ' || c == u'\t' || c == u'.' || c == u'\u3002';
    };
    while (!message.empty() && trailing(message.back())) message.remove_suffix(1);
    // A message of several lines becomes one: the text is set inside a log line.
    std::u16string line;
    line.reserve(message.size());
    for (std::size_t i = 0; i < message.size(); ++i) {
        if (message[i] == u'\r' || message[i] == u'\n') {
            if (!line.empty() && line.back() != u' ') line.push_back(u' ');
            continue;
        }
        line.push_back(message[i]);
    }
    return utf16ToUtf8(line);
}

}  // namespace platform
