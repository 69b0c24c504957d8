#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "cipher/Keystream.h"
#include "huffman/HuffmanTree.h"
#include "huffman/PackedCodeTable.h"

namespace huffcrypt {

// The streaming form of the file encoder: bytes go in chunk by chunk, their codes are packed
// through a 64-bit bit writer straight into stream words, the words are encrypted with a
// continuing keystream (IV setup on) and handed to the sink as file bytes, a bounded buffer at a
// time. The bytes given to the sink, joined, equal FileEncoder's output for the same bytes.
//
// Memory stays at a few hundred KiB whatever the input length.
class StreamEncoder {
public:
    using Sink = std::function<void(std::span<const std::uint8_t>)>;

    // @pre the tree's symbols are byte values (0..255).
    StreamEncoder(const HuffmanTree& tree, const CipherSettings& settings, Sink sink);

    // Encodes the bytes. A byte value without a code adds no bits and is remembered.
    void encode(std::span<const std::uint8_t> bytes);

    // Pads the last word with zero bits and hands out what is left. Call once, at the end.
    void finish();

    // False once a byte value without a code has been met: the input was not the one the tree
    // was built from.
    bool allBytesHadCodes() const { return (seenEntries_ & PackedCodeTable::kNoCodeFlag) == 0; }

    std::uint64_t bitCount() const { return bitCount_; }

private:
    void encodeShortCodes(std::span<const std::uint8_t> bytes);
    void encodeAnyCodes(std::span<const std::uint8_t> bytes);
    void flush();

    PackedCodeTable codes_;
    Keystream keystream_;
    Sink sink_;
    std::vector<std::uint32_t> words_;
    std::vector<std::uint8_t> fileBytes_;
    std::size_t wordCount_ = 0;
    std::uint64_t accumulator_ = 0;  // the pending bits are its low pendingBits_ bits
    std::uint32_t pendingBits_ = 0;  // below 32 between calls
    std::uint32_t seenEntries_ = 0;  // every code table entry met, ORed
    std::uint64_t bitCount_ = 0;
};

}  // namespace huffcrypt
