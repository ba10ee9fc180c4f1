// A phone's candidate text, as a "candidate" command or an offer's a=candidate line hands
// it to the stack. A candidate the stack keeps, written out again, reads back the same.
#include <string>
#include <vector>

#include "check.h"
#include "rtc/candidate.h"

namespace {

using rtc::RemoteCandidateOutcome;

bool sameCandidate(const rtc::RemoteCandidate& a, const rtc::RemoteCandidate& b) {
    return a.foundation == b.foundation && a.component == b.component &&
           a.transport == b.transport && a.priority == b.priority && a.address == b.address &&
           a.port == b.port && a.type == b.type && a.relatedAddress == b.relatedAddress &&
           a.relatedPort == b.relatedPort && a.ufrag == b.ufrag && a.tcpType == b.tcpType &&
           a.ip.has_value() == b.ip.has_value() && (!a.ip || *a.ip == *b.ip);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::text(data, size);
    // The user fragments of the seed offers, so that the "ufrag" extension both matches
    // and does not.
    const std::vector<std::string> ufrags{"phoneUfrag", "E4Pv"};
    const rtc::RemoteCandidateResult r = rtc::parseRemoteCandidate(text, ufrags);
    switch (r.outcome) {
        case RemoteCandidateOutcome::Refused:
            FUZZ_CHECK(!r.error.empty());
            return 0;
        case RemoteCandidateOutcome::EndOfCandidates:
            return 0;
        case RemoteCandidateOutcome::Discarded:
            return 0;
        case RemoteCandidateOutcome::Accepted:
        case RemoteCandidateOutcome::NeedsMdns:
            break;
    }
    const rtc::RemoteCandidate& c = r.candidate;
    if (r.outcome == RemoteCandidateOutcome::NeedsMdns) FUZZ_CHECK(!c.ip);
    if (c.ufrag) FUZZ_CHECK(*c.ufrag == ufrags[0] || *c.ufrag == ufrags[1]);
    // An address read from text writes back as text that reads the same.
    if (c.ip) FUZZ_CHECK(rtc::net::IpAddress::parse(c.ip->toString()) == c.ip);

    const std::string written = "candidate:" + c.toString();
    const rtc::RemoteCandidateResult again = rtc::parseRemoteCandidate(written, ufrags);
    FUZZ_CHECK(again.outcome == r.outcome);
    FUZZ_CHECK(sameCandidate(again.candidate, c));
    return 0;
}
