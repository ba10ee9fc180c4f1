#include "rtc/crc32c.h"

#include <array>
#include <cstring>

// The crc32 instruction is x86's (SSE4.2). GCC and Clang compile a function for it with a
// target attribute whatever the build's baseline, so one binary serves CPUs with and
// without it; elsewhere the table loop is all there is.
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define RTC_CRC32C_SSE42 1
#include <nmmintrin.h>
#else
#define RTC_CRC32C_SSE42 0
#endif

namespace rtc {
namespace {

constexpr uint32_t kPolynomial = 0x82F63B78u;  // Castagnoli, bit-reflected

// Table k gives the CRC of a byte followed by k zero bytes, so that eight bytes are
// folded with eight look-ups and no dependency between them (slicing-by-8).
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables makeTables() {
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (kPolynomial ^ (c >> 1)) : (c >> 1);
        t[0][i] = c;
    }
    for (std::size_t k = 1; k < t.size(); ++k)
        for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr Tables kTables = makeTables();

// Little-endian loads, whatever the host's byte order: the CRC is defined on the bytes
// in wire order, low bit first.
inline uint32_t load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

#if RTC_CRC32C_SSE42
__attribute__((target("sse4.2"))) uint32_t updateSse42(uint32_t crc, const uint8_t* p, size_t n) {
    uint32_t c = ~crc;
#if defined(__x86_64__)
    uint64_t c64 = c;
    for (; n >= 8; n -= 8, p += 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);  // x86 is little-endian and loads unaligned words freely
        c64 = _mm_crc32_u64(c64, v);
    }
    c = static_cast<uint32_t>(c64);
#endif
    for (; n >= 4; n -= 4, p += 4) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        c = _mm_crc32_u32(c, v);
    }
    for (; n > 0; --n, ++p) c = _mm_crc32_u8(c, *p);
    return ~c;
}

bool cpuHasSse42() {
    __builtin_cpu_init();  // may run before the runtime's own initialisation
    return __builtin_cpu_supports("sse4.2");
}
#endif

using UpdateFn = uint32_t (*)(uint32_t, const uint8_t*, size_t);

UpdateFn chooseUpdate() {
#if RTC_CRC32C_SSE42
    if (cpuHasSse42()) return &updateSse42;
#endif
    return &crc32cUpdatePortable;
}

}  // namespace

uint32_t crc32cUpdatePortable(uint32_t crc, const uint8_t* p, size_t n) {
    const auto& t = kTables;
    uint32_t c = ~crc;
    for (; n >= 8; n -= 8, p += 8) {
        const uint32_t lo = c ^ load32(p);
        const uint32_t hi = load32(p + 4);
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
    for (; n > 0; --n, ++p) c = t[0][(c ^ *p) & 0xFF] ^ (c >> 8);
    return ~c;
}

bool crc32cHardwareAvailable() {
#if RTC_CRC32C_SSE42
    static const bool available = cpuHasSse42();
    return available;
#else
    return false;
#endif
}

uint32_t crc32cUpdateHardware(uint32_t crc, const uint8_t* data, size_t size) {
#if RTC_CRC32C_SSE42
    return updateSse42(crc, data, size);
#else
    return crc32cUpdatePortable(crc, data, size);
#endif
}

uint32_t crc32cUpdate(uint32_t crc, const uint8_t* data, size_t size) {
    static const UpdateFn update = chooseUpdate();
    return update(crc, data, size);
}

}  // namespace rtc
