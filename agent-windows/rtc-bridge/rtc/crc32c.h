// CRC-32C with the Castagnoli polynomial (reflected 0x82F63B78), the checksum of every
// SCTP packet (RFC 9260 appendix A). usrsctp's own is a table loop over each packet it
// sends and receives; ours takes the CPU's crc32 instruction where there is one (SSE4.2,
// checked at run time) and a slicing-by-8 table loop elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace rtc {

// Continues a running CRC-32C: pass the previous result as `crc` (0 to start), so that
// a buffer may be checksummed in pieces. Uses the fastest implementation this CPU has.
uint32_t crc32cUpdate(uint32_t crc, const uint8_t* data, size_t size);

inline uint32_t crc32c(std::span<const uint8_t> bytes) {
    return crc32cUpdate(0, bytes.data(), bytes.size());
}
inline uint32_t crc32c(std::string_view text) {
    return crc32cUpdate(0, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The two implementations behind crc32cUpdate, for tests and benchmarks. The hardware one
// may only be called when crc32cHardwareAvailable() says so.
uint32_t crc32cUpdatePortable(uint32_t crc, const uint8_t* data, size_t size);
uint32_t crc32cUpdateHardware(uint32_t crc, const uint8_t* data, size_t size);
bool crc32cHardwareAvailable();

}  // namespace rtc
