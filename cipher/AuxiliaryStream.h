#pragma once

// The second key a data key gives, for what protects a file rather than its data, and the stream
// it draws for one file.
//
// K_aux is keystream words 0..3 of Rabbit under the data key with key setup only (no IV setup),
// read as the 128-bit number w0 + 2^32 w1 + 2^64 w2 + 2^96 w3 and used as eight 16-bit key words
// (key word j = bits 16j to 16j+15). Those four words are never data keystream for any IV: IV
// setup runs four iterations, so even IV 0's keystream begins at the key-only stream's word 16.
// A file's auxiliary stream is Rabbit(K_aux, salt) with IV setup, the salt a fresh 64-bit value:
// words 0..7 its Poly1305 one-time key (r, then s, each word least significant byte first),
// words 8..9 its key check, words 16..527 the keystream that encrypts its 512 counts words.
// Nothing of it depends on the length of the data.

#include <array>
#include <cstdint>

#include "cipher/Rabbit.h"

namespace huffcrypt {

// K_aux of a data key, as a key (its IV words 0). The caller wipes it.
CipherSettings auxiliaryKey(const CipherSettings& data);

class AuxiliaryStream {
public:
    static constexpr std::size_t kCountsWords = 512;

    // The stream of Rabbit(K_aux of data's key, salt); data's IV is not used.
    AuxiliaryStream(const CipherSettings& data, const std::array<std::uint32_t, 2>& salt);
    ~AuxiliaryStream();

    AuxiliaryStream(const AuxiliaryStream&) = delete;
    AuxiliaryStream& operator=(const AuxiliaryStream&) = delete;

    // Words 0..7 as bytes, least significant byte of each word first: r (16 bytes), then s.
    const std::array<std::uint8_t, 32>& macKey() const { return macKey_; }
    // Words 8 and 9.
    const std::array<std::uint32_t, 2>& keyCheck() const { return keyCheck_; }
    // Words 16..527.
    const std::array<std::uint32_t, kCountsWords>& countsKeystream() const { return countsKeystream_; }

private:
    std::array<std::uint8_t, 32> macKey_{};
    std::array<std::uint32_t, 2> keyCheck_{};
    std::array<std::uint32_t, kCountsWords> countsKeystream_{};
};

}  // namespace huffcrypt
