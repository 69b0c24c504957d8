/*
 * Copies the input into a symbol sequence for FileEncoder, and answers an empty input itself with
 * no bytes.
 */
#include "api/Reference.h"

#include "encoder/FileEncoder.h"
#include "huffman/HuffmanTypes.h"

namespace huffcrypt::testing {

std::vector<std::uint8_t> referenceEncoding(std::span<const std::uint8_t> input, const CipherSettings& settings) {
    if (input.empty()) return {};
    SymbolSequence symbols(input.begin(), input.end());
    return FileEncoder(symbols).encodedBytes(settings);
}

}  // namespace huffcrypt::testing
