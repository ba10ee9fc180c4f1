#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "platform/error_text.h"

namespace platform {
namespace {

// The wide text of `code` in `language` (0: the system's own choice), or empty.
std::u16string formatMessage(DWORD code, DWORD language) {
    // System messages are a line or two; 512 units hold the longest Winsock ones.
    wchar_t buf[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, language, buf, sizeof buf / sizeof buf[0], nullptr);
    std::u16string out;
    out.reserve(n);
    for (DWORD i = 0; i < n; ++i) out.push_back(static_cast<char16_t>(buf[i]));
    return out;
}

}  // namespace

std::string systemErrorText(std::uint32_t code) {
    // English first, for support staff who read logs from many countries; a Windows
    // without the English language resources answers ERROR_RESOURCE_LANG_NOT_FOUND, and
    // its own language is taken instead.
    std::u16string wide = formatMessage(code, MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT));
    if (wide.empty()) wide = formatMessage(code, 0);
    std::string text = systemMessageToUtf8(wide);
    if (text.empty()) return "error " + std::to_string(code);
    return text + " (" + std::to_string(code) + ")";
}

}  // namespace platform
