#include <string.h>

#include <string>

#include "platform/error_text.h"

namespace platform {

std::string systemErrorText(std::uint32_t code) {
    // strerror_r writes into our buffer (or answers a static text), unlike strerror,
    // whose buffer for unknown codes is shared between threads. The C library's texts
    // are UTF-8 (or ASCII in the C locale the bridge runs in).
    char buf[256];
    const char* text = strerror_r(static_cast<int>(code), buf, sizeof buf);
    std::string s = text != nullptr ? text : "";
    if (s.empty()) return "error " + std::to_string(code);
    return s + " (" + std::to_string(code) + ")";
}

}  // namespace platform
