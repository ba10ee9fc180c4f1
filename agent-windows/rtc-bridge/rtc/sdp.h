// SDP (RFC 8866) as an answering data-channel endpoint sees it: the phone's offer read
// into what the stack needs (JSEP, RFC 8829), and our answer written line for line.
//
// Only offers are read. The data section may be in the current form
// (RFC 8841: "m=application <port> UDP/DTLS/SCTP webrtc-datachannel" + "a=sctp-port")
// or in the older draft form still offered by some stacks
// ("m=application <port> DTLS/SCTP <sctp-port>" + "a=sctpmap:<sctp-port> webrtc-datachannel").
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/result.h"

namespace rtc {

// RFC 8122 "a=fingerprint": the hash function's name as written (lower-cased, e.g.
// "sha-256") and the digest bytes.
struct Fingerprint {
    std::string algorithm;
    std::vector<uint8_t> digest;

    // "sha-256 AB:CD:..." (upper-case hex), for logs and tests.
    std::string toString() const;
};

// RFC 8842 "a=setup".
enum class SetupRole : uint8_t { None, ActPass, Active, Passive, HoldConn };
const char* setupRoleName(SetupRole r);  // "", "actpass", "active", "passive", "holdconn"

// "max-message-size" a peer gets when its offer gives none or 0 (the RFC 8841 default
// of 64 KiB less one byte, as the peers in the field assume).
constexpr uint64_t kDefaultRemoteMaxMessageSize = 65535;
// The SCTP port a data section means when it names none (RFC 8841 section 5.2).
constexpr uint16_t kDefaultSctpPort = 5000;
// What our answer declares: our SCTP port and the largest message we take.
constexpr uint16_t kLocalSctpPort = 5000;
constexpr uint64_t kLocalMaxMessageSize = 1073741823;

// One "m=" section of the offer.
struct MediaSection {
    std::string media;                 // "audio", "video", "application", ...
    uint16_t port = 0;                 // as offered; 0 means disabled unless bundle-only
    std::string proto;                 // e.g. "UDP/DTLS/SCTP"
    std::vector<std::string> formats;  // the m-line's <fmt> list
    std::string mid;
    bool bundleOnly = false;
    bool isData = false;  // an SCTP data-channel section (either form)
    bool legacySctp = false;
    // This section's own transport attributes (empty/None when it has none).
    std::string iceUfrag;
    std::string icePwd;
    SetupRole setup = SetupRole::None;
    std::optional<uint16_t> sctpPort;        // "a=sctp-port", or the legacy m-line's port
    std::optional<uint64_t> maxMessageSize;  // "a=max-message-size" as offered
    std::vector<std::string> candidates;     // parsable candidate texts, "candidate:" prefix
    bool endOfCandidates = false;
};

// Decides whether one candidate text (with its "candidate:" prefix) parses; lines that
// do not are skipped, and a section whose every candidate line fails refuses the offer.
using CandidateParsable = std::function<bool(std::string_view candidateText)>;

// The default check: the candidate grammar of RFC 8839 5.1, fields not interpreted.
bool candidateParsable(std::string_view candidateText);

// The phone's offer, read.
struct Offer {
    std::vector<MediaSection> sections;
    std::vector<Fingerprint> fingerprints;  // every fingerprint of the offer, any level
    bool iceLite = false;                   // session-level "a=ice-lite"
    bool extmapAllowMixed = false;          // session-level "a=extmap-allow-mixed" only
    std::vector<std::string> bundleMids;    // the first BUNDLE group, empty when none
    std::optional<size_t> dataIndex;        // the data section we answer, if any
    bool dataBundled = false;               // the BUNDLE group names the data section
    std::string dataMid;                    // empty without a data section

    // The transport's values: the data section's own, else those of the BUNDLE group's
    // first section (RFC 8843 puts transport attributes there), else the session's.
    // Without a data section, those of the first section.
    std::string iceUfrag;
    std::string icePwd;
    SetupRole setup = SetupRole::None;
    // The phone's SCTP port: "a=sctp-port" (older form: the m-line's port), else 5000.
    uint16_t sctpPort = kDefaultSctpPort;
    // The largest message the phone takes: "a=max-message-size", 65535 when absent or 0.
    uint64_t maxMessageSize = kDefaultRemoteMaxMessageSize;
    // The transport's parsable candidate texts, "candidate:" prefix included: the data
    // section's, and when it is bundled those of every section of its group.
    std::vector<std::string> candidates;

    // Our "setup": passive when the offer says active or is ICE-lite, else active.
    SetupRole answerSetup() const;
    // Our side is the DTLS client exactly when the answer says "setup:active".
    bool dtlsClient() const { return answerSetup() == SetupRole::Active; }
    // A data channel can open: a data section exists and is bundled.
    bool dataAccepted() const { return dataIndex.has_value() && dataBundled; }
};

// Reads an offer. Refused (with a text that never quotes a credential): not SDP; no ICE
// user fragment or password; a media section without "a=mid", or two with the same one;
// no fingerprint or a malformed one; a section whose every candidate line fails to parse.
// Unparsable candidate lines are otherwise skipped.
Result<Offer> parseOffer(std::string_view text, const CandidateParsable& parsable);
inline Result<Offer> parseOffer(std::string_view text) {
    return parseOffer(text, candidateParsable);
}

// What our answer says about us.
struct AnswerParams {
    uint64_t sessionId = 0;       // random, below 2^63
    uint64_t sessionVersion = 0;  // Unix time in seconds when the answer was made
    std::string iceUfrag;
    std::string icePwd;
    std::string fingerprintSha256;  // "AB:CD:..." upper-case hex of our certificate
};

// A fresh random 63-bit session ID (RFC 8866 5.2: the origin's sess-id).
uint64_t randomSessionId();
// AnswerParams with a random session ID and the current Unix time as version.
AnswerParams makeAnswerParams(std::string iceUfrag, std::string icePwd,
                              std::string fingerprintSha256);

// Our answer to `offer`, CRLF lines: one section per offer section. The data section is
// answered as a data channel when bundled (else with port 0 and no group line); every
// other section (audio, video, further data sections) is rejected with port 0.
std::string writeAnswer(const Offer& offer, const AnswerParams& params);

}  // namespace rtc
