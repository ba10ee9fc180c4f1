// A phone's offer: read it, and when it is taken, write our answer and read that back.
// The answer must be SDP our own reader takes, with the offer's sections in order and
// what we promise about the data channel.
#include <string>

#include "check.h"
#include "rtc/candidate.h"
#include "rtc/sdp.h"
#include "tests/support/answer_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parsed = rtc::parseOffer(fuzz::text(data, size));
    if (!parsed) return 0;
    const rtc::Offer& offer = parsed.value();

    // Every candidate the offer hands on goes to the ICE agent's reader next.
    for (const std::string& c : offer.candidates) {
        FUZZ_CHECK(c.rfind("candidate:", 0) == 0);
        (void)rtc::parseRemoteCandidate(c, {offer.iceUfrag});
    }
    for (const rtc::Fingerprint& fp : offer.fingerprints) (void)fp.toString();
    if (offer.dataIndex) {
        FUZZ_CHECK(*offer.dataIndex < offer.sections.size());
        FUZZ_CHECK(offer.sections[*offer.dataIndex].isData);
    }
    FUZZ_CHECK(offer.maxMessageSize != 0);

    const rtc::AnswerParams ours = rtc::testing::fixedAnswerParams();
    const std::string answer = rtc::writeAnswer(offer, ours);
    // CRLF lines throughout.
    FUZZ_CHECK(answer.size() >= 2 && answer.compare(answer.size() - 2, 2, "\r\n") == 0);
    for (size_t i = answer.find('\n'); i != std::string::npos; i = answer.find('\n', i + 1))
        FUZZ_CHECK(i > 0 && answer[i - 1] == '\r');

    // An offer without media sections gets an answer without any, and so without a
    // transport to read back.
    if (offer.sections.empty()) {
        FUZZ_CHECK(!offer.dataAccepted() && answer.find("\r\nm=") == std::string::npos);
        return 0;
    }
    auto reread = rtc::parseOffer(answer);
    FUZZ_CHECK_SAYING(reread.isOk(), reread.message() + "\n" + answer);
    const rtc::Offer& back = reread.value();
    FUZZ_CHECK(back.sections.size() == offer.sections.size());
    for (size_t i = 0; i < offer.sections.size(); ++i) {
        FUZZ_CHECK(back.sections[i].mid == offer.sections[i].mid);
        FUZZ_CHECK(back.sections[i].media ==
                   (offer.dataIndex == i ? "application" : offer.sections[i].media));
        // Every section but an accepted data section is rejected.
        FUZZ_CHECK((back.sections[i].port != 0) == (offer.dataAccepted() && offer.dataIndex == i));
    }
    FUZZ_CHECK(back.fingerprints.size() == 1);
    FUZZ_CHECK(back.fingerprints[0].toString() == "sha-256 " + ours.fingerprintSha256);
    FUZZ_CHECK(back.dataAccepted() == offer.dataAccepted());
    if (offer.dataAccepted()) {
        FUZZ_CHECK(back.dataMid == offer.dataMid);
        FUZZ_CHECK(back.bundleMids.size() == 1 && back.bundleMids[0] == offer.dataMid);
        FUZZ_CHECK(back.iceUfrag == ours.iceUfrag && back.icePwd == ours.icePwd);
        FUZZ_CHECK(back.setup == offer.answerSetup());
        FUZZ_CHECK(back.sctpPort == rtc::kLocalSctpPort);
        FUZZ_CHECK(back.maxMessageSize == rtc::kLocalMaxMessageSize);
    } else {
        FUZZ_CHECK(back.bundleMids.empty());
    }
    return 0;
}
