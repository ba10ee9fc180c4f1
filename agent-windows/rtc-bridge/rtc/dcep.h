// Data Channel Establishment Protocol messages (RFC 8832) and the payload protocol
// identifiers of WebRTC data channels (RFC 8831 section 8).
//
// Wire layout of DATA_CHANNEL_OPEN (RFC 8832 section 5.1), all integers big-endian:
//   type (1) = 0x03 | channel type (1) | priority (2) | reliability parameter (4)
//   | label length (2) | protocol length (2) | label | protocol
// DATA_CHANNEL_ACK is the single byte 0x02.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "rtc/result.h"

namespace rtc {

// SCTP payload protocol identifiers used on data channels.
enum class Ppid : uint32_t {
    Dcep = 50,
    String = 51,
    BinaryPartial = 52,  // deprecated; older peers split big messages with it
    Binary = 53,
    StringPartial = 54,  // deprecated, as above
    StringEmpty = 56,    // an empty message travels as one zero byte (SCTP has no empty DATA)
    BinaryEmpty = 57,
};

// DCEP channel types: the low bits pick the reliability, 0x80 marks unordered delivery.
enum class ChannelType : uint8_t {
    Reliable = 0x00,
    ReliableUnordered = 0x80,
    PartialReliableRexmit = 0x01,
    PartialReliableRexmitUnordered = 0x81,
    PartialReliableTimed = 0x02,
    PartialReliableTimedUnordered = 0x82,
};

enum class Reliability { Reliable, MaxRetransmits, MaxLifetimeMs };

struct DcepOpen {
    ChannelType channelType = ChannelType::Reliable;
    uint16_t priority = 0;
    // Retransmissions or lifetime in milliseconds, as the channel type says; ignored
    // for reliable channels.
    uint32_t reliabilityParameter = 0;
    std::string label;     // byte for byte, not checked for UTF-8
    std::string protocol;  // likewise

    bool unordered() const;
    Reliability reliability() const;
    // For logs and tests, e.g. `OPEN type=0x00 prio=256 rel=0 label="frames" protocol=""`.
    std::string toString() const;
};

struct DcepAck {};

using DcepMessage = std::variant<DcepOpen, DcepAck>;

// Fails on an empty or truncated message, an unknown message or channel type, lengths
// that overrun the message, and trailing bytes after the protocol.
Result<DcepMessage> parseDcep(std::string_view bytes);

std::string serializeDcepOpen(const DcepOpen& open);
std::string serializeDcepAck();

}  // namespace rtc
