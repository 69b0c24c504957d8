/*
 * Packs code bits into cipher words and lays words out as file bytes; neither function keeps
 * state.
 */
#include "encoder/WordEncryption.h"

namespace huffcrypt {

WordSequence packBits(const BitString& bits) {
    WordSequence words;
    std::size_t position = 0;
    for (std::size_t byteCount = 0; position < bits.size(); ++byteCount) {
        // Starting from zero supplies the fill bits; empty input never gets here and gives no
        // words.
        if (byteCount % 4 == 0) words.push_back(0);
        std::uint32_t byte = 0;
        for (int bit = 7; bit >= 0 && position < bits.size(); --bit, ++position) {
            if (bits[position] == '1') byte |= 1U << bit;
        }
        // The ten bits 1000000011 make bytes 0x80 and 0xC0, so the word is 0x0000C080.
        words[byteCount / 4] |= byte << (8 * (byteCount % 4));
    }
    return words;
}

std::vector<std::uint8_t> serializeWords(std::span<const std::uint32_t> words) {
    std::vector<std::uint8_t> bytes(4 * words.size());
    for (std::size_t i = 0; i < words.size(); ++i) storeLittleEndian32(bytes.data() + 4 * i, words[i]);
    return bytes;
}

}  // namespace huffcrypt
