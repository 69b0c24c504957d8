#pragma once

// The inverse of the code writer: stream bytes (decrypted, in file order) in, the bytes whose
// codes they hold out, for a tree rebuilt from the input's counts. Codes of up to kTableBits bits
// are found with one lookup of the next kTableBits bits, which gives up to three codes that fit,
// three lookups from one 64-bit load; a longer code takes a lookup to the node its first
// kTableBits bits lead to and the rest of the way bit by bit down the tree. When every code is 8
// bits, each stream byte is simply replaced. Memory is the tables and two buffers, whatever the
// stream's length. It decodes the stream in one chain of lookups from its first bit: the plain
// decoder, against which the tests and the decode fuzzer check PieceDecoder, which the tool runs.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "decoder/DecodeTables.h"
#include "encoder/ByteHistogram.h"
#include "huffcrypt/types.hpp"
#include "huffman/HuffmanTree.h"

namespace huffcrypt {

class StreamDecoder {
public:
    static constexpr std::uint32_t kTableBits = DecodeTables::kTableBits;

    // codeBits: how many code bits the stream holds (the rest of its last word is fill).
    // @pre the tree has two leaves or more, its symbols byte values; it outlives the decoder.
    StreamDecoder(const HuffmanTree& tree, std::uint64_t codeBits, ByteSink sink);

    // Decodes the next stream bytes; any split of the stream gives the same bytes.
    void decode(std::span<const std::uint8_t> streamBytes);

    // Hands out the last bytes. @return false when the stream ended inside a code, held more
    // codes than codeBits, or a bit after the last code is 1: it is not what the encoder made
    // with this tree.
    bool finish();

    // How often each byte value was decoded; complete after finish().
    ByteCounts decodedCounts() const { return decoded_.counts(); }

private:
    void run(bool atEnd);
    void flushOutput();

    DecodeTables tables_;
    std::uint64_t codeBits_;
    ByteSink sink_;
    std::vector<std::uint8_t> pending_;  // stream bytes not all decoded yet, 8 zero bytes after them
    std::size_t pendingBytes_ = 0;
    std::uint64_t bitPosition_ = 0;  // in pending_
    std::uint64_t bitsDone_ = 0;     // code bits decoded
    bool fillIsZero_ = true;
    bool broken_ = false;  // a code ran past the code bits, or the stream ended inside one
    ByteHistogram decoded_;
    std::vector<std::uint8_t> out_;
    std::size_t outBytes_ = 0;
};

}  // namespace huffcrypt
