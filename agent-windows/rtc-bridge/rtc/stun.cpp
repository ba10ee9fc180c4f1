/*
 * Converts STUN datagrams to Message values and back. parse checks the framing, walks the
 * attributes once and notes where MESSAGE-INTEGRITY starts, but does not check the HMAC: a caller
 * that needs authentication calls verifyIntegrity afterwards with the same bytes and the key.
 * Writer appends attributes to one buffer and keeps the header's length current. MESSAGE-INTEGRITY
 * and then FINGERPRINT have to come last, as each covers the bytes before it; serialize keeps that
 * order.
 */
#include "rtc/stun.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

#include "rtc/crc32.h"

namespace rtc::stun {
namespace {

// RFC 8489 14.7: the FINGERPRINT is the CRC-32 xor'ed with this, so that it differs from
// a CRC that some other protocol sharing the port may append.
constexpr uint32_t kFingerprintXor = 0x5354554e;
// The output size of HMAC-SHA1, and so the exact length of a MESSAGE-INTEGRITY value.
constexpr size_t kHmacSize = 20;
// RFC 8489 14.3 and 14.8: USERNAME below 513 bytes, error reason below 763 bytes.
constexpr size_t kMaxUsername = 513;
constexpr size_t kMaxReason = 763;

// STUN fields are big-endian. These readers check no bounds; the caller must know that the bytes
// exist.
uint16_t rd16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}
uint32_t rd32(const uint8_t* p) {
    // The casts matter: a uint8_t is promoted to int, and shifting a byte of 0x80 or more by 24
    // would not fit a 32-bit int.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint64_t rd64(const uint8_t* p) {
    return uint64_t(rd32(p)) << 32 | rd32(p + 4);
}
void wr16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void wr32(uint8_t* p, uint32_t v) {
    // The shifts run 24, 16, 8, 0, so 0x01020304 is stored as 01 02 03 04.
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

// Message type bits (RFC 8489 5): method bits M0-M11 interleaved with class bits C0, C1.
uint16_t encodeType(MessageClass cls, uint16_t method) {
    // The class bits land at positions 4 and 8, between the method bits. Method 1 with class value
    // 2 gives 0x0001 | (2 << 7) = 0x0101.
    uint16_t c = static_cast<uint16_t>(cls);
    return uint16_t((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2) |
                    ((c & 1) << 4) | ((c & 2) << 7));
}

void decodeType(uint16_t t, MessageClass& cls, uint16_t& method) {
    // The inverse of encodeType: 0x0101 gives method 1 and class (0x0101 >> 7) & 2 = 2. Two class
    // bits allow just the values 0 to 3.
    method = uint16_t((t & 0x000F) | ((t & 0x00E0) >> 1) | ((t & 0x3E00) >> 2));
    cls = static_cast<MessageClass>(((t >> 4) & 1) | ((t >> 7) & 2));
}

Error malformed(const char* why) {
    return Error{std::string("malformed STUN message: ") + why};
}

// Decodes MAPPED-ADDRESS (xorred=false) or XOR-MAPPED-ADDRESS (RFC 8489 14.1, 14.2).
std::optional<Address> decodeAddress(const uint8_t* v, size_t len, bool xorred,
                                     const uint8_t* header) {
    // The first four bytes are a reserved byte, the family and the port; they must exist before
    // any is read.
    if (len < 4) return std::nullopt;
    uint8_t family = v[1];
    Address a;
    a.port = rd16(v + 2);
    // The port is masked with the upper half of the cookie. rd16 has already made it a host-order
    // number, so the cookie constant can be used directly.
    if (xorred) a.port ^= uint16_t(kMagicCookie >> 16);
    if (family == 0x01 && len == 8) {
        a.ipv6 = false;
        std::memcpy(a.ip.data(), v + 4, 4);
        // An IPv4 address is masked with the cookie alone, header bytes 4 to 7.
        if (xorred)
            for (int i = 0; i < 4; ++i) a.ip[i] ^= header[4 + i];
    } else if (family == 0x02 && len == 20) {
        a.ipv6 = true;
        std::memcpy(a.ip.data(), v + 4, 16);
        // The key is the magic cookie followed by the transaction ID: header bytes 4..19.
        if (xorred)
            for (int i = 0; i < 16; ++i) a.ip[i] ^= header[4 + i];
    } else {
        // An unknown family is refused, and so is a known one whose length does not fit it.
        return std::nullopt;
    }
    return a;
}

std::string hex(std::span<const uint8_t> b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

std::string addressText(const Address& a) {
    char buf[80];
    if (!a.ipv6) {
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", a.ip[0], a.ip[1], a.ip[2], a.ip[3],
                      a.port);
        return buf;
    }
    // All eight groups are written without "::" shortening, so the loopback address at port 80
    // reads [0:0:0:0:0:0:0:1]:80.
    std::string s = "[";
    for (int i = 0; i < 16; i += 2) {
        if (i) s += ':';
        std::snprintf(buf, sizeof buf, "%x", rd16(a.ip.data() + i));
        s += buf;
    }
    std::snprintf(buf, sizeof buf, "]:%u", a.port);
    return s + buf;
}

}  // namespace

std::string_view className(MessageClass c) {
    switch (c) {
        case MessageClass::Request:
            return "request";
        case MessageClass::Indication:
            return "indication";
        case MessageClass::SuccessResponse:
            return "success";
        case MessageClass::ErrorResponse:
            return "error";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

Result<Message> parse(std::span<const uint8_t> d) {
    // Has to come first: the header reads below rely on it, and so does the subtraction of
    // kHeaderSize, which would otherwise wrap.
    if (d.size() < kHeaderSize) return malformed("shorter than a header");
    const uint8_t* h = d.data();
    // STUN leaves the first two bits zero, which separates it from RTP on a shared port, where
    // they hold version 2.
    if ((h[0] & 0xC0) != 0) return malformed("top bits set");
    uint16_t type = rd16(h);
    size_t length = rd16(h + 2);
    if (rd32(h + 4) != kMagicCookie) return malformed("no magic cookie");
    if (length % 4 != 0) return malformed("length not a multiple of 4");
    // The length must match exactly, so trailing bytes are refused just like a cut-off message.
    if (length != d.size() - kHeaderSize) return malformed("length does not match datagram");

    Message m;
    decodeType(type, m.cls, m.method);
    std::memcpy(m.transactionId.data(), h + 8, 12);

    std::optional<Address> plainMapped;
    bool afterIntegrity = false;
    size_t pos = kHeaderSize;
    while (pos < d.size()) {
        if (d.size() - pos < 4) return malformed("truncated attribute header");
        uint16_t at = rd16(h + pos);
        size_t alen = rd16(h + pos + 2);
        // Values are padded to a multiple of four: a length of 5 occupies 8 bytes. The sum is done
        // in size_t, so 65535 rounds up to 65536 without wrapping.
        size_t padded = (alen + 3) & ~size_t(3);
        // Compares with what is left rather than adding to pos; the test above ensures that the
        // subtraction of 4 cannot wrap.
        if (padded > d.size() - pos - 4) return malformed("attribute runs past the end");
        const uint8_t* v = h + pos + 4;
        // Kept before pos moves on, because the CRC and the HMAC both cover the bytes up to the
        // start of their attribute.
        size_t attrStart = pos;
        pos += 4 + padded;

        // Stands before the type is looked at, so it also refuses a second FINGERPRINT.
        if (m.hasFingerprint) return malformed("attribute after FINGERPRINT");
        if (at == attr::kFingerprint) {
            if (alen != 4) return malformed("FINGERPRINT length");
            // CRC over everything before this attribute, with the header's length
            // already covering it (it does: FINGERPRINT must be last).
            uint32_t crc = crc32Update(0, h, attrStart) ^ kFingerprintXor;
            if (crc != rd32(v)) return malformed("FINGERPRINT mismatch");
            m.hasFingerprint = true;
            continue;
        }
        // RFC 8489 14.5: attributes after MESSAGE-INTEGRITY, other than FINGERPRINT,
        // are ignored.
        if (afterIntegrity) continue;
        switch (at) {
            case attr::kMessageIntegrity:
                if (alen != kHmacSize) return malformed("MESSAGE-INTEGRITY length");
                // Only the position is recorded, since no key is known here; a set offset does not
                // mean that the HMAC matched.
                m.integrityOffset = attrStart;
                afterIntegrity = true;
                break;
            case attr::kXorMappedAddress:
                // The first occurrence counts. A repeated address is skipped without being
                // decoded.
                if (!m.mappedAddress) {
                    m.mappedAddress = decodeAddress(v, alen, true, h);
                    if (!m.mappedAddress) return malformed("XOR-MAPPED-ADDRESS");
                }
                break;
            case attr::kMappedAddress:
                // Kept apart from the XOR form so that the latter wins whichever order the two
                // arrive in.
                if (!plainMapped) {
                    plainMapped = decodeAddress(v, alen, false, h);
                    if (!plainMapped) return malformed("MAPPED-ADDRESS");
                }
                break;
            case attr::kUsername:
                if (alen > kMaxUsername) return malformed("USERNAME too long");
                // The value carries no terminating zero, so the string is built from its length.
                if (!m.username) m.username.emplace(reinterpret_cast<const char*>(v), alen);
                break;
            case attr::kSoftware:
                if (!m.software) m.software.emplace(reinterpret_cast<const char*>(v), alen);
                break;
            case attr::kPriority:
                if (alen != 4) return malformed("PRIORITY length");
                if (!m.priority) m.priority = rd32(v);
                break;
            case attr::kUseCandidate:
                if (alen != 0) return malformed("USE-CANDIDATE length");
                m.useCandidate = true;
                break;
            case attr::kIceControlled:
                if (alen != 8) return malformed("ICE-CONTROLLED length");
                if (!m.iceControlled) m.iceControlled = rd64(v);
                break;
            case attr::kIceControlling:
                if (alen != 8) return malformed("ICE-CONTROLLING length");
                if (!m.iceControlling) m.iceControlling = rd64(v);
                break;
            case attr::kErrorCode: {
                if (alen < 4 || alen - 4 > kMaxReason) return malformed("ERROR-CODE length");
                // The hundreds digit is in the low three bits of the third byte and the rest in
                // the fourth: 4 and 1 make 401. Codes from 300 to 699 are accepted.
                int cls = v[2] & 0x07, num = v[3];
                if (cls < 3 || cls > 6 || num > 99) return malformed("ERROR-CODE value");
                if (!m.errorCode)
                    m.errorCode =
                        ErrorCode{cls * 100 + num,
                                  std::string(reinterpret_cast<const char*>(v + 4), alen - 4)};
                break;
            }
            case attr::kUnknownAttributes:
                if (alen % 2 != 0) return malformed("UNKNOWN-ATTRIBUTES length");
                // In a 420 response: the attributes the peer did not understand.
                if (m.cls == MessageClass::ErrorResponse)
                    for (size_t i = 0; i < alen; i += 2) m.unknownAttributes.push_back(rd16(v + i));
                break;
            default:
                // Types below 0x8000 must be understood by the receiver, so they are reported to
                // the caller; unknown ones from 0x8000 up may be ignored.
                if (at < 0x8000) m.unknownAttributes.push_back(at);
                break;
        }
    }
    // The plain address is a fallback for messages without the XOR form.
    if (!m.mappedAddress && plainMapped) m.mappedAddress = plainMapped;
    return m;
}

bool verifyIntegrity(std::span<const uint8_t> d, const Message& msg, std::string_view key) {
    // A message without the attribute counts as not authenticated.
    if (!msg.integrityOffset) return false;
    size_t off = *msg.integrityOffset;
    // The bounds are tested again because msg and d come in separately and nothing ties them to
    // each other.
    if (off < kHeaderSize || off + 4 + kHmacSize > d.size()) return false;
    // RFC 8489 14.5: the HMAC covers the message up to the attribute, with the header's
    // length adjusted to end right after MESSAGE-INTEGRITY (FINGERPRINT excluded).
    std::vector<uint8_t> copy(d.begin(), d.begin() + off);
    // The length is patched in a copy, leaving the datagram as it was. For an attribute at offset
    // 28 it becomes 28 + 4 + 20 - 20 = 32.
    wr16(copy.data() + 2, uint16_t(off + 4 + kHmacSize - kHeaderSize));
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned macLen = 0;
    if (!HMAC(EVP_sha1(), key.data(), int(key.size()), copy.data(), copy.size(), mac, &macLen) ||
        macLen != kHmacSize)
        return false;
    // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not
    // show how much of a guessed HMAC was right.
    return CRYPTO_memcmp(mac, d.data() + off + 4, kHmacSize) == 0;
}

// The cookie and transaction ID are written at once because addXorMappedAddress uses them as its
// mask.
Writer::Writer(MessageClass cls, uint16_t method, const TransactionId& tid) : buf_(kHeaderSize) {
    wr16(buf_.data(), encodeType(cls, method));
    wr32(buf_.data() + 4, kMagicCookie);
    std::memcpy(buf_.data() + 8, tid.data(), 12);
}

void Writer::setLength(size_t bodyLength) {
    // Counts the bytes after the header and is stored in 16 bits, so the body must stay below
    // 65536 bytes.
    wr16(buf_.data() + 2, uint16_t(bodyLength));
}

void Writer::addRaw(uint16_t type, std::span<const uint8_t> value) {
    size_t at = buf_.size();
    // The attribute's length field holds the unpadded size while the buffer grows by the padded
    // one: a 3-byte value takes 4 + 4 bytes and states 3.
    size_t padded = (value.size() + 3) & ~size_t(3);
    buf_.resize(at + 4 + padded, padding_);
    wr16(buf_.data() + at, type);
    wr16(buf_.data() + at + 2, uint16_t(value.size()));
    // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!value.empty()) std::memcpy(buf_.data() + at + 4, value.data(), value.size());
    setLength(buf_.size() - kHeaderSize);
}

void Writer::addString(uint16_t type, std::string_view value) {
    addRaw(type, {reinterpret_cast<const uint8_t*>(value.data()), value.size()});
}

void Writer::addU32(uint16_t type, uint32_t v) {
    uint8_t b[4];
    wr32(b, v);
    addRaw(type, b);
}

void Writer::addU64(uint16_t type, uint64_t v) {
    uint8_t b[8];
    // The upper half goes first, which gives the big-endian order that rd64 expects.
    wr32(b, uint32_t(v >> 32));
    wr32(b + 4, uint32_t(v));
    addRaw(type, b);
}

void Writer::addXorMappedAddress(const Address& a) {
    // The zero fill also sets the reserved first byte.
    uint8_t b[20] = {};
    b[1] = a.ipv6 ? 0x02 : 0x01;
    wr16(b + 2, uint16_t(a.port ^ (kMagicCookie >> 16)));
    // XOR all 16 address bytes with the cookie and transaction ID (the header's bytes 4 to
    // 19), then send 4 or 16 of them. A loop over a fixed count keeps every index visibly
    // inside b; with the count depending on the family, GCC 12's vectoriser at -O3 could
    // no longer prove that and warned of a write past its end.
    static_assert(sizeof b == 4 + sizeof a.ip && kHeaderSize >= 4 + sizeof a.ip);
    for (size_t i = 0; i < a.ip.size(); ++i) b[4 + i] = a.ip[i] ^ buf_[4 + i];
    const size_t n = a.ipv6 ? 16 : 4;
    addRaw(attr::kXorMappedAddress, {b, 4 + n});
}

// 487 is stored as 4 and 87; parse puts them together again as 4 * 100 + 87.
void Writer::addErrorCode(const ErrorCode& e) {
    std::vector<uint8_t> b(4 + e.reason.size());
    b[2] = uint8_t(e.code / 100);
    b[3] = uint8_t(e.code % 100);
    std::memcpy(b.data() + 4, e.reason.data(), e.reason.size());
    addRaw(attr::kErrorCode, b);
}

void Writer::addUnknownAttributes(std::span<const uint16_t> types) {
    std::vector<uint8_t> b(types.size() * 2);
    for (size_t i = 0; i < types.size(); ++i) wr16(b.data() + 2 * i, types[i]);
    addRaw(attr::kUnknownAttributes, b);
}

// Goes after all attributes it should protect: only FINGERPRINT may follow, and parse ignores
// anything else behind it.
void Writer::addMessageIntegrity(std::string_view key) {
    size_t at = buf_.size();
    // The length must already count the attribute when the HMAC is computed.
    setLength(at + 4 + kHmacSize - kHeaderSize);
    uint8_t mac[EVP_MAX_MD_SIZE] = {};
    unsigned macLen = 0;
    HMAC(EVP_sha1(), key.data(), int(key.size()), buf_.data(), at, mac, &macLen);
    // addRaw sets the length once more, to the same value the HMAC was computed over.
    addRaw(attr::kMessageIntegrity, {mac, kHmacSize});
}

void Writer::addFingerprint() {
    size_t at = buf_.size();
    // The 8 bytes are the attribute's header and its CRC. The length field is itself part of the
    // CRC, so it has to be final before the sum is taken.
    setLength(at + 8 - kHeaderSize);
    uint32_t crc = crc32Update(0, buf_.data(), at) ^ kFingerprintXor;
    addU32(attr::kFingerprint, crc);
}

// What is signed depends on the arguments alone; the integrityOffset and hasFingerprint of a
// parsed Message are not consulted.
std::vector<uint8_t> serialize(const Message& m, std::optional<std::string_view> integrityKey,
                               bool fingerprint) {
    Writer w(m.cls, m.method, m.transactionId);
    if (m.software) w.addString(attr::kSoftware, *m.software);
    if (m.errorCode) w.addErrorCode(*m.errorCode);
    if (!m.unknownAttributes.empty()) w.addUnknownAttributes(m.unknownAttributes);
    if (m.mappedAddress) w.addXorMappedAddress(*m.mappedAddress);
    if (m.priority) w.addU32(attr::kPriority, *m.priority);
    if (m.useCandidate) w.addFlag(attr::kUseCandidate);
    if (m.iceControlled) w.addU64(attr::kIceControlled, *m.iceControlled);
    if (m.iceControlling) w.addU64(attr::kIceControlling, *m.iceControlling);
    if (m.username) w.addString(attr::kUsername, *m.username);
    // An empty key still adds the attribute; only an absent one leaves it out.
    if (integrityKey) w.addMessageIntegrity(*integrityKey);
    if (fingerprint) w.addFingerprint();
    return w.take();
}

TransactionId randomTransactionId() {
    TransactionId t{};
    if (RAND_bytes(t.data(), int(t.size())) != 1) {
        // The CSPRNG failing is not something a peer can cause; a zero ID still works
        // for a single transaction but would collide, so report it loudly.
        std::fprintf(stderr, "rtc: RAND_bytes failed for a STUN transaction ID\n");
    }
    return t;
}

std::string Message::toString() const {
    std::string s = method == kMethodBinding ? "Binding" : "method " + std::to_string(method);
    s += ' ';
    s += className(cls);
    s += " tid=" + hex(transactionId);
    if (username) s += " USERNAME=" + *username;
    if (priority) s += " PRIORITY=" + std::to_string(*priority);
    if (useCandidate) s += " USE-CANDIDATE";
    if (iceControlled) s += " ICE-CONTROLLED=" + std::to_string(*iceControlled);
    if (iceControlling) s += " ICE-CONTROLLING=" + std::to_string(*iceControlling);
    if (mappedAddress) s += " MAPPED=" + addressText(*mappedAddress);
    if (errorCode) s += " ERROR=" + std::to_string(errorCode->code) + " " + errorCode->reason;
    // This and the next mark show presence: parse has checked a FINGERPRINT it reports, but not
    // the HMAC.
    if (integrityOffset) s += " MESSAGE-INTEGRITY";
    if (hasFingerprint) s += " FINGERPRINT";
    return s;
}

}  // namespace rtc::stun
