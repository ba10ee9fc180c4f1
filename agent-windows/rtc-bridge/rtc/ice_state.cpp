/*
 * Turns ICE states and SDP types into fixed lower-case words; the results are string literals, so
 * callers never free them.
 */
#include "rtc/peer_connection.h"

namespace rtc {

const char* iceStateName(IceState s) {
    switch (s) {
        case IceState::New: return "new";
        case IceState::Checking: return "checking";
        case IceState::Connected: return "connected";
        case IceState::Completed: return "completed";
        case IceState::Disconnected: return "disconnected";
        case IceState::Failed: return "failed";
        case IceState::Closed: return "closed";
    }
    // Reached only by a value outside the cases above.
    return "unknown";
}

// Anything but Offer gives "answer".
const char* sdpTypeName(SdpType t) { return t == SdpType::Offer ? "offer" : "answer"; }

}  // namespace rtc
