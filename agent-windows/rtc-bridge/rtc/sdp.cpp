/*
 * Turns an SDP offer into an Offer and an Offer into the text of our answer. parseOffer walks the
 * lines once, filling the sections and two arrays kept parallel to them, then checks the mids,
 * marks data sections, picks the one to answer and settles the transport values with fallbacks
 * from section to group to session. The first problem found ends it with an Error. writeAnswer
 * relies on the resulting dataIndex and dataBundled and keeps the offer's section order;
 * makeAnswerParams supplies the session ID and version it prints.
 */
#include "rtc/sdp.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <random>

namespace rtc {
namespace {

constexpr std::string_view kCrlf = "\r\n";

std::string lower(std::string_view s) {
    std::string out(s);
    // std::tolower is undefined for negative arguments, which a plain char above 0x7F can be,
    // hence the cast to unsigned char first.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Also strips '\r', but only at the back, where a line end can leave one. The result points into
// the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// A run of blanks counts as one separator, so "a  b " gives {"a", "b"} and no field is ever empty.
// The views point into s.
std::vector<std::string_view> splitSpaces(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
        // After trailing blanks i is already at the end and j equals i; without this test an empty
        // field would be added.
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// Succeeds only when the whole text is digits and the value fits T. For uint16_t "5000" passes,
// while "", "-1", "80x" and "70000" give nullopt.
template <class T>
std::optional<T> parseUnsigned(std::string_view s) {
    T v{};
    if (s.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // A negative result marks a character that is not a hex digit; parseFingerprint tests both
    // halves of a byte for it.
    return -1;
}

// Digest sizes of the hash names RFC 8122 registers; a known name with another length
// is a malformed line, an unknown one is kept (it can only fail to match later).
std::optional<size_t> digestSize(std::string_view algorithm) {
    if (algorithm == "sha-1") return 20;
    if (algorithm == "sha-224") return 28;
    if (algorithm == "sha-256") return 32;
    if (algorithm == "sha-384") return 48;
    if (algorithm == "sha-512") return 64;
    if (algorithm == "md5" || algorithm == "md2") return 16;
    return std::nullopt;
}

// "<hash-func> SP <XX:XX:...>" (RFC 8122 section 5).
std::optional<Fingerprint> parseFingerprint(std::string_view value) {
    auto parts = splitSpaces(value);
    if (parts.size() != 2) return std::nullopt;
    Fingerprint fp;
    // Lower-casing comes first because digestSize compares exactly: "SHA-256" has to become
    // "sha-256" to have its length checked.
    fp.algorithm = lower(parts[0]);
    for (char c : fp.algorithm) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
            return std::nullopt;
        }
    }
    // A SHA-256 digest is 32 pairs and 31 colons, 95 characters, and 95 + 1 divides by 3. The
    // length check also guarantees that hex[i + 1] exists for every i the loop reaches.
    std::string_view hex = parts[1];
    // Pairs of hex digits separated by single colons: 3n-1 characters.
    if (hex.size() < 2 || (hex.size() + 1) % 3 != 0) return std::nullopt;
    for (size_t i = 0; i < hex.size(); i += 3) {
        int hi = hexValue(hex[i]);
        int lo = hexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // No colon follows the last pair, so the separator is tested only where a character is
        // left.
        if (i + 2 < hex.size() && hex[i + 2] != ':') return std::nullopt;
        // "AB" becomes 10 * 16 + 11 = 171.
        fp.digest.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    if (auto size = digestSize(fp.algorithm); size && *size != fp.digest.size()) {
        return std::nullopt;
    }
    return fp;
}

// An unknown word is no error: it gives None, which parseOffer's fallback treats the same as a
// missing a=setup.
SetupRole parseSetup(std::string_view value) {
    std::string v = lower(trim(value));
    if (v == "actpass") return SetupRole::ActPass;
    if (v == "active") return SetupRole::Active;
    if (v == "passive") return SetupRole::Passive;
    if (v == "holdconn") return SetupRole::HoldConn;
    return SetupRole::None;
}

// A section's transport attributes as written in it (or at session level).
struct Transport {
    // Empty strings and SetupRole::None stand for "not given"; the fallback from section to group
    // to session tests for exactly these values.
    std::string ufrag;
    std::string pwd;
    SetupRole setup = SetupRole::None;
};

// Candidate lines as read: every line's text, and whether it parsed.
struct CandidateLines {
    // Counting failed lines too lets parseOffer tell a section without candidates, which it
    // accepts, from one where every candidate failed, which it refuses.
    size_t total = 0;
    std::vector<std::string> parsable;
};

bool isModernDataSection(const MediaSection& m) {
    // The comparisons are case-sensitive, and the format name may stand anywhere in the format
    // list.
    return m.media == "application" && (m.proto == "UDP/DTLS/SCTP" || m.proto == "TCP/DTLS/SCTP") &&
           std::find(m.formats.begin(), m.formats.end(), "webrtc-datachannel") != m.formats.end();
}

bool isLegacyDataSection(const MediaSection& m) {
    // The first format has to be a 16-bit number because parseOffer takes it as the SCTP port, as
    // in "m=application 9 DTLS/SCTP 5000".
    return m.media == "application" && m.proto == "DTLS/SCTP" && !m.formats.empty() &&
           parseUnsigned<uint16_t>(m.formats.front()).has_value();
}

std::string lineRef(size_t lineNo) {
    return " (line " + std::to_string(lineNo) + ")";
}

}  // namespace

std::string Fingerprint::toString() const {
    static const char* kHex = "0123456789ABCDEF";
    std::string out = algorithm + " ";
    for (size_t i = 0; i < digest.size(); ++i) {
        if (i) out += ':';
        // The high half of the byte goes first: 0xAB gives index 10, 'A', then index 11, 'B'.
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xF];
    }
    return out;
}

const char* setupRoleName(SetupRole r) {
    switch (r) {
        case SetupRole::None:
            return "";
        case SetupRole::ActPass:
            return "actpass";
        case SetupRole::Active:
            return "active";
        case SetupRole::Passive:
            return "passive";
        case SetupRole::HoldConn:
            return "holdconn";
    }
    // Reached only for a value outside the enumerators, as each of them returns in the switch.
    return "";
}

bool candidateParsable(std::string_view candidateText) {
    // RFC 8839 5.1: candidate:<foundation> <component-id> <transport> <priority>
    // <connection-address> <port> typ <cand-type> [extensions]. What the fields mean is
    // the ICE agent's business; this only tells a candidate line from noise.
    constexpr std::string_view kPrefix = "candidate:";
    // substr shortens itself when the text is shorter than the prefix, so no length test is needed
    // before the comparison.
    if (candidateText.substr(0, kPrefix.size()) != kPrefix) return false;
    auto f = splitSpaces(candidateText.substr(kPrefix.size()));
    // Fields are counted from the foundation at 0, which puts the word "typ" at 6 and the
    // candidate type at 7. Whatever follows is accepted unread.
    if (f.size() < 8 || f[6] != "typ") return false;
    if (f[0].size() > 32) return false;
    for (char c : f[0]) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
    }
    // Component IDs run from 1 to 256. The transport f[2] and the address f[4] are not examined,
    // so a host name in place of an IP address passes.
    auto component = parseUnsigned<uint32_t>(f[1]);
    if (!component || *component == 0 || *component > 256) return false;
    if (!parseUnsigned<uint32_t>(f[3])) return false;
    if (!parseUnsigned<uint16_t>(f[5])) return false;
    return true;
}

SetupRole Offer::answerSetup() const {
    // RFC 8842: an active offerer needs a passive answerer. An ICE-lite offerer is
    // answered passive as well, so the full agent's side waits for its DTLS client.
    if (setup == SetupRole::Active || iceLite) return SetupRole::Passive;
    // ActPass, Passive, HoldConn and an absent setup all end here, which makes dtlsClient() true.
    return SetupRole::Active;
}

// parsable must hold a callable: an empty std::function throws at the first candidate line instead
// of returning an Error.
Result<Offer> parseOffer(std::string_view text, const CandidateParsable& parsable) {
    Offer offer;
    Transport session;
    // Grows with offer.sections and candidateLines, one entry per m= line, so index i means the
    // same section in all three.
    std::vector<Transport> transports;  // per section, as written in it
    std::vector<CandidateLines> candidateLines;
    // All BUNDLE groups are kept because the one that matters is known only once the data section
    // has been chosen.
    std::vector<std::vector<std::string>> bundleGroups;

    bool sawVersion = false;
    size_t lineNo = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        // Splitting at '\n' and dropping one '\r' below accepts both LF and CRLF text; a last line
        // without a line end is read too.
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        // Blank lines are counted before being skipped, so the number in an error matches the text
        // as received.
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (trim(line).empty()) continue;

        if (line.size() < 2 || line[1] != '=' ||
            !std::isalpha(static_cast<unsigned char>(line[0]))) {
            return Error{"malformed SDP line" + lineRef(lineNo)};
        }
        const char type = line[0];
        const std::string_view value = line.substr(2);
        // The first line that is not blank has to be v=0; anything else is refused before its
        // content is looked at.
        if (!sawVersion) {
            if (type != 'v' || trim(value) != "0") {
                return Error{"not an SDP offer: it does not start with v=0"};
            }
            sawVersion = true;
            continue;
        }

        if (type == 'm') {
            auto parts = splitSpaces(value);
            // The required four parts are media, port, protocol and at least one format, so
            // formats is never empty for a parsed section.
            if (parts.size() < 4) return Error{"malformed m= line" + lineRef(lineNo)};
            MediaSection m;
            m.media = std::string(parts[0]);
            // The port may carry a count, as in "49170/2", of which only 49170 is read. Without a
            // slash, find gives npos and substr takes the whole token.
            std::string_view port = parts[1].substr(0, parts[1].find('/'));
            auto portValue = parseUnsigned<uint16_t>(port);
            if (!portValue) return Error{"malformed m= line port" + lineRef(lineNo)};
            m.port = *portValue;
            m.proto = std::string(parts[2]);
            for (size_t i = 3; i < parts.size(); ++i) m.formats.emplace_back(parts[i]);
            // From this push on, attribute lines belong to the new section and no longer to the
            // session.
            offer.sections.push_back(std::move(m));
            transports.emplace_back();
            candidateLines.emplace_back();
            continue;
        }
        // Other line types, such as o=, c= and b=, must have the right shape but are otherwise
        // ignored.
        if (type != 'a') continue;

        // A flag such as "a=bundle-only" has no colon: npos makes substr take the whole value as
        // the name, and attr stays empty.
        const size_t colon = value.find(':');
        const std::string_view name = value.substr(0, colon);
        const std::string_view attr =
            colon == std::string_view::npos ? std::string_view{} : value.substr(colon + 1);
        const bool atSession = offer.sections.empty();
        Transport& transport = atSession ? session : transports.back();

        // These attributes and the fingerprint may stand at either level, so they are handled
        // before the split into session and section. A repeated ufrag, pwd or setup replaces the
        // earlier one of the same level.
        if (name == "ice-ufrag") {
            transport.ufrag = std::string(trim(attr));
        } else if (name == "ice-pwd") {
            transport.pwd = std::string(trim(attr));
        } else if (name == "setup") {
            transport.setup = parseSetup(attr);
        } else if (name == "fingerprint") {
            auto fp = parseFingerprint(trim(attr));
            // One malformed fingerprint refuses the whole offer, even when others are well formed.
            if (!fp) return Error{"malformed a=fingerprint" + lineRef(lineNo)};
            offer.fingerprints.push_back(std::move(*fp));
        } else if (atSession) {
            if (name == "ice-lite") {
                offer.iceLite = true;
            } else if (name == "extmap-allow-mixed") {
                offer.extmapAllowMixed = true;
            } else if (name == "group") {
                auto parts = splitSpaces(attr);
                // Groups with other semantics, such as LS, say nothing about a shared transport
                // and are skipped.
                if (!parts.empty() && parts[0] == "BUNDLE") {
                    std::vector<std::string> mids(parts.begin() + 1, parts.end());
                    bundleGroups.push_back(std::move(mids));
                }
            }
        } else {
            MediaSection& m = offer.sections.back();
            if (name == "mid") {
                m.mid = std::string(trim(attr));
            } else if (name == "bundle-only") {
                m.bundleOnly = true;
            } else if (name == "sctp-port") {
                // A value that does not parse leaves this empty, and Offer::sctpPort then keeps
                // its default.
                m.sctpPort = parseUnsigned<uint16_t>(trim(attr));
            } else if (name == "max-message-size") {
                m.maxMessageSize = parseUnsigned<uint64_t>(trim(attr));
            } else if (name == "candidate") {
                // Splitting at the colon removed the prefix; it is put back because parsable and
                // the stored texts both include it.
                std::string candidate = "candidate:" + std::string(trim(attr));
                CandidateLines& lines = candidateLines.back();
                ++lines.total;
                if (parsable(candidate)) lines.parsable.push_back(std::move(candidate));
            } else if (name == "end-of-candidates") {
                m.endOfCandidates = true;
            }
        }
    }

