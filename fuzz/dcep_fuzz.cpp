// A DCEP message from the phone's SCTP stream 0-n. The reader takes only exact layouts,
// so whatever it takes writes back byte for byte.
#include <string>
#include <variant>

#include "check.h"
#include "rtc/dcep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes = fuzz::text(data, size);
    auto parsed = rtc::parseDcep(bytes);
    if (!parsed) {
        FUZZ_CHECK(!parsed.message().empty());
        return 0;
    }
    if (std::holds_alternative<rtc::DcepAck>(parsed.value())) {
        FUZZ_CHECK(rtc::serializeDcepAck() == bytes);
        return 0;
    }
    const auto& open = std::get<rtc::DcepOpen>(parsed.value());
    (void)open.toString();
    (void)open.reliability();
    FUZZ_CHECK(rtc::serializeDcepOpen(open) == bytes);
    return 0;
}
