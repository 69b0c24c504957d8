/*
 * Packs the codes of a tree into a table and reads them back as text to compare with the
 * originals. The inputs are the two extremes, codes of up to 89 bits that need several pieces and
 * a single empty code.
 */
#include "huffman/PackedCodeTable.h"

#include <gtest/gtest.h>

#include "huffman/HuffmanTree.h"

namespace huffcrypt {
namespace {

// Each piece holds up to 32 bits, the first of them highest, and the last piece keeps its bits at
// the low end: 89 bits are read as 32, 32 and 25.
BitString unpack(const PackedCodeTable& table, std::uint8_t byte) {
    BitString code;
    std::uint32_t remaining = table.length(byte);
    for (std::uint32_t index = 0; remaining > 0; ++index) {
        std::uint32_t pieceLength = std::min<std::uint32_t>(remaining, 32);
        for (std::uint32_t bit = pieceLength; bit-- > 0;) code += ((table.piece(byte, index) >> bit) & 1) ? '1' : '0';
        remaining -= pieceLength;
    }
    return code;
}

// Fibonacci counts 1, 1, 2, 3, ... give the deepest tree a total allows: 90 symbols, codes of up
// to 89 bits, and a total just below 2^63.
TEST(PackedCodeTableTest, HoldsEveryCodeUpToTheLongest) {
    FrequencyTable counts;
    std::int64_t previous = 1, current = 1;
    for (int symbol = 0; symbol < 90; ++symbol) {
        counts[symbol] = previous;
        std::int64_t next = previous + current;
        previous = current;
        current = next;
    }
    HuffmanTree tree(counts);
    PackedCodeTable table(tree.codeTable());
    EXPECT_EQ(table.maxLength(), 89U);
    for (const auto& [symbol, code] : tree.codeTable()) {
        auto byte = static_cast<std::uint8_t>(symbol);
        ASSERT_TRUE(table.hasCode(byte));
        ASSERT_EQ(unpack(table, byte), code) << symbol;
        if (code.size() <= 32) {
            EXPECT_EQ(table.bits(byte), table.piece(byte, 0));
        }
    }
    for (int byte = 90; byte < 256; ++byte) EXPECT_FALSE(table.hasCode(static_cast<std::uint8_t>(byte)));
}

TEST(PackedCodeTableTest, TheOnlySymbolHasAnEmptyCodeAndOthersNone) {
    PackedCodeTable table(HuffmanTree(SymbolSequence{7, 7, 7}).codeTable());
    EXPECT_TRUE(table.hasCode(7));
    // A length of 0 fits both 7 and 8; only hasCode tells the empty code from no code.
    EXPECT_EQ(table.length(7), 0U);
    EXPECT_FALSE(table.hasCode(8));
    EXPECT_EQ(table.length(8), 0U);
    EXPECT_EQ(table.maxLength(), 0U);
}

}  // namespace
}  // namespace huffcrypt