    // Structure of every section.
    for (size_t i = 0; i < offer.sections.size(); ++i) {
        MediaSection& m = offer.sections[i];
        if (m.mid.empty()) {
            return Error{"media section " + std::to_string(i) + " (m=" + m.media +
                         ") has no a=mid"};
        }
        // A mid names one section (RFC 8843): a shared one would make our BUNDLE group
        // name a section we reject as well, which no peer can take.
        for (size_t j = 0; j < i; ++j) {
            if (offer.sections[j].mid == m.mid) {
                return Error{"media sections " + std::to_string(j) + " and " + std::to_string(i) +
                             " share one a=mid"};
            }
        }
        // The section keeps just what was written in it. Inherited values are worked out later by
        // resolve and go into the Offer's own fields.
        m.iceUfrag = transports[i].ufrag;
        m.icePwd = transports[i].pwd;
        m.setup = transports[i].setup;
        m.candidates = candidateLines[i].parsable;
        if (isModernDataSection(m)) {
            m.isData = true;
        } else if (isLegacyDataSection(m)) {
            m.isData = true;
            m.legacySctp = true;
            // The older form names the SCTP port as the m-line's format.
            m.sctpPort = parseUnsigned<uint16_t>(m.formats.front());
        }
    }

    // The data section: the first one a BUNDLE group names, else the first one.
    auto groupNaming = [&](const std::string& mid) -> const std::vector<std::string>* {
        // Gives the first group, in text order, that lists the mid. The pointer stays valid
        // because bundleGroups no longer changes after the line loop.
        for (const auto& g : bundleGroups) {
            if (std::find(g.begin(), g.end(), mid) != g.end()) return &g;
        }
        return nullptr;
    };
    // With data sections "0" and "1" and "a=group:BUNDLE 1", this pass picks index 1; without a
    // group the next pass picks index 0 and dataBundled stays false.
    for (size_t i = 0; i < offer.sections.size(); ++i) {
        if (offer.sections[i].isData && groupNaming(offer.sections[i].mid)) {
            offer.dataIndex = i;
            offer.dataBundled = true;
            break;
        }
    }
    if (!offer.dataIndex) {
        for (size_t i = 0; i < offer.sections.size(); ++i) {
            if (offer.sections[i].isData) {
                offer.dataIndex = i;
                break;
            }
        }
    }
    if (offer.dataIndex) offer.dataMid = offer.sections[*offer.dataIndex].mid;
    if (offer.dataBundled) {
        // The pointer cannot be null here: dataBundled was set only because this same mid was
        // found in a group.
        offer.bundleMids = *groupNaming(offer.dataMid);
    } else if (!bundleGroups.empty()) {
        // With no bundled data section this list is informative only; the candidate step below
        // reads it just when dataBundled is set.
        offer.bundleMids = bundleGroups.front();
    }

