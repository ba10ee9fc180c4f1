/*
 * Unbuffered standard streams over raw descriptors, where calls interrupted by a signal are
 * retried.
 */
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/stdio.h"

namespace platform {

// With the signal ignored, writing to a closed pipe fails with EPIPE and writeOutput returns
// false.
void initStdio() { ::signal(SIGPIPE, SIG_IGN); }

long readInput(char* buf, std::size_t n) {
    for (;;) {
        ssize_t r = ::read(STDIN_FILENO, buf, n);
        if (r < 0 && errno == EINTR) continue;
        return static_cast<long>(r);
    }
}

bool writeOutput(std::string_view data) {
    while (!data.empty()) {
        ssize_t w = ::write(STDOUT_FILENO, data.data(), data.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // After 4 of 10 bytes are written, the next pass sends the other 6.
        data.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
}

void exitNow(int status) { ::_exit(status); }

}  // namespace platform
