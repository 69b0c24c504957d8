/*
 * Derives a second Rabbit key from a data key, then runs Rabbit under that key and a salt and cuts
 * the output into three parts. Both runs XOR the keystream into zeroed words, which leaves the
 * keystream itself in the buffer.
 */
#include "cipher/AuxiliaryStream.h"


#include "cipher/Keystream.h"
#include "common/SecureZero.h"

namespace huffcrypt {

CipherSettings auxiliaryKey(const CipherSettings& data) {
    std::array<std::uint32_t, 4> words{};
    Keystream(data, false).apply(words);
    CipherSettings key;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // The low half comes first: word 0 = 0x12345678 gives key[0] = 0x5678 and key[1] = 0x1234.
        key.key[2 * i] = words[i] & 0xFFFF;
        key.key[2 * i + 1] = words[i] >> 16;
    }
    secureZero(words.data(), sizeof words);
    return key;
}

AuxiliaryStream::AuxiliaryStream(const CipherSettings& data, const std::array<std::uint32_t, 2>& salt) {
    CipherSettings key = auxiliaryKey(data);
    key.iv = salt;
    // Words 10 to 15 are drawn but not kept.
    std::array<std::uint32_t, 16 + kCountsWords> words{};
    Keystream(key, true).apply(words);
    for (std::size_t i = 0; i < 8; ++i) {
        for (std::size_t b = 0; b < 4; ++b) macKey_[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
    }
    keyCheck_ = {words[8], words[9]};
    for (std::size_t i = 0; i < kCountsWords; ++i) countsKeystream_[i] = words[16 + i];
    secureZero(words.data(), sizeof words);
    secureZero(&key, sizeof key);
}

AuxiliaryStream::~AuxiliaryStream() {
    secureZero(macKey_.data(), sizeof macKey_);
    secureZero(keyCheck_.data(), sizeof keyCheck_);
    secureZero(countsKeystream_.data(), sizeof countsKeystream_);
}

}  // namespace huffcrypt
