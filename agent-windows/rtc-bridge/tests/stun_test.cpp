/*
 * Checks the STUN codec and its checksums against published vectors, then against damaged input.
 * Fixed byte strings go through parse and verifyIntegrity, and the same messages are rebuilt with
 * Writer or serialize and compared with the original bytes. Parsing and integrity are separate
 * steps: parse checks structure and any fingerprint, and verifyIntegrity then needs the raw bytes,
 * the parsed message and the password. The last tests cut, corrupt and mislabel datagrams to show
 * that parse refuses them, or that what it accepts is consistent.
 */
#include "rtc/stun.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "rtc/crc32.h"

namespace rtc::stun {
namespace {

// Turns hex text into bytes and skips other characters, so vectors can be spaced into words. An
// unpaired digit at the end is dropped.
std::vector<uint8_t> hex(std::string_view s) {
    std::vector<uint8_t> out;
    int hi = -1;
    for (char c : s) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        // hi holds the first digit of a pair, and -1 means none is waiting. For "b7" it becomes
        // 11, and the 7 then completes 0xb7.
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(uint8_t(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

// RFC 5769 test vectors.
const std::string kPassword = "VOgYmcXo6WrTqBz/QlBxDz";
const std::vector<uint8_t> kTid = hex("b7e7a701 bc34d686 fa87dfae");

// The header's length 0x58 is 88, the bytes after the 20-byte header, for 108 in total. USERNAME
// has nine bytes of text and three of padding (0x20), which its own length of 9 leaves out.
const std::vector<uint8_t> kRequest =
    hex("00010058 2112a442 b7e7a701 bc34d686 fa87dfae"
        "80220010 5354554e 20746573 7420636c 69656e74"
        "00240004 6e0001ff"
        "80290008 932ff9b1 51263b36"
        "00060009 6576746a 3a683676 59202020"
        "00080014 9aeaa70c bfd8cb56 781ef2b5 b2d3f249 c1b571a2"
        "80280004 e57a3bcf");

// The address is stored XORed with the magic cookie: 0xa147 ^ 0x2112 is 0x8055, port 32853, and
// 0xe112a643 ^ 0x2112a442 is 0xc0000201, or 192.0.2.1.
const std::vector<uint8_t> kResponseV4 =
    hex("0101003c 2112a442 b7e7a701 bc34d686 fa87dfae"
        "8022000b 74657374 20766563 746f7220"
        "00200008 0001a147 e112a643"
        "00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7"
        "80280004 c07d4c96");

// An IPv6 address is XORed with the cookie followed by the transaction ID, so decoding needs the
// header: 0x0113a9fa ^ 0x2112a442 gives 0x20010db8, and the next word uses 0xb7e7a701.
const std::vector<uint8_t> kResponseV6 =
    hex("01010048 2112a442 b7e7a701 bc34d686 fa87dfae"
        "8022000b 74657374 20766563 746f7220"
        "00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9"
        "00080014 a382954e 4be67bf1 1784c97c 8292c275 bfe3ed41"
        "80280004 c8fb0b4c");

TransactionId tid() {
    TransactionId t;
    std::copy(kTid.begin(), kTid.end(), t.begin());
    return t;
}

TEST(Crc32, KnownValues) {
    EXPECT_EQ(crc32(std::string_view("")), 0u);
    EXPECT_EQ(crc32(std::string_view("123456789")), 0xCBF43926u);
    EXPECT_EQ(crc32(std::string_view("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
}

TEST(Crc32c, KnownValues) {
    // Takes a vector by value so that temporaries and an empty {} can be passed straight in.
    auto of = [](std::vector<uint8_t> v) { return crc32c(v); };
    std::vector<uint8_t> up(32), down(32);
    for (uint8_t i = 0; i < 32; ++i) {
        // Rising and falling runs hold the same bytes in opposite order, so they tell apart a
        // checksum that ignores position.
        up[i] = i;
        down[i] = static_cast<uint8_t>(31 - i);
    }
    // RFC 3720 B.4 (the same polynomial as SCTP's), and the usual check value.
    EXPECT_EQ(of(std::vector<uint8_t>(32, 0x00)), 0x8A9136AAu);
    EXPECT_EQ(of(std::vector<uint8_t>(32, 0xFF)), 0x62A8AB43u);
    EXPECT_EQ(of(up), 0x46DD794Eu);
    EXPECT_EQ(of(down), 0x113FDB5Cu);
    const std::string_view check = "123456789";
    // A running checksum starts from 0 and returns a finished value, which can itself be passed
    // back in to continue.
    EXPECT_EQ(crc32cUpdate(0, reinterpret_cast<const uint8_t*>(check.data()), check.size()),
              0xE3069283u);
    EXPECT_EQ(of({}), 0u);
    // Continued in two pieces, the same as in one, whatever the split (eight bytes a step
    // and the rest one at a time).
    std::vector<uint8_t> long_(1200);
    // 37 is odd, so the low byte takes 256 different values before repeating, and a skipped or
    // swapped group of bytes changes the result.
    for (std::size_t i = 0; i < long_.size(); ++i) long_[i] = static_cast<uint8_t>(i * 37 + 11);
    const uint32_t whole = of(long_);
    // 0 and 1200 leave one piece empty, 7, 8, 9 and 15 fall around the eight-byte step, and 1193
    // and 1199 leave tails of seven bytes and one.
    for (std::size_t split : {0, 1, 7, 8, 9, 15, 600, 1193, 1199, 1200})
        EXPECT_EQ(crc32cUpdate(crc32cUpdate(0, long_.data(), split), long_.data() + split,
                               long_.size() - split),
                  whole)
            << split;
}

TEST(StunVectors, ParsesSampleRequestAndVerifiesIntegrity) {
    auto r = parse(kRequest);
    ASSERT_TRUE(r) << r.message();
    const Message& m = *r;
    EXPECT_EQ(m.cls, MessageClass::Request);
    EXPECT_EQ(m.method, kMethodBinding);
    EXPECT_EQ(m.transactionId, tid());
    EXPECT_EQ(m.software, "STUN test client");
    EXPECT_EQ(m.priority, 0x6e0001ffu);
    EXPECT_EQ(m.iceControlled, 0x932ff9b151263b36ull);
    // The two role attributes are optional fields of their own, so one that was not sent stays
    // unset instead of reading as zero.
    EXPECT_FALSE(m.iceControlling);
    EXPECT_EQ(m.username, "evtj:h6vY");
    EXPECT_TRUE(m.hasFingerprint);
    EXPECT_TRUE(m.unknownAttributes.empty());
    EXPECT_TRUE(verifyIntegrity(kRequest, m, kPassword));
    // The password differs in the case of its last letter alone.
    EXPECT_FALSE(verifyIntegrity(kRequest, m, "VOkJxbRl1RmTxUk/WvJxBT"));
}

TEST(StunVectors, SerializesSampleRequestByteForByte) {
    // The order of calls is the order on the wire. The HMAC covers what was written before it and
    // the CRC also covers the HMAC, so these two must come last and in this order.
    Writer w(MessageClass::Request, kMethodBinding, tid());
    w.setPaddingByte(0x20);  // the vector pads USERNAME with spaces
    w.addString(attr::kSoftware, "STUN test client");
    w.addU32(attr::kPriority, 0x6e0001ff);
    w.addU64(attr::kIceControlled, 0x932ff9b151263b36ull);
    w.addString(attr::kUsername, "evtj:h6vY");
    w.addMessageIntegrity(kPassword);
    w.addFingerprint();
    EXPECT_EQ(w.bytes(), kRequest);
}

TEST(StunVectors, SerializeMessageMatchesSampleRequestUpToPadding) {
    // Class and method keep their defaults; the prefix comparison below includes the type field,
    // so those defaults have to mean a Binding request.
    Message m;
    m.transactionId = tid();
    m.software = "STUN test client";
    m.priority = 0x6e0001ff;
    m.iceControlled = 0x932ff9b151263b36ull;
    m.username = "evtj:h6vY";
    auto bytes = serialize(m, kPassword);
    // Equal sizes are needed before std::equal, which doesn't check the second range's end. The
    // prefix match also fixes the order in which serialize writes the attributes.
    ASSERT_EQ(bytes.size(), kRequest.size());
    // Zero padding changes the HMAC and CRC, so compare up to the padding and reparse.
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 69, kRequest.begin()));
    auto back = parse(bytes);
    ASSERT_TRUE(back) << back.message();
    EXPECT_TRUE(verifyIntegrity(bytes, *back, kPassword));
}

TEST(StunVectors, ParsesIpv4Response) {
    auto r = parse(kResponseV4);
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(r->cls, MessageClass::SuccessResponse);
    EXPECT_EQ(r->software, "test vector");
    ASSERT_TRUE(r->mappedAddress);
    Address want;
    // The bytes after the first four keep their defaults, and the comparison covers the whole
    // Address.
    want.ip[0] = 192, want.ip[1] = 0, want.ip[2] = 2, want.ip[3] = 1;
    want.port = 32853;
    EXPECT_EQ(*r->mappedAddress, want);
    EXPECT_TRUE(verifyIntegrity(kResponseV4, *r, kPassword));
}

TEST(StunVectors, ParsesIpv6Response) {
    auto r = parse(kResponseV6);
    ASSERT_TRUE(r) << r.message();
    ASSERT_TRUE(r->mappedAddress);
    Address want;
    want.ipv6 = true;
    auto ip = hex("20010db8 12345678 00112233 44556677");
    std::copy(ip.begin(), ip.end(), want.ip.begin());
    want.port = 32853;
    EXPECT_EQ(*r->mappedAddress, want);
    EXPECT_TRUE(verifyIntegrity(kResponseV6, *r, kPassword));
}

TEST(StunVectors, SerializesBothResponsesByteForByte) {
    for (const auto* vec : {&kResponseV4, &kResponseV6}) {
        auto parsed = parse(*vec);
        ASSERT_TRUE(parsed);
        // The address comes from the parsed vector, so this shows that encoding undoes decoding
        // for both families.
        Writer w(MessageClass::SuccessResponse, kMethodBinding, tid());
        w.setPaddingByte(0x20);
        w.addString(attr::kSoftware, "test vector");
        w.addXorMappedAddress(*parsed->mappedAddress);
        w.addMessageIntegrity(kPassword);
        w.addFingerprint();
        EXPECT_EQ(w.bytes(), *vec);
    }
}

TEST(Stun, RoundTripsEveryIceAttribute) {
    // Request attributes and an error code share one message, which works because neither
    // serialize nor parse ties attributes to the message class.
    Message m;
    m.cls = MessageClass::ErrorResponse;
    m.transactionId = randomTransactionId();
    m.username = "abcd:efgh";
    m.priority = 1853824767;
    // The attribute has no value; its presence alone is the flag.
    m.useCandidate = true;
    m.iceControlling = 0x0102030405060708ull;
    m.errorCode = ErrorCode{kErrorRoleConflict, "Role Conflict"};
    auto bytes = serialize(m, std::string_view("pw"));
    auto r = parse(bytes);
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(r->cls, MessageClass::ErrorResponse);
    EXPECT_EQ(r->transactionId, m.transactionId);
    EXPECT_EQ(r->username, m.username);
    EXPECT_EQ(r->priority, m.priority);
    EXPECT_TRUE(r->useCandidate);
    EXPECT_EQ(r->iceControlling, m.iceControlling);
    ASSERT_TRUE(r->errorCode);
    // The wire holds the code as a class and a number, 4 and 87, which parse joins into 487.
    EXPECT_EQ(r->errorCode->code, 487);
    EXPECT_EQ(r->errorCode->reason, "Role Conflict");
    EXPECT_TRUE(verifyIntegrity(bytes, *r, "pw"));
    EXPECT_FALSE(verifyIntegrity(bytes, *r, "px"));
    EXPECT_NE(r->toString().find("USE-CANDIDATE"), std::string::npos);
}

TEST(Stun, MessageWithoutIntegrityNeverVerifies) {
    Message m;
    m.transactionId = randomTransactionId();
    // std::nullopt leaves MESSAGE-INTEGRITY out, and verification must then fail whatever password
    // is given.
    auto bytes = serialize(m, std::nullopt);
    auto r = parse(bytes);
    ASSERT_TRUE(r);
    EXPECT_FALSE(verifyIntegrity(bytes, *r, ""));
}

TEST(Stun, TamperedBodyFailsIntegrityButKeepsFingerprintCheck) {
    auto bytes = kRequest;
    // Offset 47, the last byte of PRIORITY: 20 for the header, 20 for SOFTWARE, 4 for PRIORITY's
    // own header and 3 into its value.
    bytes[kHeaderSize + 4 + 16 + 4 + 3] ^= 1;  // PRIORITY value
    // The fingerprint now mismatches: the whole datagram is rejected.
    EXPECT_FALSE(parse(bytes));
    // Recompute the fingerprint so only the HMAC is wrong.
    uint32_t crc = crc32Update(0, bytes.data(), bytes.size() - 8) ^ 0x5354554e;
    // Writes the CRC in network order over the last four bytes: shifts of 24, 16, 8 and 0.
    for (int i = 0; i < 4; ++i) bytes[bytes.size() - 4 + i] = uint8_t(crc >> (24 - 8 * i));
    auto r = parse(bytes);
    ASSERT_TRUE(r) << r.message();
    EXPECT_FALSE(verifyIntegrity(bytes, *r, kPassword));
}

TEST(Stun, UnknownComprehensionRequiredAttributesAreReported) {
    Writer w(MessageClass::Request, kMethodBinding, tid());
    // Types below 0x8000 must be understood by the receiver, so this one is listed while 0x8050 is
    // not. The parse still succeeds, leaving the reply to the caller.
    w.addString(0x0014, "realm");     // REALM: known to STUN, not to this codec
    w.addString(0x8050, "optional");  // comprehension-optional: ignored
    w.addFingerprint();
    auto r = parse(w.bytes());
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(r->unknownAttributes, std::vector<uint16_t>{0x0014});
}

TEST(Stun, AttributesAfterIntegrityAreIgnored) {
    Writer w(MessageClass::Request, kMethodBinding, tid());
    w.addString(attr::kUsername, "a:b");
    w.addMessageIntegrity("k");
    w.addU32(attr::kPriority, 7);  // must not be believed
    auto r = parse(w.bytes());
    ASSERT_TRUE(r) << r.message();
    EXPECT_FALSE(r->priority);
    // The HMAC still matches because it covers just the part before it, with the length field
    // counted as if the message ended there. Using the final length would fail here.
    EXPECT_TRUE(verifyIntegrity(w.bytes(), *r, "k"));
}

TEST(Stun, MappedAddressAcceptedWhenXorAbsent) {
    Writer w(MessageClass::SuccessResponse, kMethodBinding, tid());
    uint8_t v[8] = {0, 1, 0x12, 0x34, 10, 0, 0, 7};
    w.addRaw(attr::kMappedAddress, v);
    auto r = parse(w.bytes());
    ASSERT_TRUE(r && r->mappedAddress);
    EXPECT_EQ(r->mappedAddress->port, 0x1234);
    EXPECT_EQ(r->mappedAddress->ip[0], 10);
    EXPECT_EQ(r->mappedAddress->ip[3], 7);
}

TEST(Stun, DemultiplexesByFirstByte) {
    // b is an int because a uint8_t could never reach 256 and the loop would not end.
    for (int b = 0; b < 256; ++b) EXPECT_EQ(isStun(uint8_t(b)), b <= 3) << b;
}

// Malformed datagrams: each must be rejected, and none may be read past its end (the
// sanitizer builds catch that; every case is also tried at every truncated length).
struct Malformed {
    const char* name;
    std::vector<uint8_t> bytes;
};

// The real value and the declared length are separate arguments, so an attribute can claim bytes
// it doesn't have, such as 200 with four present.
std::vector<uint8_t> withAttr(uint16_t type, std::vector<uint8_t> value, size_t declaredLen) {
    std::vector<uint8_t> m = hex("0001 0000 2112a442 000000000000000000000000");
    m.push_back(uint8_t(type >> 8));
    m.push_back(uint8_t(type));
    m.push_back(uint8_t(declaredLen >> 8));
    m.push_back(uint8_t(declaredLen));
    m.insert(m.end(), value.begin(), value.end());
    while (m.size() % 4) m.push_back(0);
    m[3] = uint8_t(m.size() - 20);
    return m;
}

TEST(Stun, RejectsMalformedDatagrams) {
    auto badLenField = kResponseV4;
    // Claims 64 bytes after the header where 60 follow.
    badLenField[3] = 0x40;
    auto oddLen = kResponseV4;
    // 0x3d is 61, and STUN bodies are padded to a multiple of four.
    oddLen[3] = 0x3d;
    auto noCookie = kResponseV4;
    noCookie[4] = 0x22;
    auto topBits = kRequest;
    // STUN keeps the first two bits of a message at zero; 0x40 sets the second.
    topBits[0] = 0x40;
    auto badFp = kRequest;
    badFp.back() ^= 0xFF;
    auto afterFp = withAttr(attr::kFingerprint, {0, 0, 0, 0}, 4);
    {
        // a valid fingerprint followed by another attribute
        Writer w(MessageClass::Request, kMethodBinding, tid());
        w.addFingerprint();
        // FINGERPRINT has to be the last attribute, unlike MESSAGE-INTEGRITY, after which extra
        // attributes are tolerated and ignored.
        w.addU32(attr::kPriority, 1);
        afterFp = w.bytes();
    }
    // Several rows sit just past a limit: an error class runs from 3 to 6 and its number from 0 to
    // 99, so 7 and 100 fail. A family of 2 needs 16 address bytes and has 4 here.
    std::vector<Malformed> cases = {
        {"empty", {}},
        {"one byte", {0x00}},
        {"19 bytes", std::vector<uint8_t>(kRequest.begin(), kRequest.begin() + 19)},
        {"length field beyond datagram", badLenField},
        {"length not multiple of 4", oddLen},
        {"wrong magic cookie", noCookie},
        {"top bits set", topBits},
        {"bad fingerprint", badFp},
        {"attribute after fingerprint", afterFp},
        {"attribute longer than message", withAttr(attr::kUsername, {'a', 'b', 'c', 'd'}, 200)},
        {"priority of 3 bytes", withAttr(attr::kPriority, {1, 2, 3}, 3)},
        {"ice-controlled of 4 bytes", withAttr(attr::kIceControlled, {1, 2, 3, 4}, 4)},
        {"ice-controlling of 9 bytes",
         withAttr(attr::kIceControlling, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 9)},
        {"use-candidate with a value", withAttr(attr::kUseCandidate, {1, 2, 3, 4}, 4)},
        {"integrity of 16 bytes", withAttr(attr::kMessageIntegrity, std::vector<uint8_t>(16), 16)},
        {"fingerprint of 2 bytes", withAttr(attr::kFingerprint, {1, 2}, 2)},
        {"xor-mapped family 3", withAttr(attr::kXorMappedAddress, {0, 3, 0, 1, 1, 2, 3, 4}, 8)},
        {"xor-mapped IPv6 family with IPv4 length",
         withAttr(attr::kXorMappedAddress, {0, 2, 0, 1, 1, 2, 3, 4}, 8)},
        {"xor-mapped too short", withAttr(attr::kXorMappedAddress, {0, 1}, 2)},
        {"error-code too short", withAttr(attr::kErrorCode, {0, 0, 4}, 3)},
        {"error-code class 7", withAttr(attr::kErrorCode, {0, 0, 7, 0}, 4)},
        {"error-code number 100", withAttr(attr::kErrorCode, {0, 0, 4, 100}, 4)},
        {"username over 513 bytes", withAttr(attr::kUsername, std::vector<uint8_t>(516, 'a'), 514)},
        {"unknown-attributes odd length", withAttr(attr::kUnknownAttributes, {0, 1, 0}, 3)},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(parse(c.bytes)) << c.name;
        // Every prefix must be rejected too, copied so the end is a real allocation end.
        for (size_t n = 0; n < c.bytes.size(); ++n) {
            std::vector<uint8_t> prefix(c.bytes.begin(), c.bytes.begin() + n);
            EXPECT_FALSE(parse(prefix)) << c.name << " cut at " << n;
        }
    }
}

TEST(Stun, EveryPrefixOfValidVectorsIsRejectedSafely) {
    for (const auto* vec : {&kRequest, &kResponseV4, &kResponseV6}) {
        // Stops short of the full size, since the complete vector is valid. The header still
        // announces the original length, which a prefix can't meet.
        for (size_t n = 0; n < vec->size(); ++n) {
            std::vector<uint8_t> prefix(vec->begin(), vec->begin() + n);
            EXPECT_FALSE(parse(prefix)) << n;
        }
    }
}

// Random corruption of the vectors (bit flips, byte overwrites, length-field changes,
// truncation, extension): whatever parses must be internally consistent, and nothing may
// read out of bounds (the sanitizer build checks that).
TEST(Stun, SurvivesRandomCorruption) {
    // A fixed seed gives the same sequence in each run, so a failure can be repeated.
    std::mt19937 rng(5769);
    int parsed = 0;
    for (int iter = 0; iter < 20000; ++iter) {
        const auto& base = iter % 3 == 0 ? kRequest : iter % 3 == 1 ? kResponseV4 : kResponseV6;
        std::vector<uint8_t> m(base);
        int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 5) {
                case 0:
                    m[rng() % m.size()] ^= uint8_t(1u << (rng() % 8));
                    break;
                case 1:
                    m[rng() % m.size()] = uint8_t(rng());
                    break;
                case 2:
                    m.resize(rng() % (m.size() + 1));
                    break;
                case 3:
                    // Grows by 0, 4 or 8 bytes, which keeps an aligned message aligned and lets it
                    // get past the first length checks.
                    m.resize(m.size() + 4 * (rng() % 3), uint8_t(rng()));
                    break;
                case 4:
                    // Sets the low length byte to the true body size or to four more or less, so
                    // some resized messages agree with their header and reach the attribute
                    // parser.
                    if (m.size() >= 4) m[3] = uint8_t(m.size() - 20 + 4 * (int(rng() % 3) - 1));
                    break;
            }
            // The next edit would take a remainder by m.size(), which must not be zero. The empty
            // message itself still goes to parse.
            if (m.empty()) break;
        }
        auto r = parse(m);
        if (!r) continue;
        ++parsed;
        EXPECT_EQ(m.size() % 4, 0u);
        if (r->integrityOffset) {
            // 24 is the attribute's 4-byte header plus the 20-byte HMAC, which must lie wholly
            // inside the datagram.
            EXPECT_LE(*r->integrityOffset + 24, m.size());
            (void)verifyIntegrity(m, *r, kPassword);
        }
        (void)r->toString();
    }
    // Without this the loop could pass with each message rejected and the checks above never
    // reached.
    EXPECT_GT(parsed, 0);  // some edits (e.g. in SOFTWARE without a fingerprint) survive
}

}  // namespace
}  // namespace rtc::stun
