#pragma once

// What a version 2 counts file holds, read back with the key: the IV of its OUTPUT and the
// counts. For tests of the workflow around a pair; the derivation and the tag themselves are
// checked against an independent computation in their own tests.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <exception>
#include <span>
#include <string>

#include "cipher/AuxiliaryStream.h"
#include "huffcrypt/types.hpp"
#include "pair/CountsFileV2.h"
#include "support/EncodingCheck.h"

namespace huffcrypt::testing {

struct PairFile {
    std::array<std::uint32_t, 2> iv{};
    ByteCounts counts{};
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

// A version 2 counts file for chosen counts, paired with the bytes `output`, sealed under the key
// (with its IV as the pair's) and the salt as an encoding run seals one: for tests that reach
// the checks made once the tag holds with counts no input of the test could have.
inline std::string sealedPairText(const CipherSettings& key, const std::array<std::uint32_t, 2>& salt,
                                  const ByteCounts& counts, const std::string& output) {
    AuxiliaryStream stream(key, salt);
    AuthenticatedCounts file = sealedCounts(stream, key.iv, salt, counts);
    PairTag tag(stream, authenticatedPart(file));
    tag.add(std::span(reinterpret_cast<const std::uint8_t*>(output.data()), output.size()));
    file.tag = tag.finish();
    return countsTextV2(file);
}

inline ByteCounts byteCountsOf(const std::string& bytes) {
    ByteCounts counts{};
    for (char c : bytes) ++counts[static_cast<unsigned char>(c)];
    return counts;
}

// Checks that output and its counts file are a pair made from input under key: a version 2 file
// whose key check fits and whose counts are input's, and an output that decodes to input under
// the IV the file names.
inline void expectPairOf(const std::string& countsText, const std::string& output, const std::string& input,
                         const CipherSettings& key) {
    ASSERT_EQ(countsText.rfind("huffcrypt-counts 2\n", 0), 0U) << "not a counts file of version 2: " << countsText.substr(0, 40);
    PairFile pair;
    try {
        pair = readPairFile(countsText, key);
    } catch (const std::exception& error) {
        FAIL() << error.what();
    }
    EXPECT_TRUE(pair.keyFits) << "the key check does not hold";
    EXPECT_EQ(pair.counts, byteCountsOf(input)) << "the counts are not the input's";
    CipherSettings settings = key;
    settings.iv = pair.iv;
    expectEncodingOf(output, input, settings);
}

}  // namespace huffcrypt::testing
