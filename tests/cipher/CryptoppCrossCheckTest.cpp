// Our keystream against Crypto++'s Rabbit on long streams, where a counter carry fault would
// show and the 48-byte vectors would not. Crypto++ takes a 128-bit key and a 64-bit IV as octets
// in stream order (least significant first), so key words below 2^16 map onto it directly.

#include <crypto++/rabbit.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cipher/Keystream.h"
#include "cipher/Rabbit.h"

namespace huffcrypt {
namespace {

std::vector<CryptoPP::byte> keyOctets(const CipherSettings& settings) {
    std::vector<CryptoPP::byte> octets;
    for (std::uint32_t word : settings.key) {
        octets.push_back(static_cast<CryptoPP::byte>(word));
        octets.push_back(static_cast<CryptoPP::byte>(word >> 8));
    }
    return octets;
}

std::vector<CryptoPP::byte> ivOctets(const CipherSettings& settings) {
    std::vector<CryptoPP::byte> octets;
    for (std::uint32_t word : settings.iv) {
        for (int shift = 0; shift < 32; shift += 8) octets.push_back(static_cast<CryptoPP::byte>(word >> shift));
    }
    return octets;
}

// Crypto++'s keystream, read back into words least significant octet first. Input and output
// are separate buffers: Crypto++ 8.7's Rabbit goes wrong when they are the same.
WordSequence cryptoppKeystream(const CipherSettings& settings, bool withIv, std::size_t wordCount) {
    std::vector<CryptoPP::byte> zeros(4 * wordCount, 0);
    std::vector<CryptoPP::byte> stream(4 * wordCount);
    auto key = keyOctets(settings);
    if (withIv) {
        auto iv = ivOctets(settings);
        CryptoPP::RabbitWithIV::Encryption cipher;
        cipher.SetKeyWithIV(key.data(), key.size(), iv.data(), iv.size());
        cipher.ProcessData(stream.data(), zeros.data(), zeros.size());
    } else {
        CryptoPP::Rabbit::Encryption cipher;
        cipher.SetKey(key.data(), key.size());
        cipher.ProcessData(stream.data(), zeros.data(), zeros.size());
    }
    WordSequence words(wordCount);
    for (std::size_t i = 0; i < wordCount; ++i) {
        words[i] = stream[4 * i] | stream[4 * i + 1] << 8 | stream[4 * i + 2] << 16 |
                   static_cast<std::uint32_t>(stream[4 * i + 3]) << 24;
    }
    return words;
}

WordSequence ourKeystream(const CipherSettings& settings, bool applyIv, std::size_t wordCount,
                          const KeystreamKernel& kernel) {
    WordSequence words(wordCount, 0);
    Keystream keystream(settings, applyIv, kernel);
    keystream.apply(words);
    return words;
}

// The oracle's octet order, checked on the RFC's first vector with IV setup (all-zero key and IV).
TEST(CryptoppCrossCheckTest, OracleAgreesWithTheRfc) {
    WordSequence words = cryptoppKeystream(CipherSettings{}, true, 4);
    EXPECT_EQ(words, (WordSequence{0x6705B7ED, 0x7CCD5D37, 0xF85495D8, 0xC6A7275E}));
}

TEST(CryptoppCrossCheckTest, LongKeystreamsAgree) {
    const std::uint32_t seed = 128;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const std::size_t wordCount = (4 << 20) / 4;  // 4 MiB
    for (int round = 0; round < 6; ++round) {
        CipherSettings settings;
        for (auto& word : settings.key) word = static_cast<std::uint32_t>(random() & 0xFFFF);
        for (auto& word : settings.iv) word = static_cast<std::uint32_t>(random());
        bool withIv = round != 0;
        WordSequence expected = cryptoppKeystream(settings, withIv, wordCount);
        for (const KeystreamKernel& kernel : keystreamKernels().available()) {
            WordSequence actual = ourKeystream(settings, withIv, wordCount, kernel);
            ASSERT_EQ(actual.size(), expected.size());
            for (std::size_t i = 0; i < wordCount; ++i) {
                ASSERT_EQ(actual[i], expected[i]) << kernel.name << " round " << round << " word " << i;
            }
        }
    }
}

}  // namespace
}  // namespace huffcrypt
