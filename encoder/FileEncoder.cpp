#include "encoder/FileEncoder.h"

#include "cipher/Rabbit.h"
#include "encoder/WordPacking.h"
#include "files/OutputFile.h"
#include "platform/SecureZero.h"

namespace huffcrypt {

FileEncoder::FileEncoder(const SymbolSequence& symbols)
    : symbols_(symbols), tree_(std::make_unique<HuffmanTree>(symbols)) {}

std::vector<std::uint8_t> FileEncoder::encodedBytes(const CipherSettings& settings) const {
    BitString bits = tree_->encodeSymbols(symbols_);
    WordSequence words = packBits(bits);
    RabbitState state;
    encryptWords(state, settings, words, true);
    secureZero(&state, sizeof state);
    return serializeWords(words);
}

void FileEncoder::writeEncoded(const std::string& outputPath, const CipherSettings& settings) const {
    std::vector<std::uint8_t> bytes = encodedBytes(settings);
    OutputFile output(outputPath, nullptr);
    output.write(bytes);
    output.commit();
}

}  // namespace huffcrypt
