#pragma once

// Checks that bytes are the tool's output for an input: the right length, and decoding them
// gives the input back. Expected values come from decoding, never from encoding again.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "huffman/HuffmanTree.h"
#include "support/Decoder.h"

namespace huffcrypt::testing {

inline void expectEncodingOf(const std::string& output, const std::string& input, const CipherSettings& settings) {
    SymbolSequence symbols;
    for (char c : input) symbols.push_back(static_cast<unsigned char>(c));
    HuffmanTree tree(symbols);
    std::size_t bitCount = tree.encodeSymbols(symbols).size();
    ASSERT_EQ(output.size(), 4 * ((bitCount + 31) / 32));
    std::vector<std::uint8_t> bytes(output.begin(), output.end());
    EXPECT_EQ(decodeOutput(bytes, settings, HuffmanTree::countSymbols(symbols)),
              std::vector<std::uint8_t>(input.begin(), input.end()));
}

}  // namespace huffcrypt::testing
