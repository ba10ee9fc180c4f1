// STUN message codec (RFC 8489, wire-compatible with RFC 5389) for ICE connectivity
// checks (RFC 8445) and server-reflexive gathering.
//
// Sans-IO: bytes in, bytes out. The parser never reads past the datagram's end and turns
// every malformed input into an error value. Integrity (HMAC-SHA1 with the short-term
// password) is checked separately with verifyIntegrity(), because the key depends on who
// the message is for; the FINGERPRINT, when present, is checked by parse() itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/result.h"

namespace rtc::stun {

constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr size_t kHeaderSize = 20;
constexpr uint16_t kMethodBinding = 0x001;

// RFC 7983 demultiplexing: a first byte of 0..3 is STUN (20..63 DTLS, 128..191 RTP).
constexpr bool isStun(uint8_t firstByte) {
    return firstByte <= 3;
}

enum class MessageClass : uint8_t { Request, Indication, SuccessResponse, ErrorResponse };

// Attribute types used here (RFC 8489 18.3, RFC 8445 16.1).
namespace attr {
constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kUsername = 0x0006;
constexpr uint16_t kMessageIntegrity = 0x0008;
constexpr uint16_t kErrorCode = 0x0009;
constexpr uint16_t kUnknownAttributes = 0x000A;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr uint16_t kPriority = 0x0024;
constexpr uint16_t kUseCandidate = 0x0025;
constexpr uint16_t kSoftware = 0x8022;
constexpr uint16_t kFingerprint = 0x8028;
constexpr uint16_t kIceControlled = 0x8029;
constexpr uint16_t kIceControlling = 0x802A;
}  // namespace attr

// Error codes the ICE agent sends or understands.
constexpr int kErrorBadRequest = 400;
constexpr int kErrorUnauthorized = 401;
constexpr int kErrorUnknownAttribute = 420;
constexpr int kErrorRoleConflict = 487;

using TransactionId = std::array<uint8_t, 12>;

// A transport address as carried in (XOR-)MAPPED-ADDRESS: the raw IP bytes in network
// order (4 used for IPv4, 16 for IPv6) and the port.
struct Address {
    bool ipv6 = false;
    std::array<uint8_t, 16> ip{};
    uint16_t port = 0;
    bool operator==(const Address&) const = default;
};

struct ErrorCode {
    int code = 0;  // 300..699
    std::string reason;
};

struct Message {
    MessageClass cls = MessageClass::Request;
    uint16_t method = kMethodBinding;
    TransactionId transactionId{};

    // XOR-MAPPED-ADDRESS; on input MAPPED-ADDRESS is accepted when XOR-MAPPED is absent.
    std::optional<Address> mappedAddress;
    std::optional<std::string> username;
    std::optional<uint32_t> priority;
    bool useCandidate = false;
    std::optional<uint64_t> iceControlled;   // tie-breaker
    std::optional<uint64_t> iceControlling;  // tie-breaker
    std::optional<ErrorCode> errorCode;
    std::optional<std::string> software;
    // Comprehension-required attribute types (< 0x8000) this codec does not know (RFC 8489
    // 7.3.1: a request carrying any is answered with 420); in a parsed error response, the
    // list its UNKNOWN-ATTRIBUTES carries. On output, written as UNKNOWN-ATTRIBUTES.
    std::vector<uint16_t> unknownAttributes;

    // Filled by parse(): where MESSAGE-INTEGRITY starts in the datagram, if present.
    std::optional<size_t> integrityOffset;
    bool hasFingerprint = false;

    // One line for logs and tests, e.g. "Binding request tid=… USERNAME=a:b PRIORITY=…".
    std::string toString() const;
};

// Parses one datagram. Rejects (error value) anything that is not a well-formed STUN
// message: short or truncated, wrong top bits, wrong magic cookie, length not matching
// the datagram or not a multiple of 4, an attribute running past the end, a known
// attribute with a bad length or value, a FINGERPRINT that is wrong or not last.
Result<Message> parse(std::span<const uint8_t> datagram);

// True when `msg` (parsed from `datagram`) carries MESSAGE-INTEGRITY and its HMAC-SHA1,
// keyed with `key` (the short-term password, RFC 8489 9.1), matches.
bool verifyIntegrity(std::span<const uint8_t> datagram, const Message& msg, std::string_view key);

// Serialises `msg`. Attribute order: SOFTWARE, ERROR-CODE, UNKNOWN-ATTRIBUTES,
// XOR-MAPPED-ADDRESS, PRIORITY, USE-CANDIDATE, ICE-CONTROLLED, ICE-CONTROLLING, USERNAME,
// then MESSAGE-INTEGRITY when `integrityKey` is given, then FINGERPRINT when asked.
std::vector<uint8_t> serialize(const Message& msg, std::optional<std::string_view> integrityKey,
                               bool fingerprint = true);

// Lower-level writer: attributes in the order they are added. serialize() is built on it.
class Writer {
  public:
    Writer(MessageClass cls, uint16_t method, const TransactionId& tid);
    // Padding bytes are arbitrary on the wire (RFC 8489 14); zero unless set.
    void setPaddingByte(uint8_t b) { padding_ = b; }
    void addRaw(uint16_t type, std::span<const uint8_t> value);
    void addString(uint16_t type, std::string_view value);
    void addU32(uint16_t type, uint32_t v);
    void addU64(uint16_t type, uint64_t v);
    void addFlag(uint16_t type) { addRaw(type, {}); }
    void addXorMappedAddress(const Address& a);
    void addErrorCode(const ErrorCode& e);
    void addUnknownAttributes(std::span<const uint16_t> types);
    void addMessageIntegrity(std::string_view key);
    void addFingerprint();
    const std::vector<uint8_t>& bytes() const { return buf_; }
    std::vector<uint8_t> take() { return std::move(buf_); }

  private:
    void setLength(size_t bodyLength);
    std::vector<uint8_t> buf_;
    uint8_t padding_ = 0;
};

// The 12 random bytes of a new transaction, from OpenSSL's CSPRNG.
TransactionId randomTransactionId();

std::string_view className(MessageClass c);

}  // namespace rtc::stun
