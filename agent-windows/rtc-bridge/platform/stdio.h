// Standard streams as the host link needs them. On Windows a console is read as UTF-16
// (converted to UTF-8, Ctrl+Z ends input) and written as UTF-16; pipes and files are
// binary both ways, so "\n" is never turned into "\r\n".
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// Puts the standard streams in the mode the bridge needs. A closed output pipe must
// never end the process, so SIGPIPE is ignored where it exists. On Windows a console's
// Ctrl+C, Ctrl+Break and closing end the process as exitNow(0) does, like the end of
// input, instead of through the system's ExitProcess.
void initStdio();

// Reads up to `n` bytes of standard input. Returns the count, 0 at end of input, and
// -1 when the read failed.
long readInput(char* buf, std::size_t n);

// Writes all of `data` to standard output, continuing partial writes. Returns false
// when a write failed.
bool writeOutput(std::string_view data);

// Ends the process at once: no destructor, no join, no flush.
[[noreturn]] void exitNow(int status);

}  // namespace platform
