#pragma once

// What a version 2 counts file holds, read back with the key: the IV of its OUTPUT and the
// counts. For tests of the workflow around a pair; the derivation and the tag themselves are
// checked against an independent computation in their own tests.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "app/CountsFileV2.h"
#include "cipher/AuxiliaryStream.h"
#include "support/EncodingCheck.h"

namespace huffcrypt::testing {

struct PairFile {
    std::array<std::uint32_t, 2> iv{};
    std::array<std::uint64_t, 256> counts{};
    bool keyFits = false;  // the key check holds
};

inline PairFile readPairFile(const std::string& text, const CipherSettings& key) {
    AuthenticatedCounts file = parseCountsV2(text, "counts file");
    AuxiliaryStream stream(key, file.salt);
    PairFile pair;
    pair.iv = file.iv;
    pair.keyFits = stream.keyCheck() == file.keyCheck;
    pair.counts = decryptCounts(file.encryptedCounts, stream.countsKeystream());
    return pair;
}

// The settings an OUTPUT was encrypted with: the key, and the IV its counts file names.
inline CipherSettings settingsOfPair(const std::string& countsText, CipherSettings key) {
    key.iv = readPairFile(countsText, key).iv;
    return key;
}

inline std::array<std::uint64_t, 256> byteCountsOf(const std::string& bytes) {
    std::array<std::uint64_t, 256> counts{};
    for (char c : bytes) ++counts[static_cast<unsigned char>(c)];
    return counts;
}

// Checks that output and its counts file are a pair made from input under key: a version 2 file
// whose key check fits and whose counts are input's, and an output that decodes to input under
// the IV the file names.
inline void expectPairOf(const std::string& countsText, const std::string& output, const std::string& input,
                         const CipherSettings& key) {
    PairFile pair = readPairFile(countsText, key);
    EXPECT_TRUE(pair.keyFits);
    EXPECT_EQ(pair.counts, byteCountsOf(input));
    CipherSettings settings = key;
    settings.iv = pair.iv;
    expectEncodingOf(output, input, settings);
}

}  // namespace huffcrypt::testing
