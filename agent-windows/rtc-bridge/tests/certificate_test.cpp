/*
 * Tests the self-signed certificate used for WebRTC: its validity dates, its X.509 fields, its
 * serial number and its fingerprint. The date rule is checked first as pure calendar arithmetic
 * through certificateNotAfter, then once more on a generated certificate. The other tests generate
 * certificates and read them back through OpenSSL, so the expected values do not come from the
 * class under test.
 */
#include "rtc/certificate.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>

namespace rtc {
namespace {

using namespace std::chrono;

sys_seconds at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
    return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

struct NotAfterCase {
    sys_seconds created;
    sys_seconds notAfter;
};

// The end date is the same day number one month later, minus one day, with the time of day kept. A
// day missing from the target month runs on into the next one: January 30, 2025 becomes "February
// 30", which is March 2, and ends on March 1. Clamping to the month's last day instead would give
// February 27.
TEST(CertificateNotAfter, CalendarMonthLessOneDayWithOverflowCarried) {
    const NotAfterCase cases[] = {
        {at(2025, 1, 15, 8, 30, 5), at(2025, 2, 14, 8, 30, 5)},
        {at(2025, 1, 1), at(2025, 1, 31)},
        // "Feb 31" carries to Mar 3 (Mar 2 in a leap year), then one day back.
        {at(2025, 1, 31, 12, 34, 56), at(2025, 3, 2, 12, 34, 56)},
        {at(2024, 1, 31, 23, 59, 59), at(2024, 3, 1, 23, 59, 59)},
        {at(2025, 1, 30), at(2025, 3, 1)},
        {at(2024, 1, 30), at(2024, 2, 29)},
        {at(2025, 1, 29), at(2025, 2, 28)},
        {at(2024, 1, 29), at(2024, 2, 28)},
        {at(2025, 3, 31), at(2025, 4, 30)},
        {at(2025, 10, 31), at(2025, 11, 30)},
        {at(2025, 2, 28), at(2025, 3, 27)},
        {at(2024, 2, 29), at(2024, 3, 28)},
        // Across the year.
        {at(2025, 12, 15), at(2026, 1, 14)},
        {at(2025, 12, 31), at(2026, 1, 30)},
        {at(2025, 11, 30), at(2025, 12, 29)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(certificateNotAfter(c.created), c.notAfter)
            << "created " << c.created.time_since_epoch().count();
    }
}

// OpenSSL returns a negative length when the name has no common name, which becomes an empty
// string here.
std::string commonName(const X509_NAME* name) {
    char buf[256] = {};
    int n = X509_NAME_get_text_by_NID(name, NID_commonName, buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// struct tm counts years from 1900 and months from 0, so February 2025 arrives as 125 and 1. The
// check is an EXPECT because ASSERT cannot be used in a function that returns a value.
sys_seconds asSysSeconds(const ASN1_TIME* t) {
    struct tm tm {};
    EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
    return at(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
              static_cast<unsigned>(tm.tm_mday), tm.tm_hour, tm.tm_min, tm.tm_sec);
}

TEST(Certificate, Fields) {
    // The extra 250 ms must vanish, as certificate times hold whole seconds.
    const auto now = system_clock::time_point{at(2025, 1, 31, 10, 0, 0)} + milliseconds{250};
    auto generated = Certificate::generate(now);
    ASSERT_TRUE(generated) << generated.message();
    const Certificate& c = *generated.value();
    X509* x = c.x509();

    EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
    EXPECT_EQ(commonName(X509_get_subject_name(x)), "WebRTC");
    EXPECT_EQ(commonName(X509_get_issuer_name(x)), "WebRTC");
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x)), 1);
    EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);

    // The key is borrowed from the certificate and must not be freed.
    EVP_PKEY* pub = X509_get0_pubkey(x);
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
    char group[64] = {};
    size_t groupLen = 0;
    ASSERT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, &groupLen), 1);
    EXPECT_STREQ(group, "prime256v1");
    // Self-signed: the certificate's own key verifies it.
    EXPECT_EQ(X509_verify(x, pub), 1);

    // Validity starts one day before creation, but the end is counted from creation itself:
    // January 31 leads to March 2, whereas counting from January 30 would give March 1.
    EXPECT_EQ(asSysSeconds(X509_get0_notBefore(x)), at(2025, 1, 30, 10, 0, 0));
    EXPECT_EQ(asSysSeconds(X509_get0_notAfter(x)), at(2025, 3, 2, 10, 0, 0));
}

