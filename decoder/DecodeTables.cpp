/*
 * Turns a code tree into tables indexed by the next 12 bits of the stream, and decodes with them.
 * packed_ serves the two fast loops, which take up to three symbols a lookup and stop at an entry
 * that holds no code. table_ serves decodeOne, which goes on from the entry's node down the tree,
 * a bit at a time. The fast loops leave the position at the start of a code, so decodeOne can take
 * over there. The constructor fills the tables, and decoding keeps its progress in the caller's
 * variables.
 */
#include "decoder/DecodeTables.h"

#include <algorithm>
#include <string>

#include "common/ByteOrder.h"

namespace huffcrypt {

DecodeTables::DecodeTables(const HuffmanTree& tree)
    : root_(tree.root()), packed_(std::size_t{1} << kTableBits), table_(std::size_t{1} << kTableBits),
      substitute_(byteSubstitutions().best().kernel) {
    // With 256 codes of 8 bits, each byte value is exactly one code, so byteCodes_ below gets all
    // its entries.
    bool allEight = tree.codeTable().size() == 256;
    for (const auto& [symbol, code] : tree.codeTable()) {
        longest_ = std::max(longest_, static_cast<std::uint32_t>(code.size()));
        shortest_ = std::min(shortest_, static_cast<std::uint32_t>(code.size()));
        allEight = allEight && code.size() == 8;
    }
    // Follows bits of index, from bit `from` of kTableBits, down from the root as far as they
    // lead. @return the node reached, with the bits taken in length.
    auto follow = [&](std::size_t index, std::uint32_t from, std::uint32_t& length) {
        const HuffmanNode* node = root_;
        length = 0;
        while (!node->isLeaf() && from + length < kTableBits) {
            // The first code bit is the top one of index: with from 5 and length 2, the shift is
            // 12 - 1 - 5 - 2 = 4.
            bool one = (index >> (kTableBits - 1 - from - length)) & 1;
            node = one ? node->right : node->left;
            ++length;
        }
        return node;
    };
    for (std::size_t index = 0; index < table_.size(); ++index) {
        std::uint32_t first = 0;
        const HuffmanNode* node = follow(index, 0, first);
        // For a code longer than 12 bits this is the inner node reached after 12, from which
        // decodeOne goes on.
        table_[index] = {node, first};
        if (!node->isLeaf()) {
            packed_[index] = 0;  // no code: a longer one starts here
            continue;
        }
        // Up to three codes that end inside the same bits.
        std::uint32_t symbols = static_cast<std::uint32_t>(node->symbol), codes = 1, bits = first;
        while (codes < 3) {
            std::uint32_t length = 0;
            const HuffmanNode* next = follow(index, bits, length);
            // A code cut off by the end of the index ends at an inner node and is left for the
            // next lookup. With all 12 bits used, follow gives the root and length 0.
            if (!next->isLeaf() || length == 0) break;
            symbols |= static_cast<std::uint32_t>(next->symbol) << (8 * codes);
            bits += length;
            ++codes;
        }
        // bits is at most 12, so it fits the four bits below codes. Symbols 0x61, 0x62, 0x63 with
        // codes of 3, 4 and 5 bits give 0x3C636261, which is stored low byte first, so 0x61 comes
        // out first.
        packed_[index] = symbols | bits << 24 | codes << 28;
    }
    if (allEight) {
        // Every code is a byte: decoding is replacing each stream byte.
        byteCodes_.emplace();
        for (const auto& [symbol, code] : tree.codeTable()) {
            (*byteCodes_)[std::stoul(code, nullptr, 2)] = static_cast<std::uint8_t>(symbol);
        }
    }
}

std::uint64_t DecodeTables::decodeShortCodes(const std::uint8_t* data, std::uint64_t position, std::uint64_t end,
                                             std::uint8_t* out, std::size_t& produced, std::size_t outLimit) const {
    // The state is in locals: the output's stores could otherwise be taken to change it.
    const std::uint32_t* table = packed_.data();
    std::size_t at = produced;
    // Both limits are tested once a step, so a step that starts at end may take codes up to 36
    // bits past it.
    while (position <= end && at + 3 * kStepBytes <= outLimit) {
        // The shift drops at most 7 bits, so 57 or more are left for three lookups, which need 36
        // at most.
        std::uint64_t window = loadBigEndian64(data + position / 8) << (position % 8);
        int k = 0;
        for (; k < 3; ++k) {
            std::uint32_t packed = table[window >> (64 - kTableBits)];
            std::uint32_t codes = packed >> 28;
            if (codes == 0) break;
            // Four bytes stored, `codes` of them kept: the rest is overwritten next.
            storeLittleEndian32(out + at, packed);
            at += codes;
            std::uint32_t length = (packed >> 24) & 15;
            window <<= length;
            position += length;
        }
        // The position stays at the long code, with the lookups before it kept; another step would
        // meet the same entry without end.
        if (k < 3) break;  // a long code: the careful way
    }
    produced = at;
    return position;
}

void DecodeTables::decodeShortCodesTwo(const std::uint8_t* data, Lane& a, Lane& b) const {
    const std::uint32_t* table = packed_.data();
    std::uint64_t positionA = a.position, positionB = b.position;
    std::size_t atA = a.produced, atB = b.produced;
    std::uint8_t* outA = a.out;
    std::uint8_t* outB = b.out;
    while (positionA <= a.end && positionB <= b.end && atA + 3 * kStepBytes <= a.outLimit &&
           atB + 3 * kStepBytes <= b.outLimit) {
        std::uint64_t windowA = loadBigEndian64(data + positionA / 8) << (positionA % 8);
        std::uint64_t windowB = loadBigEndian64(data + positionB / 8) << (positionB % 8);
        int k = 0;
        for (; k < 3; ++k) {
            std::uint32_t packedA = table[windowA >> (64 - kTableBits)];
            std::uint32_t packedB = table[windowB >> (64 - kTableBits)];
            // Both entries are tested before either is stored, so a long code in one lane leaves
            // the other's lookup untaken too, to be done again later.
            if ((packedA >> 28) == 0 || (packedB >> 28) == 0) break;
            storeLittleEndian32(outA + atA, packedA);
            storeLittleEndian32(outB + atB, packedB);
            atA += packedA >> 28;
            atB += packedB >> 28;
            std::uint32_t lengthA = (packedA >> 24) & 15, lengthB = (packedB >> 24) & 15;
            windowA <<= lengthA;
            windowB <<= lengthB;
            positionA += lengthA;
            positionB += lengthB;
        }
        if (k < 3) break;  // a long code in one lane: the caller takes it the careful way
    }
    a.position = positionA;
    b.position = positionB;
    a.produced = atA;
    b.produced = atB;
}

// The mark is a count of 0 in packed_. After decodeShortCodesTwo stops, this tells which lane has
// the long code.
bool DecodeTables::longCodeAt(const std::uint8_t* data, std::uint64_t position) const {
    std::uint64_t window = loadBigEndian64(data + position / 8) << (position % 8);
    return (packed_[static_cast<std::size_t>(window >> (64 - kTableBits))] >> 28) == 0;
}

std::uint32_t DecodeTables::decodeOne(const std::uint8_t* data, std::uint64_t position, std::uint64_t limit,
                                      std::uint8_t& symbol) const {
    std::uint64_t window = loadBigEndian64(data + position / 8) << (position % 8);
    const Entry& entry = table_[static_cast<std::size_t>(window >> (64 - kTableBits))];
    const HuffmanNode* node = entry.node;
    std::uint64_t length = entry.length;
    while (!node->isLeaf()) {
        // Tested before the bit is read, so the walk takes no bit at or after position + limit.
        if (length >= limit) return 0;
        std::uint64_t bit = position + length;
        bool one = (data[bit / 8] >> (7 - bit % 8)) & 1;
        node = one ? node->right : node->left;
        ++length;
    }
    // The table lookup does not know limit: a 7-bit code found there with limit 5 is refused here.
    // A result of 0 cannot be a real length, as the root is no leaf, and symbol is then unchanged.
    if (length > limit) return 0;
    symbol = static_cast<std::uint8_t>(node->symbol);
    return static_cast<std::uint32_t>(length);
}

void DecodeTables::replaceBytes(const std::uint8_t* in, std::size_t count, std::uint8_t* out) const {
    substitute_(*byteCodes_, std::span(in, count), out);
}

bool DecodeTables::bitsAreZero(const std::uint8_t* data, std::uint64_t from, std::size_t endByte) {
    std::size_t byte = static_cast<std::size_t>(from / 8);
    std::uint32_t used = static_cast<std::uint32_t>(from % 8);
    bool zero = true;
    // The bits before from belong to the last code and are masked out: from 13 means byte 1 with 5
    // bits used, mask 0x07. With nothing left before endByte the answer is true.
    if (used != 0 && byte < endByte) zero = (data[byte++] & (0xFF >> used)) == 0;
    for (; byte < endByte; ++byte) zero &= data[byte] == 0;
    return zero;
}

}  // namespace huffcrypt
