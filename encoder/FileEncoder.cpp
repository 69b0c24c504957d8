/*
 * Turns the symbols into Huffman code bits, packs these into words, encrypts them and serializes
 * the result, all from a tree built once at construction.
 */
#include "encoder/FileEncoder.h"

#include "cipher/Rabbit.h"
#include "common/SecureZero.h"
#include "encoder/WordEncryption.h"

namespace huffcrypt {

FileEncoder::FileEncoder(const SymbolSequence& symbols)
    : symbols_(symbols), tree_(std::make_unique<HuffmanTree>(symbols)) {}

std::vector<std::uint8_t> FileEncoder::encodedBytes(const CipherSettings& settings) const {
    BitString bits = tree_->encodeSymbols(symbols_);
    WordSequence words = packBits(bits);
    RabbitState state;
    encryptWords(state, settings, words, true);
    // The cipher state derives from the key, so it is wiped after use.
    secureZero(&state, sizeof state);
    return serializeWords(words);
}

}  // namespace huffcrypt
