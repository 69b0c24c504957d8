#pragma once

// The inverse of the tool, for round-trip tests: decrypts an output file's words with the same
// settings and walks the code tree built from the input's counts bit by bit, then checks that
// every bit after the last code is zero. It shares no code with the encoders' packing.

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "cipher/Keystream.h"
#include "huffman/HuffmanTree.h"

namespace huffcrypt::testing {

inline std::vector<std::uint8_t> decodeOutput(const std::vector<std::uint8_t>& fileBytes, const CipherSettings& settings,
                                              const FrequencyTable& counts) {
    if (fileBytes.size() % 4 != 0) throw std::runtime_error("output length is not a multiple of 4");
    std::vector<std::uint32_t> words(fileBytes.size() / 4);
    for (std::size_t i = 0; i < words.size(); ++i) {
        words[i] = fileBytes[4 * i] | fileBytes[4 * i + 1] << 8 | fileBytes[4 * i + 2] << 16 |
                   static_cast<std::uint32_t>(fileBytes[4 * i + 3]) << 24;
    }
    Keystream(settings, true).apply(words);

    std::vector<std::uint8_t> decoded;
    HuffmanTree tree(counts);
    if (tree.root() == nullptr) return decoded;
    if (static_cast<std::uint64_t>(tree.root()->freq) > std::numeric_limits<std::size_t>::max()) {
        throw std::length_error("more symbols than this machine's memory can hold");
    }
    auto symbolCount = static_cast<std::size_t>(tree.root()->freq);
    if (tree.root()->isLeaf()) return std::vector<std::uint8_t>(symbolCount, static_cast<std::uint8_t>(tree.root()->symbol));
    decoded.reserve(symbolCount);
    const HuffmanNode* node = tree.root();
    std::uint64_t bitCount = 32 * static_cast<std::uint64_t>(words.size());
    for (std::uint64_t bit = 0; bit < bitCount && decoded.size() < symbolCount; ++bit) {
        std::uint32_t word = words[static_cast<std::size_t>(bit / 32)];
        std::uint32_t streamByte = (word >> (8 * ((bit / 8) % 4))) & 0xFF;
        bool one = (streamByte >> (7 - bit % 8)) & 1;
        node = one ? node->right : node->left;
        if (node->isLeaf()) {
            decoded.push_back(static_cast<std::uint8_t>(node->symbol));
            node = tree.root();
        }
    }
    if (decoded.size() != symbolCount) throw std::runtime_error("output ended before every symbol was decoded");
    // The fill after the last code is zero bits, and zero bytes to the end of the word.
    std::uint64_t codeBits = 0;
    for (const auto& [symbol, count] : counts) codeBits += static_cast<std::uint64_t>(count) * tree.codeTable().at(symbol).size();
    for (std::uint64_t bit = codeBits; bit < bitCount; ++bit) {
        std::uint32_t streamByte = (words[static_cast<std::size_t>(bit / 32)] >> (8 * ((bit / 8) % 4))) & 0xFF;
        if ((streamByte >> (7 - bit % 8)) & 1) throw std::runtime_error("a fill bit after the last code is not zero");
    }
    return decoded;
}

}  // namespace huffcrypt::testing