    auto sectionByMid = [&](const std::string& mid) -> std::optional<size_t> {
        for (size_t i = 0; i < offer.sections.size(); ++i) {
            // Mids are known to be unique by now, so the first match is the only one.
            if (offer.sections[i].mid == mid) return i;
        }
        return std::nullopt;
    };
    // A section's transport: its own attributes, else its BUNDLE group's first section's
    // (RFC 8843 7.1.3), else the session's.
    auto resolve = [&](size_t i) {
        Transport t = transports[i];
        const Transport* tag = nullptr;
        if (const auto* g = groupNaming(offer.sections[i].mid); g && !g->empty()) {
            // A group may start with a mid that no section has; tag then stays null and the
            // session's values are next.
            if (auto tagIndex = sectionByMid(g->front())) tag = &transports[*tagIndex];
        }
        // Each value falls back on its own. With "BUNDLE 0 1", section 1 without a ufrag takes
        // section 0's, and the session's only if section 0 has none either.
        if (t.ufrag.empty() && tag) t.ufrag = tag->ufrag;
        if (t.pwd.empty() && tag) t.pwd = tag->pwd;
        if (t.setup == SetupRole::None && tag) t.setup = tag->setup;
        if (t.ufrag.empty()) t.ufrag = session.ufrag;
        if (t.pwd.empty()) t.pwd = session.pwd;
        if (t.setup == SetupRole::None) t.setup = session.setup;
        return t;
    };

