// CRC-32 with the IEEE 802.3 polynomial (reflected 0xEDB88320), as used by the STUN
// FINGERPRINT attribute (RFC 8489 14.7) and by local candidate foundations; and CRC-32C
// (Castagnoli, reflected 0x82F63B78), the SCTP packet checksum (RFC 9260 6.8, Appendix B).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace rtc {

// Continues a running CRC: pass the previous result as `crc` (0 to start).
uint32_t crc32Update(uint32_t crc, const uint8_t* data, size_t size);

inline uint32_t crc32(std::span<const uint8_t> bytes) {
    return crc32Update(0, bytes.data(), bytes.size());
}
inline uint32_t crc32(std::string_view text) {
    return crc32Update(0, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// CRC-32C, continued the same way. An SCTP packet carries it in its common header's
// checksum field (computed with that field zero) least significant byte first.
uint32_t crc32cUpdate(uint32_t crc, const uint8_t* data, size_t size);

inline uint32_t crc32c(std::span<const uint8_t> bytes) {
    return crc32cUpdate(0, bytes.data(), bytes.size());
}

}  // namespace rtc
