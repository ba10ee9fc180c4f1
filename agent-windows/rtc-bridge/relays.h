// Relays over an established link: frames, control traffic, quota and watch ticks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "peer_table.h"

namespace bridge {

// An absent raw value (std::nullopt) is sent as an empty message. The text is moved into
// one immutable copy that every phone's channel shares.
void handleFrame(std::optional<std::string> raw);
void handleQuota(const std::string& phoneID, bool exhausted);
void handlePeerError(const std::optional<std::string>& raw);

// The inbound control path: one message of a phone's "ctl" channel becomes an "input"
// event when it holds exactly one JSON value; anything else is dropped silently.
void relayControlInput(std::string_view bytes);

// Starts the watch ticker the first time it is called in the process; `peer` plays no part.
void ensureTick(Peer& peer);

// The largest raw frame text sent, in bytes (decimal, not 240 KiB).
inline constexpr std::size_t kFrameLimit = 240000;

}  // namespace bridge
