// The bridge's entry and its only loop: read command lines from standard input, decode
// each, and hand it to the handler that owns the command.
#include <cstring>
#include <memory>
#include <string_view>

#include "host_link.h"
#include "phone_link.h"
#include "platform/memory.h"
#include "platform/stdio.h"
#include "relays.h"

namespace {

// The line buffer, which is also the longest line the host may write: its text and
// its "\n" together.
constexpr std::size_t kLineBuffer = bridge::kMaxLineBytes;

void dispatch(std::string_view raw) {
    std::string_view line = bridge::trimLine(raw);
    if (line.empty()) return;
    auto cmd = bridge::decodeCmd(line);
    if (!cmd) return;
    if (cmd->cmd == "rtc") {
        if (cmd->kind == "offer") {
            // Resets the phone before the next line is read; the answer is worked out
            // beside the loop (and beside other offers).
            bridge::handleOffer(std::move(cmd->sdp), std::move(cmd->from));
        } else if (cmd->kind == "candidate") {
            bridge::handleCandidate(cmd->candidate, cmd->from);
        }
    } else if (cmd->cmd == "quit") {
        platform::exitNow(0);
    } else if (cmd->cmd == "frame") {
        bridge::handleFrame(std::move(cmd->frame));
    } else if (cmd->cmd == "quota") {
        bridge::handleQuota(cmd->phone, cmd->exhausted);
    } else if (cmd->cmd == "peer_error") {
        bridge::handlePeerError(cmd->data);
    }
}

}  // namespace

int main() {
    platform::initMemory();
    platform::initStdio();
    auto buf = std::make_unique<char[]>(kLineBuffer);
    std::size_t start = 0, end = 0;
    for (;;) {
        // Hand out every complete line already buffered.
        while (const void* nl = std::memchr(buf.get() + start, '\n', end - start)) {
            std::size_t pos = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.get());
            std::size_t stop = pos;
            if (stop > start && buf[stop - 1] == '\r') --stop;
            dispatch(std::string_view(buf.get() + start, stop - start));
            start = pos + 1;
        }
        if (start > 0) {
            std::memmove(buf.get(), buf.get() + start, end - start);
            end -= start;
            start = 0;
        }
        if (end == kLineBuffer) break;  // a line that does not fit: stop as at end of input
        long n = platform::readInput(buf.get() + end, kLineBuffer - end);
        if (n <= 0) {
            // End of input or a failed read: what was read of a last line still counts.
            if (end > 0) {
                std::size_t stop = end;
                if (buf[stop - 1] == '\r') --stop;
                dispatch(std::string_view(buf.get(), stop));
            }
            break;
        }
        end += static_cast<std::size_t>(n);
    }
    platform::exitNow(0);
}
