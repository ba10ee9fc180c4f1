/*
 * Computes two bit-reflected CRC-32s from tables built at compile time, one taking a byte per step
 * and the other eight. Both update functions invert the CRC on entry and again on return, so a
 * returned value can be passed straight back in for the next piece of data. The tables are
 * constant, so calls share no mutable state.
 */
#include "rtc/crc32.h"

#include <array>

namespace rtc {
namespace {

constexpr std::array<uint32_t, 256> makeTable(uint32_t polynomial) {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (polynomial ^ (c >> 1)) : (c >> 1);
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kTable = makeTable(0xEDB88320u);

// CRC-32C runs over a packet of ours per flight sent, so it takes eight bytes a step
// ("slicing by 8"): table k advances a byte's CRC by k further zero bytes.
constexpr std::array<std::array<uint32_t, 256>, 8> makeSlices(uint32_t polynomial) {
    std::array<std::array<uint32_t, 256>, 8> t{};
    // Row 0 must be filled first, since each later row is derived from the one before it and from
    // row 0.
    t[0] = makeTable(polynomial);
    for (int k = 1; k < 8; ++k)
        for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr std::array<std::array<uint32_t, 256>, 8> kSlicesC = makeSlices(0x82F63B78u);

}  // namespace

uint32_t crc32Update(uint32_t crc, const uint8_t* data, size_t size) {
    uint32_t c = ~crc;
    for (size_t i = 0; i < size; ++i) c = kTable[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

uint32_t crc32cUpdate(uint32_t crc, const uint8_t* data, size_t size) {
    const auto& t = kSlicesC;
    uint32_t c = ~crc;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        // The running CRC overlaps only the first four bytes. Byte 0 has seven bytes after it in
        // the block, so it uses t[7]; byte 7 uses t[0].
        const uint32_t lo = c ^ (uint32_t{data[i]} | uint32_t{data[i + 1]} << 8 |
                                 uint32_t{data[i + 2]} << 16 | uint32_t{data[i + 3]} << 24);
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][data[i + 4]] ^ t[2][data[i + 5]] ^ t[1][data[i + 6]] ^ t[0][data[i + 7]];
    }
    // Up to seven bytes remain: 20 bytes take two steps of eight, then four single ones.
    for (; i < size; ++i) c = t[0][(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

}  // namespace rtc
