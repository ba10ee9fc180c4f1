// The DTLS identity of one connection: a fresh ECDSA P-256 key and a self-signed X.509 v3
// certificate (common name "WebRTC"), whose SHA-256 fingerprint goes into our answer.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/result.h"

namespace rtc {

// Validity starts one day before creation, so a phone whose clock is a little behind
// still takes the certificate.
constexpr std::chrono::hours kCertificateBackdate{24};

// The end of validity for a certificate made at `created` (UTC): one calendar month later,
// less one day. The month is added to the calendar date with the day number kept, and a
// day the next month lacks carries over into the month after (Jan 31 -> "Feb 31" = Mar 3,
// or Mar 2 in a leap year), then one day is taken off. The time of day is kept.
std::chrono::sys_seconds certificateNotAfter(std::chrono::sys_seconds created);

// The digest of a certificate's DER encoding with a hash named as in SDP ("sha-1",
// "sha-224", "sha-256", "sha-384", "sha-512"; any letter case). Fails for other names.
Result<std::vector<uint8_t>> certificateDigest(X509* cert, std::string_view algorithm);

// Upper-case hex bytes joined by colons: "AB:CD:...".
std::string colonHex(const std::vector<uint8_t>& bytes);

class Certificate {
  public:
    // A fresh key and certificate, valid from `now` - 1 day to certificateNotAfter(now).
    static Result<std::shared_ptr<const Certificate>> generate(
        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

    ~Certificate();
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    X509* x509() const { return cert_; }
    EVP_PKEY* privateKey() const { return key_; }
    // The SHA-256 fingerprint as the answer carries it: "AB:CD:..." (32 bytes).
    const std::string& fingerprint() const { return fingerprint_; }

  private:
    Certificate(EVP_PKEY* key, X509* cert, std::string fingerprint);

    EVP_PKEY* key_;
    X509* cert_;
    std::string fingerprint_;
};

}  // namespace rtc
