#pragma once

#include <memory>
#include <string>

#include "cipher/Rabbit.h"
#include "huffman/HuffmanTree.h"

namespace huffcrypt {

// The readable reference encoder: holds a copy of the symbols and the tree built from them, and
// writes the output file from one BitString. It keeps everything in memory (about 14 bytes per
// input byte); the tool itself streams through StreamEncoder, which gives the same bytes.
class FileEncoder {
public:
    // Copies the symbols and builds the tree from them.
    explicit FileEncoder(const SymbolSequence& symbols);

    // The encrypted, packed code bits of the symbols under settings with IV setup: 4 * ceil(N/32)
    // bytes for N code bits.
    std::vector<std::uint8_t> encodedBytes(const CipherSettings& settings) const;

    // Writes encodedBytes(settings) to outputPath, created or emptied (the reference target only:
    // FileEncoderOutput.cpp). @throws std::system_error when the file cannot be written.
    void writeEncoded(const std::string& outputPath, const CipherSettings& settings) const;

    // The same with the process-wide cipherSettings(), which the caller filled.
    void writeEncoded(const std::string& outputPath) const { writeEncoded(outputPath, cipherSettings()); }

    // The tree built from the symbols; it lives as long as the encoder.
    const HuffmanTree& tree() const { return *tree_; }

private:
    SymbolSequence symbols_;
    std::unique_ptr<HuffmanTree> tree_;
};

}  // namespace huffcrypt