    // ICE credentials: of the session when there is no section, else of every section
    // the offerer has not disabled (port 0 without bundle-only).
    std::vector<Transport> toCheck;
    if (offer.sections.empty()) toCheck.push_back(session);
    for (size_t i = 0; i < offer.sections.size(); ++i) {
        const MediaSection& m = offer.sections[i];
        // Membership in a BUNDLE group is enough to be checked, even at port 0 without
        // bundle-only.
        if (m.port != 0 || m.bundleOnly || groupNaming(m.mid)) toCheck.push_back(resolve(i));
    }
    // Two loops fix the order of errors: a missing user fragment in any checked section is
    // reported before a missing password.
    for (const auto& t : toCheck) {
        if (t.ufrag.empty()) return Error{"offer has no ICE user fragment (a=ice-ufrag)"};
    }
    for (const auto& t : toCheck) {
        if (t.pwd.empty()) return Error{"offer has no ICE password (a=ice-pwd)"};
    }
    if (offer.fingerprints.empty()) return Error{"offer has no DTLS fingerprint (a=fingerprint)"};
    for (size_t i = 0; i < offer.sections.size(); ++i) {
        // A total of 0 passes. This test covers disabled sections as well, unlike the credential
        // check.
        if (candidateLines[i].total > 0 && candidateLines[i].parsable.empty()) {
            return Error{"no candidate line of media section " + std::to_string(i) + " (mid " +
                         offer.sections[i].mid + ") parses"};
        }
    }

