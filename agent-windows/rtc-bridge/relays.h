// Relays over an established link: frames, control traffic, quota and watch ticks.
#pragma once

#include <optional>
#include <string>

namespace bridge {

// An absent raw value (std::nullopt) is sent as an empty message.
void handleFrame(const std::optional<std::string>& raw);
void handleQuota(const std::string& phoneID, bool exhausted);
void handlePeerError(const std::optional<std::string>& raw);

}  // namespace bridge
