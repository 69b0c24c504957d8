#pragma once

// The inverse of the code writer: stream bytes (decrypted, in file order) in, the bytes whose
// codes they hold out, for a tree rebuilt from the input's counts. Codes of up to kTableBits bits
// are found with one lookup of the next kTableBits bits; a longer code takes that lookup to its
// first kTableBits bits' node and the rest of the way bit by bit down the tree. Memory is the
// table and an output buffer, whatever the stream's length.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "huffman/HuffmanTree.h"

namespace huffcrypt {

class StreamDecoder {
public:
    using Sink = std::function<void(std::span<const std::uint8_t>)>;

    static constexpr std::uint32_t kTableBits = 11;

    // codeBits: how many code bits the stream holds (the rest of its last word is fill).
    // @pre the tree has two leaves or more, its symbols byte values; it outlives the decoder.
    StreamDecoder(const HuffmanTree& tree, std::uint64_t codeBits, Sink sink);

    // Decodes the next stream bytes; any split of the stream gives the same bytes.
    void decode(std::span<const std::uint8_t> streamBytes);

    // Hands out the last bytes. @return false when the stream ended inside a code or a bit
    // after the last code is 1: it is not what the encoder made with this tree.
    bool finish();

    // How often each byte value was decoded so far.
    const std::array<std::uint64_t, 256>& decodedCounts() const { return decoded_; }

private:
    struct Entry {
        const HuffmanNode* node;  // the leaf of a code of length bits, or the node after kTableBits bits
        std::uint32_t length;
    };

    void emit(const HuffmanNode* leaf);
    void take(std::uint32_t bits);
    void decodeWindow(bool atEnd);

    const HuffmanNode* root_;
    std::uint64_t codeBits_;
    Sink sink_;
    std::vector<Entry> table_;
    std::uint64_t window_ = 0;      // the next windowBits_ stream bits, the first in bit 63
    std::uint32_t windowBits_ = 0;
    std::uint64_t bitsDone_ = 0;    // code bits decoded
    const HuffmanNode* inCode_ = nullptr;  // inside a long code: the node reached so far
    bool fillIsZero_ = true;
    bool broken_ = false;  // a code would run past the code bits: nothing more is decoded
    std::array<std::uint64_t, 256> decoded_{};
    std::vector<std::uint8_t> out_;
};

}  // namespace huffcrypt