    // The transport's values.
    const size_t transportIndex = offer.dataIndex.value_or(0);
    Transport t = offer.sections.empty() ? session : resolve(transportIndex);
    offer.iceUfrag = t.ufrag;
    offer.icePwd = t.pwd;
    offer.setup = t.setup;
    if (offer.dataIndex) {
        const MediaSection& data = offer.sections[*offer.dataIndex];
        // Left alone when the section names no port, so the default from the Offer stands.
        if (data.sctpPort) offer.sctpPort = *data.sctpPort;
        // RFC 8841 6.1: 0 means "no limit stated"; the field's peers then assume 64 KiB - 1.
        if (data.maxMessageSize && *data.maxMessageSize != 0) {
            offer.maxMessageSize = *data.maxMessageSize;
        }
    }
    if (!offer.sections.empty()) {
        // The data section's candidates come first, then those of the other group members in group
        // order. transportIndex is left out of the loop because it is already in the list.
        std::vector<size_t> sources{transportIndex};
        if (offer.dataBundled) {
            for (const auto& mid : offer.bundleMids) {
                if (auto i = sectionByMid(mid); i && *i != transportIndex) sources.push_back(*i);
            }
        }
        for (size_t i : sources) {
            for (const auto& c : offer.sections[i].candidates) {
                // Bundled sections may repeat the same candidates; equal texts are kept once, at
                // their first position.
                if (std::find(offer.candidates.begin(), offer.candidates.end(), c) ==
                    offer.candidates.end()) {
                    offer.candidates.push_back(c);
                }
            }
        }
    }
    return offer;
}

