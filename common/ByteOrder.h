#pragma once

// Words to bytes and back, in a stated byte order whatever the host's. The shifts compile to one
// load or store (and a byte swap for the other order) on the compilers the project builds with.

#include <bit>
#include <cstdint>
#include <cstring>

namespace huffcrypt {

// The 16-bit value whose bytes, least significant first, are at in.
inline std::uint16_t loadLittleEndian16(const std::uint8_t* in) {
    return static_cast<std::uint16_t>(in[0] | in[1] << 8);
}

// The 32-bit value whose bytes, least significant first, are at in.
inline std::uint32_t loadLittleEndian32(const std::uint8_t* in) {
    return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
           static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

// The 64-bit value whose bytes, least significant first, are at in.
inline std::uint64_t loadLittleEndian64(const std::uint8_t* in) {
    return loadLittleEndian32(in) | static_cast<std::uint64_t>(loadLittleEndian32(in + 4)) << 32;
}

// Stores value at out, least significant byte first.
inline void storeLittleEndian32(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
    out[2] = static_cast<std::uint8_t>(value >> 16);
    out[3] = static_cast<std::uint8_t>(value >> 24);
}

// Stores value at out, least significant byte first.
inline void storeLittleEndian64(std::uint8_t* out, std::uint64_t value) {
    storeLittleEndian32(out, static_cast<std::uint32_t>(value));
    storeLittleEndian32(out + 4, static_cast<std::uint32_t>(value >> 32));
}

// The 32-bit value whose bytes, most significant first, are at in.
inline std::uint32_t loadBigEndian32(const std::uint8_t* in) {
    return static_cast<std::uint32_t>(in[0]) << 24 | static_cast<std::uint32_t>(in[1]) << 16 |
           static_cast<std::uint32_t>(in[2]) << 8 | static_cast<std::uint32_t>(in[3]);
}

// The 64-bit value whose bytes, most significant first, are at in.
inline std::uint64_t loadBigEndian64(const std::uint8_t* in) {
    return static_cast<std::uint64_t>(loadBigEndian32(in)) << 32 | loadBigEndian32(in + 4);
}

// Stores value at out, most significant byte first. A swap and one store rather than shifts:
// GCC makes one MOVBE of this form inside code built for MOVBE (the code writer's BMI2 loops),
// of the shifts a swap and a store.
__attribute__((always_inline)) inline void storeBigEndian64(std::uint8_t* out, std::uint64_t value) {
    if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap64(value);
    std::memcpy(out, &value, 8);
}

}  // namespace huffcrypt
