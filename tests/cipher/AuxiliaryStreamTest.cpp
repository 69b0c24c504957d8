// The auxiliary key and stream against the readable reference (encryptWords on the process-wide
// state and settings), not the kernels that compute them.

#include "cipher/AuxiliaryStream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace huffcrypt {
namespace {

// Keystream words 0..count-1 of the reference under these settings, with or without IV setup.
WordSequence referenceWords(const CipherSettings& settings, bool applyIv, std::size_t count) {
    cipherSettings() = settings;
    WordSequence words(count, 0);
    encryptWords(words, applyIv);
    return words;
}

CipherSettings randomSettings(std::mt19937& random) {
    CipherSettings settings;
    for (auto& word : settings.key) word = static_cast<std::uint32_t>(random()) & 0xFFFF;
    for (auto& word : settings.iv) word = static_cast<std::uint32_t>(random());
    return settings;
}

TEST(AuxiliaryStreamTest, IsRabbitUnderTheKeyOnlyStreamsFirstWordsWithTheSalt) {
    const std::uint32_t seed = 8439;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int round = 0; round < 20; ++round) {
        CipherSettings data = randomSettings(random);
        if (round == 0) data = {};  // the all-zero key too
        const std::array<std::uint32_t, 2> salt = {static_cast<std::uint32_t>(random()), static_cast<std::uint32_t>(random())};

        WordSequence keyOnly = referenceWords(data, false, 4);
        CipherSettings expectedKey;
        for (std::size_t j = 0; j < 8; ++j) {
            // Bits 16j .. 16j + 15 of w0 + 2^32 w1 + 2^64 w2 + 2^96 w3.
            expectedKey.key[j] = (keyOnly[j / 2] >> (16 * (j % 2))) & 0xFFFF;
        }
        EXPECT_EQ(auxiliaryKey(data), expectedKey);

        expectedKey.iv = salt;
        WordSequence words = referenceWords(expectedKey, true, 528);
        AuxiliaryStream stream(data, salt);
        for (std::size_t i = 0; i < 32; ++i) {
            EXPECT_EQ(stream.macKey()[i], static_cast<std::uint8_t>(words[i / 4] >> (8 * (i % 4)))) << "byte " << i;
        }
        EXPECT_EQ(stream.keyCheck()[0], words[8]);
        EXPECT_EQ(stream.keyCheck()[1], words[9]);
        for (std::size_t i = 0; i < AuxiliaryStream::kCountsWords; ++i) {
            ASSERT_EQ(stream.countsKeystream()[i], words[16 + i]) << "counts word " << i;
        }
        // The data's IV plays no part.
        CipherSettings otherIv = data;
        otherIv.iv = {~data.iv[0], data.iv[1] + 1};
        EXPECT_EQ(AuxiliaryStream(otherIv, salt).keyCheck(), stream.keyCheck());
    }
}

// The four words K_aux is made of are never data keystream: with IV setup, even for IV 0, the
// data keystream is the key-only stream from word 16 on.
TEST(AuxiliaryStreamTest, TheKeysWordsAreNoDataKeystream) {
    std::mt19937 random(4503);
    for (int round = 0; round < 10; ++round) {
        CipherSettings data = randomSettings(random);
        data.iv = {0, 0};
        WordSequence keyOnly = referenceWords(data, false, 16 + 64);
        WordSequence ivZero = referenceWords(data, true, 64);
        EXPECT_EQ(WordSequence(keyOnly.begin() + 16, keyOnly.end()), ivZero);
    }
}

// A different key gives a different key check and MAC key for the same salt.
TEST(AuxiliaryStreamTest, AnotherKeyAnotherCheck) {
    CipherSettings one{{1, 2, 3, 4, 5, 6, 7, 8}, {0, 0}};
    CipherSettings two = one;
    two.key[7] = 9;
    AuxiliaryStream a(one, {5, 6}), b(two, {5, 6}), c(one, {5, 7});
    EXPECT_NE(a.keyCheck(), b.keyCheck());
    EXPECT_NE(a.macKey(), b.macKey());
    EXPECT_NE(a.keyCheck(), c.keyCheck());
}

}  // namespace
}  // namespace huffcrypt
