// Phone connections: offers, candidates, channels and the link watch.
#pragma once

#include <string>

namespace bridge {

// Answers a phone's offer; runs on a thread of its own per offer command.
void handleOffer(std::string sdp, std::string phoneID);
// Hands a remote candidate to the phone's connection (main thread).
void handleCandidate(const std::string& candidate, const std::string& phoneID);

}  // namespace bridge
