/*
 * Converts data channel OPEN and ACK messages between their wire bytes and structs. Parsing checks
 * the type byte first, then the fixed header size, the channel type and the two text lengths, and
 * copies label and protocol only once those lengths account for the whole message. Serializing
 * writes the same fields in the same order. The functions keep no state between calls.
 */
#include "rtc/dcep.h"

#include <cstdio>

namespace rtc {

namespace {

constexpr uint8_t kTypeAck = 0x02;
constexpr uint8_t kTypeOpen = 0x03;
constexpr size_t kOpenHeaderSize = 12;  // everything before the label
constexpr uint8_t kUnorderedBit = 0x80;

// Does no bounds check, so the caller must know that at + 1 is inside the view. The casts to
// uint8_t keep a byte of 0x80 or more from being sign-extended where char is signed: 0x01 0x80
// reads as 384.
uint16_t readU16(std::string_view b, size_t at) {
    return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) |
                                 static_cast<uint8_t>(b[at + 1]));
}

uint32_t readU32(std::string_view b, size_t at) {
    return (static_cast<uint32_t>(readU16(b, at)) << 16) | readU16(b, at + 2);
}

void putU16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xff));
}

void putU32(std::string& out, uint32_t v) {
    putU16(out, static_cast<uint16_t>(v >> 16));
    putU16(out, static_cast<uint16_t>(v & 0xffff));
}

bool knownChannelType(uint8_t t) {
    // Clearing the top bit lets one case cover the ordered and unordered forms: 0x81 becomes 0x01
    // and is accepted, while 0x03 and 0x83 are refused.
    switch (t & ~kUnorderedBit) {
        case 0x00:
        case 0x01:
        case 0x02:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool DcepOpen::unordered() const {
    return (static_cast<uint8_t>(channelType) & kUnorderedBit) != 0;
}

Reliability DcepOpen::reliability() const {
    switch (static_cast<uint8_t>(channelType) & ~kUnorderedBit) {
        case 0x01:
            return Reliability::MaxRetransmits;
        case 0x02:
            return Reliability::MaxLifetimeMs;
        default:
            return Reliability::Reliable;
    }
}

std::string DcepOpen::toString() const {
    // Holds only the fixed text and three bounded numbers; label and protocol can be up to 65535
    // bytes each after parsing, so they are appended to the string instead.
    char head[96];
    std::snprintf(head, sizeof head, "OPEN type=0x%02x prio=%u rel=%u",
                  static_cast<unsigned>(channelType), static_cast<unsigned>(priority),
                  static_cast<unsigned>(reliabilityParameter));
    return std::string(head) + " label=\"" + label + "\" protocol=\"" + protocol + "\"";
}

Result<DcepMessage> parseDcep(std::string_view b) {
    if (b.empty()) return Error{"DCEP: empty message"};
    const auto type = static_cast<uint8_t>(b[0]);
    if (type == kTypeAck) {
        // RFC 8832 5.2: the ACK is the type byte alone.
        if (b.size() != 1) return Error{"DCEP: ACK with trailing bytes"};
        return DcepMessage{DcepAck{}};
    }
    if (type != kTypeOpen) return Error{"DCEP: unknown message type " + std::to_string(type)};
    // Must come before the reads below, which use fixed offsets up to byte 11.
    if (b.size() < kOpenHeaderSize) return Error{"DCEP: OPEN shorter than its header"};
    const auto channelType = static_cast<uint8_t>(b[1]);
    if (!knownChannelType(channelType))
        return Error{"DCEP: unknown channel type " + std::to_string(channelType)};
    DcepOpen open;
    open.channelType = static_cast<ChannelType>(channelType);
    open.priority = readU16(b, 2);
    open.reliabilityParameter = readU32(b, 4);
    const size_t labelLen = readU16(b, 8);
    const size_t protocolLen = readU16(b, 10);
    // The sum is at most 12 + 65535 + 65535 = 131082, so it cannot wrap. Requiring equality
    // rejects both overrun and trailing bytes, and keeps the substr calls below in range.
    if (kOpenHeaderSize + labelLen + protocolLen != b.size())
        return Error{"DCEP: OPEN label and protocol lengths do not match its size"};
    open.label.assign(b.substr(kOpenHeaderSize, labelLen));
    open.protocol.assign(b.substr(kOpenHeaderSize + labelLen, protocolLen));
    return DcepMessage{std::move(open)};
}

std::string serializeDcepOpen(const DcepOpen& open) {
    std::string out;
    out.reserve(kOpenHeaderSize + open.label.size() + open.protocol.size());
    out.push_back(static_cast<char>(kTypeOpen));
    out.push_back(static_cast<char>(open.channelType));
    putU16(out, open.priority);
    putU32(out, open.reliabilityParameter);
    // Lengths are 16-bit on the wire; longer texts are cut rather than wrapped.
    const size_t labelLen = open.label.size() > 0xffff ? 0xffff : open.label.size();
    const size_t protocolLen = open.protocol.size() > 0xffff ? 0xffff : open.protocol.size();
    putU16(out, static_cast<uint16_t>(labelLen));
    putU16(out, static_cast<uint16_t>(protocolLen));
    // Appends exactly the lengths written above; otherwise parseDcep would refuse the message when
    // a text had been cut.
    out.append(open.label, 0, labelLen);
    out.append(open.protocol, 0, protocolLen);
    return out;
}

std::string serializeDcepAck() {
    return std::string(1, static_cast<char>(kTypeAck));
}

}  // namespace rtc
