// Phone connections: offers, candidates, channels and the link watch.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "peer_table.h"
#include "rtc/peer_connection.h"

namespace bridge {

// Answers a phone's offer. Called on the command loop: resets the phone's record there,
// so the lines after the offer find it reset, then answers on a thread of its own.
void handleOffer(std::string sdp, std::string phoneID);
// Hands a remote candidate to the phone's connection (main thread).
void handleCandidate(const std::string& candidate, const std::string& phoneID);

// Routes one message of a phone's channel by the channel's label: "ctl" to the control
// relay, "loxen" echoed back as binary, anything else dropped.
void onChannelMessage(Peer& peer, rtc::DataChannel& channel, std::string_view bytes);

// Gives up the phone's direct link, reporting `stateName`; of concurrent calls for one
// loss exactly one reports it.
void markFallen(const std::string& phoneID, const std::string& stateName);

// The offer as the progress log shows it: its first 300 bytes, with every character of an
// "a=ice-pwd:" value in them masked, since log lines are shown to people.
std::string offerLogExcerpt(std::string_view sdp);

// The configuration of every phone connection: the two STUN URLs of the deployment's host.
rtc::Configuration connectionConfiguration();

}  // namespace bridge
