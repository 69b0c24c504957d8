#pragma once

// Rabbit stream cipher (RFC 4503) on 32-bit words.
//
// One difference from the RFC: the key is eight 32-bit words, joined in the key setup as
// (p << 16) | q on 32 bits. With every key word below 2^16, key[j] is the RFC's subkey k_j and the
// keystream is exactly the RFC's; a key word with bits 16-31 set ORs them into the high half of
// the two setup entries where it stands on the right (and loses them where it stands on the left).

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "huffcrypt/types.hpp"

namespace huffcrypt {

using WordSequence = std::vector<std::uint32_t>;

// The cipher's inner state (RFC 4503, section 2.2).
struct RabbitState {
    std::array<std::uint32_t, 8> x{};     // state words
    std::array<std::uint32_t, 8> c{};     // counters
    std::array<std::uint32_t, 8> cOld{};  // counters before the latest counter update
    std::array<std::uint32_t, 8> a{};     // counter constants, loaded by resetState
    std::uint32_t carry = 0;              // counter carry bit b: 0 or 1

    bool operator==(const RabbitState&) const = default;
};

// The counter constants a_0 .. a_7 (RFC 4503, section 2.5).
inline constexpr std::array<std::uint32_t, 8> kCounterConstants = {0x4D34D34D, 0xD34D34D3, 0x34D34D34, 0x4D34D34D,
                                                                   0xD34D34D3, 0x34D34D34, 0x4D34D34D, 0xD34D34D3};

// The process-wide state and settings that the operations without a state argument work on (the
// reference target, RabbitProcessState.cpp: the library itself keeps no process-wide state).
// Only encryptWords(words, applyIv) reads the settings; whoever calls it fills them first.
RabbitState& rabbitState();
CipherSettings& cipherSettings();

// value rotated left by count modulo 32.
inline std::uint32_t rotl32(std::uint32_t value, std::int32_t count) {
    auto shift = static_cast<std::uint32_t>(count) & 31U;
    return shift == 0 ? value : (value << shift) | (value >> (32 - shift));
}

// The g-function (RFC 4503, section 2.6): the square of x + c, its high half XORed into its low
// half.
inline std::uint32_t gFunction(std::uint32_t x, std::uint32_t c) {
    std::uint32_t sum = x + c;
    std::uint64_t square = static_cast<std::uint64_t>(sum) * sum;
    return static_cast<std::uint32_t>(square) ^ static_cast<std::uint32_t>(square >> 32);
}

// The new state words from the g-values of the old ones (RFC 4503, section 2.6, after the g-function).
__attribute__((always_inline)) inline std::array<std::uint32_t, 8> mixG(const std::array<std::uint32_t, 8>& g) {
    return {g[0] + rotl32(g[7], 16) + rotl32(g[6], 16), g[1] + rotl32(g[0], 8) + g[7],
            g[2] + rotl32(g[1], 16) + rotl32(g[0], 16), g[3] + rotl32(g[2], 8) + g[1],
            g[4] + rotl32(g[3], 16) + rotl32(g[2], 16), g[5] + rotl32(g[4], 8) + g[3],
            g[6] + rotl32(g[5], 16) + rotl32(g[4], 16), g[7] + rotl32(g[6], 8) + g[5]};
}

// The 128-bit output block of state words x (RFC 4503, section 2.7) as four words: word m is
// x_2m ^ (x_(2m+5) >> 16) ^ (x_(2m+3) << 16), indices modulo 8.
__attribute__((always_inline)) inline std::array<std::uint32_t, 4> keystreamBlock(const std::array<std::uint32_t, 8>& x) {
    return {x[0] ^ (x[5] >> 16) ^ (x[3] << 16), x[2] ^ (x[7] >> 16) ^ (x[5] << 16),
            x[4] ^ (x[1] >> 16) ^ (x[7] << 16), x[6] ^ (x[3] >> 16) ^ (x[1] << 16)};
}

// Clears x and c and loads the counter constants a.
void resetState(RabbitState& state);

// One step of the counter system (RFC 4503, section 2.5).
void updateCounters(RabbitState& state);

// One iteration: counter update, then the next-state function (RFC 4503, section 2.6).
void nextState(RabbitState& state);

// Key setup (RFC 4503, section 2.3) from settings.key, on a state that resetState prepared.
void setupKey(RabbitState& state, const CipherSettings& settings);

// IV setup (RFC 4503, section 2.4) from settings.iv, on the state that setupKey left.
void setupIv(RabbitState& state, const CipherSettings& settings);

// The same operations on the process-wide state and settings.
void resetState();
void updateCounters();
void nextState();
void setupKey();
void setupIv();

// XORs words in place with the keystream of settings, started afresh on state: reset, key setup,
// IV setup when applyIv is true, then nextState and one keystreamBlock per group of four words
// (the rest of a last, partial block is dropped). Encrypting twice gives the words back. The
// state is left as the last iteration made it. This is the reference: plain, one block at a time.
void encryptWords(RabbitState& state, const CipherSettings& settings, std::span<std::uint32_t> words, bool applyIv);

// The same on the process-wide state and settings. Not reentrant.
void encryptWords(WordSequence& words, bool applyIv);

}  // namespace huffcrypt