uint64_t randomSessionId() {
    uint64_t id = 0;
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) == 1) {
        // Each step shifts the earlier bytes up by eight bits, so the eight bytes fill all 64
        // bits.
        for (unsigned char b : bytes) id = (id << 8) | b;
    } else {
        std::random_device rd;
        // The fallback joins two 32-bit draws. The first is widened before the shift, since
        // shifting a 32-bit value by 32 is undefined.
        id = (uint64_t{rd()} << 32) | rd();
    }
    // Clearing the top bit keeps the ID below 2^63, so a peer that reads it as a signed 64-bit
    // number sees no negative value.
    return id & 0x7FFFFFFFFFFFFFFFull;
}

AnswerParams makeAnswerParams(std::string iceUfrag, std::string icePwd,
                              std::string fingerprintSha256) {
    AnswerParams p;
    p.sessionId = randomSessionId();
    p.sessionVersion =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
    p.iceUfrag = std::move(iceUfrag);
    p.icePwd = std::move(icePwd);
    p.fingerprintSha256 = std::move(fingerprintSha256);
    return p;
}

// Expects an Offer that parseOffer returned: mids are echoed unchecked, and dataIndex must point
// into sections.
std::string writeAnswer(const Offer& offer, const AnswerParams& params) {
    std::string out;
    auto line = [&out](std::string_view s) {
        out += s;
        // Every line gets its CRLF here, the last one included, so callers append nothing.
        out += kCrlf;
    };
    line("v=0");
    line("o=- " + std::to_string(params.sessionId) + " " + std::to_string(params.sessionVersion) +
         " IN IP4 0.0.0.0");
    line("s=-");
    line("t=0 0");
    line("a=msid-semantic:WMS *");
    line("a=fingerprint:sha-256 " + params.fingerprintSha256);
    if (offer.extmapAllowMixed) line("a=extmap-allow-mixed");
    // Our group names the data section alone, because all other sections are rejected and a
    // rejected section must not be in it.
    if (offer.dataAccepted()) line("a=group:BUNDLE " + offer.dataMid);

    // One section is written per offered section in the same order, since a peer matches answer to
    // offer by position.
    for (size_t i = 0; i < offer.sections.size(); ++i) {
        const MediaSection& m = offer.sections[i];
        if (offer.dataIndex && *offer.dataIndex == i) {
            // Answered in the current form whichever form the offer used; an unbundled
            // data section is rejected by its port 0 alone.
            line(std::string("m=application ") + (offer.dataBundled ? "9" : "0") +
                 " UDP/DTLS/SCTP webrtc-datachannel");
            line("c=IN IP4 0.0.0.0");
            // The role comes from the same answerSetup() that dtlsClient() uses, so the text sent
            // and our DTLS side cannot disagree.
            line(std::string("a=setup:") + setupRoleName(offer.answerSetup()));
            line("a=mid:" + m.mid);
            line("a=sendrecv");
            line("a=sctp-port:" + std::to_string(kLocalSctpPort));
            line("a=max-message-size:" + std::to_string(kLocalMaxMessageSize));
            line("a=ice-ufrag:" + params.iceUfrag);
            line("a=ice-pwd:" + params.icePwd);
            continue;
        }
        // Anything else is rejected (RFC 3264 6: port 0, the offered formats kept).
        std::string mline = "m=" + m.media + " 0 " + m.proto;
        // The formats are repeated because an m= line needs at least one even when its section is
        // rejected.
        for (const auto& f : m.formats) mline += " " + f;
        line(mline);
        line("c=IN IP4 0.0.0.0");
        line("a=mid:" + m.mid);
    }
    return out;
}

}  // namespace rtc
