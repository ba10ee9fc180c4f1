// The operating system's own text for an error code, as UTF-8, for the error values
// whose messages reach log lines. On Windows FormatMessage's narrow form answers in the
// system's ANSI code page (936 on a Chinese Windows), which is not UTF-8: the wide form
// is asked and converted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// "<the system's text> (<code>)", or "error <code>" when the system has no text for it.
// Windows: a Winsock or Win32 error code (WSAGetLastError, GetLastError), in English
// where that language's texts are installed, else in the system's language. POSIX: an
// errno value.
std::string systemErrorText(std::uint32_t code);

// The message part of systemErrorText() from the system's UTF-16 text: converted to
// UTF-8 (an unpaired surrogate becomes U+FFFD), as one line (the breaks of a message of
// several lines become a space), without the line break and the closing full stop (".",
// or the ideographic "。") that system messages end with: the text is set inside a longer
// line. Empty when nothing is left. Pure, for tests.
std::string systemMessageToUtf8(std::u16string_view message);

}  // namespace platform
