#pragma once

#include <array>
#include <cstdint>

#include "huffman/HuffmanTypes.h"

namespace huffcrypt {

// The codes of the byte values 0..255 as integers, for encoders that write bits instead of
// characters. A code of up to 32 bits is one right-aligned integer (its first bit the most
// significant of its length); a longer one is split into pieces of 32 bits and a shorter last
// piece, in order. Byte values without a code are marked, so that an encoder can tell when it
// meets a byte the tree was not built from.
class PackedCodeTable {
public:
    static constexpr std::uint32_t kMaxPieces = 8;  // 255 bits, the longest code 256 leaves allow

    // @pre every key of codes lies in 0..255 and every code is at most 255 characters of '0'/'1'.
    explicit PackedCodeTable(const CodeTable& codes);

    // Code length in bits; 0 also for a byte value without a code.
    std::uint32_t length(std::uint8_t byte) const { return entries_[byte] & 0xFF; }
    // Whether the byte value has a code, also the empty code of a one-symbol tree.
    bool hasCode(std::uint8_t byte) const { return (entries_[byte] & kNoCodeFlag) == 0; }

    // The whole code, right-aligned. @pre length(byte) <= 32.
    std::uint32_t bits(std::uint8_t byte) const { return bits_[byte]; }

    // Piece i of the code, right-aligned: 32 bits each but the last, which holds the rest.
    std::uint32_t piece(std::uint8_t byte, std::uint32_t index) const { return pieces_[byte][index]; }

    // The longest code's length in bits; 0 when no code has bits.
    std::uint32_t maxLength() const { return maxLength_; }

private:
    static constexpr std::uint32_t kNoCodeFlag = 0x100;  // in entries_, for a byte value without a code


    std::array<std::uint32_t, 256> entries_{};  // length | kNoCodeFlag
    std::array<std::uint32_t, 256> bits_{};
    std::array<std::array<std::uint32_t, kMaxPieces>, 256> pieces_{};
    std::uint32_t maxLength_ = 0;
};

}  // namespace huffcrypt
