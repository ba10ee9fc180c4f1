/*
 * Creates a self-signed ECDSA P-256 certificate through OpenSSL, along with its SHA-256
 * fingerprint as colon-separated hex. Certificate::generate makes the key, fills in serial,
 * validity and name, signs, and then takes the digest. The OpenSSL objects sit in unique_ptrs
 * until the end, so an early error return frees them; on success the Certificate takes them over.
 * Failures come back as an Error carrying OpenSSL's own reason where there is one.
 */
#include "rtc/certificate.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cctype>

namespace rtc {
namespace {

// These deleters let unique_ptr call the matching OpenSSL free function, which generate() relies
// on at its many early returns.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
struct NameFree {
    void operator()(X509_NAME* p) const { X509_NAME_free(p); }
};

// The serial number is drawn below 2^130 - 1: wide enough that two certificates never
// share one, and always positive as RFC 5280 4.1.2.2 asks.
constexpr int kSerialBits = 130;

Error opensslError(std::string what) {
    // Takes the oldest queued error as the reason, then empties the rest of this thread's queue so
    // that a later failure is not explained by a stale entry.
    unsigned long code = ERR_get_error();
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        what += ": ";
        what += buf;
    }
    ERR_clear_error();
    return Error{std::move(what)};
}

// Names match in any letter case. An unknown one gives nullptr, which certificateDigest turns into
// an Error. The cast to unsigned char matters because std::tolower is undefined for negative
// values.
const EVP_MD* digestByName(std::string_view algorithm) {
    std::string name(algorithm);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "sha-1") return EVP_sha1();
    if (name == "sha-224") return EVP_sha224();
    if (name == "sha-256") return EVP_sha256();
    if (name == "sha-384") return EVP_sha384();
    if (name == "sha-512") return EVP_sha512();
    return nullptr;
}

bool setTime(ASN1_TIME* field, std::chrono::sys_seconds t) {
    return ASN1_TIME_set(field, static_cast<time_t>(t.time_since_epoch().count())) != nullptr;
}

}  // namespace

// One calendar month after creation, less a day, at the same time of day: March 15 gives April 14.
// January 31, 2025 goes through "February 31", which counts on to March 3, and ends at March 2.
// December carries into the next year.
std::chrono::sys_seconds certificateNotAfter(std::chrono::sys_seconds created) {
    using namespace std::chrono;
    const sys_days day = floor<days>(created);
    const seconds timeOfDay = created - day;
    const year_month_day ymd{day};
    const year_month nextMonth = ymd.year() / ymd.month() + months{1};
    // sys_days of an invalid date like Feb 31 counts on from the month's first day
    // ([time.cal.ymd.members]), which is exactly the carry into the following month.
    const year_month_day shifted = nextMonth / ymd.day();
    return sys_days{shifted} - days{1} + timeOfDay;
}

Result<std::vector<uint8_t>> certificateDigest(X509* cert, std::string_view algorithm) {
    const EVP_MD* md = digestByName(algorithm);
    if (!md) return Error{"unsupported fingerprint hash " + std::string(algorithm)};
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_digest(cert, md, buf, &len) != 1) return opensslError("certificate digest failed");
    return std::vector<uint8_t>(buf, buf + len);
}

// High nibble first, in upper case: the bytes 0A FF become "0A:FF". Empty input gives an empty
// string.
std::string colonHex(const std::vector<uint8_t>& bytes) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ':';
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0xF];
    }
    return out;
}

Result<std::shared_ptr<const Certificate>> Certificate::generate(
    std::chrono::system_clock::time_point now) {
    // Drops errors left by earlier OpenSSL calls on this thread, which opensslError would
    // otherwise report as the cause here.
    ERR_clear_error();
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
    if (!key) return opensslError("ECDSA P-256 key generation failed");

    std::unique_ptr<X509, X509Free> cert(X509_new());
    if (!cert) return opensslError("X509_new failed");
    if (X509_set_version(cert.get(), X509_VERSION_3) != 1) {
        return opensslError("setting the certificate version failed");
    }

    std::unique_ptr<BIGNUM, BnFree> limit(BN_new());
    std::unique_ptr<BIGNUM, BnFree> serial(BN_new());
    // Setting bit 130 makes 2^130, and subtracting 1 gives the exclusive upper limit for the draw.
    if (!limit || !serial || BN_set_bit(limit.get(), kSerialBits) != 1 ||
        BN_sub_word(limit.get(), 1) != 1) {
        return opensslError("serial number setup failed");
    }
    // BN_rand_range can return 0, so the draw repeats until the serial is positive.
    do {
        if (BN_rand_range(serial.get(), limit.get()) != 1) {
            return opensslError("serial number generation failed");
        }
    } while (BN_is_zero(serial.get()));
    // Writes into the serial number the certificate already owns, so there is no new object to
    // free.
    if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
        return opensslError("setting the serial number failed");
    }

    // Both validity ends derive from this one whole-second time. The backdating shifts notBefore
    // only and does not shorten the end.
    const auto created = std::chrono::floor<std::chrono::seconds>(now);
    if (!setTime(X509_getm_notBefore(cert.get()), created - kCertificateBackdate) ||
        !setTime(X509_getm_notAfter(cert.get()), certificateNotAfter(created))) {
        return opensslError("setting the validity failed");
    }

    std::unique_ptr<X509_NAME, NameFree> name(X509_NAME_new());
    static const unsigned char kCommonName[] = "WebRTC";
    // Subject and issuer get the same name because the certificate is self-signed. Both setters
    // copy it, so name is still freed here. The length leaves out the terminating NUL.
    if (!name ||
        X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8, kCommonName,
                                   static_cast<int>(sizeof kCommonName - 1), -1, 0) != 1 ||
        X509_set_subject_name(cert.get(), name.get()) != 1 ||
        X509_set_issuer_name(cert.get(), name.get()) != 1) {
        return opensslError("setting the certificate name failed");
    }
    if (X509_set_pubkey(cert.get(), key.get()) != 1) return opensslError("X509_set_pubkey failed");
    // Signing must follow every field change, since the signature covers them. X509_sign returns
    // the signature's size, hence the test for zero or less instead of for 1.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
        return opensslError("signing the certificate failed");
    }

    // Taken after signing because the digest covers the whole certificate, signature included.
    auto digest = certificateDigest(cert.get(), "sha-256");
    if (!digest) return digest.error();
    std::string fingerprint = colonHex(digest.value());
    // release() hands both pointers to the Certificate, whose destructor frees them from now on.
    return std::shared_ptr<const Certificate>(
        new Certificate(key.release(), cert.release(), std::move(fingerprint)));
}

// Takes ownership of key and cert; the caller must not free them afterwards.
Certificate::Certificate(EVP_PKEY* key, X509* cert, std::string fingerprint)
    : key_(key), cert_(cert), fingerprint_(std::move(fingerprint)) {}

Certificate::~Certificate() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
}

}  // namespace rtc
