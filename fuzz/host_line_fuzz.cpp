// One line from the host, as the command loop takes it: trimmed, then decoded.
#include <string>

#include "check.h"
#include "host_link.h"

namespace {

bool sameFields(const bridge::Cmd& a, const bridge::Cmd& b) {
    return a.cmd == b.cmd && a.kind == b.kind && a.sdp == b.sdp && a.candidate == b.candidate &&
           a.from == b.from && a.phone == b.phone && a.exhausted == b.exhausted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view raw = fuzz::text(data, size);
    const std::string_view line = bridge::trimLine(raw);
    // A part of the line, and nothing left to trim in it.
    FUZZ_CHECK(line.data() >= raw.data() && line.data() + line.size() <= raw.data() + raw.size());
    FUZZ_CHECK(bridge::trimLine(line) == line);

    const std::optional<bridge::Cmd> cmd = bridge::decodeCmd(line);
    if (!cmd) return 0;
    // The decoder accepts only a line that is one JSON value.
    FUZZ_CHECK(bridge::compactJson(line).has_value());
    // Text fields come out as UTF-8 whatever bytes the line held; they reach log lines
    // and the stack as text.
    for (const std::string* s : {&cmd->cmd, &cmd->kind, &cmd->sdp, &cmd->candidate, &cmd->from,
                                 &cmd->phone})
        FUZZ_CHECK(fuzz::validUtf8(*s));
    // Raw members are whole JSON values, forwarded as written.
    std::optional<std::string> frame, payload;
    if (cmd->frame) {
        frame = bridge::compactJson(*cmd->frame);
        FUZZ_CHECK(frame.has_value());
    }
    if (cmd->data) {
        payload = bridge::compactJson(*cmd->data);
        FUZZ_CHECK(payload.has_value());
    }

    // What the event writer makes of the same fields decodes back to them: the writer's
    // escaping and the reader's unescaping agree.
    bridge::Ev ev{{"cmd", cmd->cmd},           {"kind", cmd->kind}, {"sdp", cmd->sdp},
                  {"candidate", cmd->candidate}, {"from", cmd->from}, {"phone", cmd->phone},
                  {"exhausted", cmd->exhausted}};
    if (cmd->frame) ev.emplace("frame", bridge::RawJson{cmd->frame});
    if (cmd->data) ev.emplace("data", bridge::RawJson{cmd->data});
    const std::optional<std::string> encoded = bridge::encodeEv(ev);
    FUZZ_CHECK(encoded.has_value());
    // One line, and UTF-8 wherever the writer made the text itself (raw values keep
    // their bytes).
    FUZZ_CHECK(encoded->find('\n') == std::string::npos);
    if (!cmd->frame && !cmd->data) FUZZ_CHECK(fuzz::validUtf8(*encoded));
    const std::optional<bridge::Cmd> again = bridge::decodeCmd(*encoded);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(sameFields(*cmd, *again));
    FUZZ_CHECK(again->frame == frame);
    FUZZ_CHECK(again->data == payload);
    return 0;
}
