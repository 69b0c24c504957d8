#pragma once

// How code bits become the words the cipher encrypts, and words become file bytes.
//
// Stream byte k holds code bits 8k..8k+7, the first in bit 7; word n holds stream bytes
// 4n..4n+3, byte 4n+b in bits 8b..8b+7; the last word is filled with zero bits. Words are
// written least significant byte first, so stream byte k lands at file byte k.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "cipher/Keystream.h"
#include "cipher/Rabbit.h"
#include "common/ByteOrder.h"
#include "huffman/HuffmanTypes.h"

namespace huffcrypt {

// Packs a string of '0'/'1' into ceil(N/32) words, as above. The readable reference.
WordSequence packBits(const BitString& bits);

// Every word as four bytes, least significant first.
std::vector<std::uint8_t> serializeWords(std::span<const std::uint32_t> words);

// XORs words whose memory holds stream bytes 4n..4n+3 in order with the keystream's next words,
// each word's value being its bytes least significant first; the memory then holds the file
// bytes. On a little-endian host the bytes are the values and nothing moves around the XOR.
inline void applyKeystreamToStreamBytes(Keystream& keystream, std::span<std::uint32_t> words) {
    if constexpr (std::endian::native != std::endian::little) {
        for (std::uint32_t& word : words) word = loadLittleEndian32(reinterpret_cast<const std::uint8_t*>(&word));
    }
    keystream.apply(words);
    if constexpr (std::endian::native != std::endian::little) {
        for (std::uint32_t& word : words) {
            std::uint32_t value = word;
            storeLittleEndian32(reinterpret_cast<std::uint8_t*>(&word), value);
        }
    }
}

}  // namespace huffcrypt
