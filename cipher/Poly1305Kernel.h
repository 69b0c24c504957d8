#pragma once

// What the Poly1305 reference and the fast path share (RFC 8439, section 2.5): the key setup
// (r clamped, s), the last step (s added modulo 2^130), and the kernels that accumulate whole
// 16-byte blocks on the fast path, chosen at run time by CPU features.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "cipher/Poly1305.h"
#include "common/ByteOrder.h"

namespace huffcrypt {

namespace poly1305Detail {

// The one-time key as the RFC splits it: r = le_bytes_to_num(key[0..15]) clamped, and
// s = le_bytes_to_num(key[16..31]); each as four 32-bit words, least significant first.
struct OneTimeKeyHalves {
    std::array<std::uint32_t, 4> r{};
    std::array<std::uint32_t, 4> s{};
};

// Splits key and clamps r: r &= 0x0ffffffc0ffffffc0ffffffc0fffffff (RFC 8439, section 2.5.1).
OneTimeKeyHalves splitOneTimeKey(Poly1305Key key);

// The tag: (a + s) mod 2^128 as 16 bytes, least significant first, from the low 128 bits of the
// accumulator a (already reduced modulo 2^130 - 5).
Poly1305Tag addS(const std::array<std::uint32_t, 4>& aLow, const std::array<std::uint32_t, 4>& s);

// A number modulo p = 2^130 - 5 in five 26-bit limbs (the general form, for any two factors).
using Limbs26 = std::array<std::uint32_t, 5>;

// a * b mod p, its limbs below 2^26 but for limb 1 (below 2^26 + 2^6). @pre every limb of a and
// b is below 2^27.
Limbs26 multiplyModP(const Limbs26& a, const Limbs26& b);

// Between the fast path's accumulator h = h[0] + h[1] 2^64 + h[2] 2^128 (h[2] below 2^62) and
// 26-bit limbs; toLimbs26 reduces h modulo p as far as its limbs need.
Limbs26 toLimbs26(const std::array<std::uint64_t, 3>& h);
std::array<std::uint64_t, 3> fromLimbs26(const Limbs26& limbs);

// r^exponent mod p, from the key state (square and multiply).
Limbs26 powerOfR(const Poly1305KeyState& key, std::uint64_t exponent);

// Fills key from the one-time key: r as two 64-bit limbs, r^1 .. r^4, s.
void setUpKeyState(Poly1305KeyState& key, Poly1305Key oneTimeKey);

}  // namespace poly1305Detail

// The kernels of poly1305Kernels(), each a Poly1305Blocks (Poly1305.h).

// The plain kernel, 64-bit limbs: for every CPU.
void poly1305BlocksScalar(std::array<std::uint64_t, 3>& h, const Poly1305KeyState& key, const std::uint8_t* blocks,
                          std::size_t blockCount);

// Four blocks at a time in 26-bit limbs, with r^4 .. r^1: @pre the CPU supports AVX2.
void poly1305BlocksAvx2(std::array<std::uint64_t, 3>& h, const Poly1305KeyState& key, const std::uint8_t* blocks,
                        std::size_t blockCount);

namespace poly1305Detail {

// One block padded as the RFC pads a short last block (the bytes, then 0x01, then zeros, and no
// 2^128 added): h = (h + padded) * r mod p. @pre byteCount below 16; h[2] below 8.
void poly1305ShortBlock(std::array<std::uint64_t, 3>& h, const Poly1305KeyState& key, const std::uint8_t* bytes,
                        std::size_t byteCount);

// h reduced fully modulo p, its low 128 bits as four words, in constant time.
std::array<std::uint32_t, 4> reduceFully(const std::array<std::uint64_t, 3>& h);

}  // namespace poly1305Detail

}  // namespace huffcrypt
