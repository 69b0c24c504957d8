#pragma once

// The tables a decoder looks codes up in, built once for a tree and shared by any number of
// decoders, with the steps every decoder takes: a run of lookups of up to three codes each, one
// code the careful way, and the byte replacement when every code is 8 bits. Stream bytes are in
// file order, the first code bit the top bit of the first byte; each step reads the 8 bytes after
// the bit it starts at, so the bytes given must be followed by 8 readable bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "encoder/ByteSubstitution.h"
#include "huffman/HuffmanTree.h"

namespace huffcrypt {

class DecodeTables {
public:
    static constexpr std::uint32_t kTableBits = 12;
    // The most bits one step of decodeShortCodes takes (three codes of kTableBits).
    static constexpr std::uint32_t kStepBits = 3 * kTableBits;
    // The most bytes one step of decodeShortCodes stores (it stores four, keeps up to three).
    static constexpr std::size_t kStepBytes = 4;

    // @pre the tree has two leaves or more, its symbols byte values; it outlives the tables.
    explicit DecodeTables(const HuffmanTree& tree);

    // Decodes codes from bit `position` of data into out[produced...], a step of up to three
    // codes at a time, while the step starts at or before bit `end` and out has room before
    // outLimit for a step's stores (3 x kStepBytes), and stops before a code longer than
    // kTableBits.
    // @return the bit after the last code decoded; produced is moved past its symbols.
    std::uint64_t decodeShortCodes(const std::uint8_t* data, std::uint64_t position, std::uint64_t end,
                                   std::uint8_t* out, std::size_t& produced, std::size_t outLimit) const;

    // One of two decodings that decodeShortCodesTwo steps side by side.
    struct Lane {
        std::uint64_t position;  // the next code's first bit
        std::uint64_t end;       // a step starts at or before it
        std::uint8_t* out;
        std::size_t produced;
        std::size_t outLimit;
    };

    // decodeShortCodes on two lanes at once, a step of each in turn: each lookup waits for the
    // one before it in its own lane only, so the two chains overlap. Returns when either lane
    // cannot take another step (its end, its room, or a code longer than kTableBits next); both
    // are then after a whole lookup.
    void decodeShortCodesTwo(const std::uint8_t* data, Lane& a, Lane& b) const;

    // Whether the code at bit `position` is longer than kTableBits.
    bool longCodeAt(const std::uint8_t* data, std::uint64_t position) const;

    // The code at bit `position`, if it ends within `limit` bits. @return its length, 0 if it
    // does not end there; symbol is its byte.
    std::uint32_t decodeOne(const std::uint8_t* data, std::uint64_t position, std::uint64_t limit,
                            std::uint8_t& symbol) const;

    // Whether every code is 8 bits: each stream byte is then replaced by replaceBytes.
    bool everyCodeIsAByte() const { return byteCodes_.has_value(); }
    // @pre everyCodeIsAByte(). The symbols of count codes from in, to out.
    void replaceBytes(const std::uint8_t* in, std::size_t count, std::uint8_t* out) const;

    // Whether the bits of data from bit `from` to the end of byte endByte - 1 are all 0 (the fill
    // after the last code).
    static bool bitsAreZero(const std::uint8_t* data, std::uint64_t from, std::size_t endByte);

    std::uint32_t longest() const { return longest_; }
    std::uint32_t shortest() const { return shortest_; }

private:
    // For the careful way: the first code's leaf and length, or the node after kTableBits bits.
    struct Entry {
        const HuffmanNode* node;
        std::uint32_t length;
    };

    const HuffmanNode* root_;
    std::uint32_t longest_ = 0;
    std::uint32_t shortest_ = 64;
    // For the fast way: up to three symbols in bytes 0-2 | their bits << 24 | codes << 28 (0 to 3;
    // 0 when a code longer than kTableBits starts there).
    std::vector<std::uint32_t> packed_;
    std::vector<Entry> table_;
    std::optional<std::array<std::uint8_t, 256>> byteCodes_;
    SubstituteBytes substitute_;  // the fastest of byteSubstitutions()
};

}  // namespace huffcrypt
