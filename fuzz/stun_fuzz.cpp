// A datagram that looks like STUN: parsed, checked with a fixed short-term password as a
// connectivity check is, and what was read written again and read back the same.
#include <span>
#include <string>
#include <vector>

#include "check.h"
#include "rtc/stun.h"

namespace {

// The password of the RFC 5769 sample request in the seed corpus, so that its integrity
// passes and mutations explore both outcomes.
constexpr std::string_view kPassword = "VOkJxbRl1RmTxUk/WvJxBt";

bool sameFields(const rtc::stun::Message& a, const rtc::stun::Message& b) {
    const bool errorsEqual = a.errorCode.has_value() == b.errorCode.has_value() &&
                             (!a.errorCode || (a.errorCode->code == b.errorCode->code &&
                                               a.errorCode->reason == b.errorCode->reason));
    return a.cls == b.cls && a.method == b.method && a.transactionId == b.transactionId &&
           a.mappedAddress == b.mappedAddress && a.username == b.username &&
           a.priority == b.priority && a.useCandidate == b.useCandidate &&
           a.iceControlled == b.iceControlled && a.iceControlling == b.iceControlling &&
           a.software == b.software && errorsEqual;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> datagram(data, size);
    auto parsed = rtc::stun::parse(datagram);
    if (!parsed) return 0;
    const rtc::stun::Message& m = parsed.value();
    (void)m.toString();
    // What the ICE agent does with a request or a response: check its integrity.
    const bool authentic = rtc::stun::verifyIntegrity(datagram, m, kPassword);
    FUZZ_CHECK(!authentic || m.integrityOffset.has_value());
    if (m.integrityOffset) FUZZ_CHECK(*m.integrityOffset >= rtc::stun::kHeaderSize);

    // Written again (with integrity and fingerprint), it reads back the same.
    const std::vector<uint8_t> out = rtc::stun::serialize(m, kPassword, true);
    if (out.size() - rtc::stun::kHeaderSize > 0xFFFF) return 0;  // past what a length says
    auto again = rtc::stun::parse(out);
    FUZZ_CHECK(again.isOk());
    FUZZ_CHECK(sameFields(m, again.value()));
    FUZZ_CHECK(again.value().hasFingerprint);
    // A 420 response carries its list of attributes back.
    if (m.cls == rtc::stun::MessageClass::ErrorResponse)
        FUZZ_CHECK(again.value().unknownAttributes == m.unknownAttributes);
    FUZZ_CHECK(rtc::stun::verifyIntegrity(out, again.value(), kPassword));
    FUZZ_CHECK(!rtc::stun::verifyIntegrity(out, again.value(), "another password"));
    return 0;
}
