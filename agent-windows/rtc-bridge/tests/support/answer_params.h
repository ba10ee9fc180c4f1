// Our side of an answer, fixed, for the tests and the SDP fuzzer that compare or read
// answers whole.
#pragma once

#include "rtc/sdp.h"

namespace rtc::testing {

inline AnswerParams fixedAnswerParams() {
    AnswerParams p;
    p.sessionId = 4611731400430051336ull;
    p.sessionVersion = 1765780000;
    p.iceUfrag = "AbCdEfGhIjKlMnOp";
    p.icePwd = "QrStUvWxYzAbCdEfGhIjKlMnOpQrStUv";
    p.fingerprintSha256 =
        "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:"
        "AB:CD:EF";
    return p;
}

}  // namespace rtc::testing
