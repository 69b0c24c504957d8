#pragma once

// The checksum's inner step, shared by the plain loop and the AVX2 loop.
//
// The input is taken in stripes of 64 bytes, eight little-endian 64-bit words d_0..d_7; 16
// stripes make a block. Stripe s of a block (s = 0..15) adds to the eight 64-bit lanes:
//     k_i = d_i XOR stripeKey[s + i]
//     lane_i     += low32(k_i) * high32(k_i)
//     lane_(i^1) += d_i
// The second sum makes every changed word change the lanes; the keys that move with s make the
// value depend on where each word lies. After each block every lane is scrambled:
//     lane_i = ((lane_i XOR lane_i >> 47) XOR scrambleKey[i]) * kScramblePrime
// which is one-to-one, so no change is lost there.

#include <array>
#include <cstddef>
#include <cstdint>

namespace huffcrypt::checksum {

inline constexpr std::size_t kStripesPerBlock = 16;
inline constexpr std::uint64_t kScramblePrime = 0x9E3779B1;

// Fixed keys drawn from splitmix64; any fixed values would do.
constexpr std::uint64_t splitMix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

template <std::size_t Count>
constexpr std::array<std::uint64_t, Count> drawKeys(std::uint64_t seed) {
    std::array<std::uint64_t, Count> keys{};
    for (auto& key : keys) key = splitMix(seed);
    return keys;
}

inline constexpr std::array<std::uint64_t, kStripesPerBlock + 8> kStripeKeys = drawKeys<kStripesPerBlock + 8>(1);
inline constexpr std::array<std::uint64_t, 8> kScrambleKeys = drawKeys<8>(2);

// Takes stripeCount whole stripes from bytes, the first at position `stripe` of its block.
// @return the position in the block after the last one.
std::size_t takeStripesPlain(std::array<std::uint64_t, 8>& lanes, std::size_t stripe, const std::uint8_t* bytes,
                             std::size_t stripeCount);

// The same with AVX2. @pre the CPU supports AVX2.
std::size_t takeStripesAvx2(std::array<std::uint64_t, 8>& lanes, std::size_t stripe, const std::uint8_t* bytes,
                            std::size_t stripeCount);

}  // namespace huffcrypt::checksum