TEST(Certificate, SerialIsRandomPositiveAndBelowTheBound) {
    BIGNUM* bound = BN_new();
    // Builds 2^130 - 1 as an exclusive limit, so the largest serial that passes is 2^130 - 2.
    ASSERT_EQ(BN_set_bit(bound, 130), 1);
    ASSERT_EQ(BN_sub_word(bound, 1), 1);
    std::set<std::string> serials;
    int wideSerials = 0;
    for (int i = 0; i < 8; ++i) {
        auto c = Certificate::generate();
        ASSERT_TRUE(c) << c.message();
        // Passing nullptr allocates a new BIGNUM, which this loop frees on each pass.
        BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(c.value()->x509()), nullptr);
        ASSERT_NE(serial, nullptr);
        EXPECT_FALSE(BN_is_negative(serial));
        EXPECT_FALSE(BN_is_zero(serial));
        EXPECT_LT(BN_cmp(serial, bound), 0);
        // A uniform 130-bit value has 120 bits or fewer about once in 1024 draws, so six wide
        // serials out of eight leaves ample margin.
        if (BN_num_bits(serial) > 120) ++wideSerials;
        char* hex = BN_bn2hex(serial);
        // The set copies the text, so the OpenSSL buffer can be released right after.
        serials.insert(hex);
        OPENSSL_free(hex);
        BN_free(serial);
    }
    BN_free(bound);
    EXPECT_EQ(serials.size(), 8u);
    // Drawn from the whole range: almost all serials use well over 120 of the 130 bits.
    EXPECT_GE(wideSerials, 6);
}

TEST(Certificate, FingerprintIsUpperHexSha256OfTheDer) {
    auto generated = Certificate::generate();
    ASSERT_TRUE(generated) << generated.message();
    const Certificate& c = *generated.value();
    EXPECT_TRUE(std::regex_match(c.fingerprint(), std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}")))
        << c.fingerprint();

    unsigned char* der = nullptr;
    // With a null output pointer i2d_X509 allocates the buffer, which the test then owns.
    int len = i2d_X509(c.x509(), &der);
    ASSERT_GT(len, 0);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    ASSERT_EQ(EVP_Digest(der, static_cast<size_t>(len), md, &mdLen, EVP_sha256(), nullptr), 1);
    OPENSSL_free(der);
    EXPECT_EQ(c.fingerprint(), colonHex(std::vector<uint8_t>(md, md + mdLen)));

    auto other = Certificate::generate();
    ASSERT_TRUE(other);
    EXPECT_NE(other.value()->fingerprint(), c.fingerprint());
}

// Hash names match in any letter case but need the hyphen, so "sha256" is rejected like an unknown
// algorithm.
TEST(Certificate, DigestByHashName) {
    auto generated = Certificate::generate();
    ASSERT_TRUE(generated);
    X509* x = generated.value()->x509();
    const std::pair<const char*, size_t> known[] = {
        {"sha-1", 20},   {"sha-224", 28}, {"sha-256", 32},
        {"SHA-256", 32}, {"sha-384", 48}, {"Sha-512", 64},
    };
    for (const auto& [name, size] : known) {
        auto d = certificateDigest(x, name);
        ASSERT_TRUE(d) << name << ": " << d.message();
        EXPECT_EQ(d.value().size(), size) << name;
    }
    EXPECT_EQ(colonHex(certificateDigest(x, "sha-256").value()), generated.value()->fingerprint());
    for (const char* bad : {"md5", "sha256", "", "sha-3"}) {
        EXPECT_FALSE(certificateDigest(x, bad)) << bad;
    }
}

// Colons go only between bytes, and each byte keeps its leading zero, so 0x0a is written 0A.
TEST(ColonHex, Format) {
    EXPECT_EQ(colonHex({}), "");
    EXPECT_EQ(colonHex({0x00}), "00");
    EXPECT_EQ(colonHex({0x0a, 0xbc, 0xff}), "0A:BC:FF");
}

}  // namespace
}  // namespace rtc
