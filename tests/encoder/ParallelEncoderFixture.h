#pragma once

// What the tests of the passes on several threads share: the settings, a reader over bytes in
// memory, both passes on given threads and pieces, and the inputs they are run on.

#include "encoder/ParallelEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "encoder/ByteHistogram.h"
#include "encoder/CodeTables.h"
#include "huffcrypt/types.hpp"
#include "huffman/HuffmanTree.h"
#include "support/FibonacciCounts.h"

namespace huffcrypt::parallelEncoderTests {

using Bytes = std::vector<std::uint8_t>;

inline const CipherSettings kSettings{{0x1a2b, 0x3c4d, 0x5e6f, 0x7a8b, 0x9c0d, 0x1e2f, 0x3a4b, 0x5c6d}, {0x01234567, 0x89abcdef}};

inline ParallelEncoder::Reader readerOf(const Bytes& input) {
    return [&input](std::uint64_t offset, std::span<std::uint8_t> into) -> std::size_t {
        if (offset >= input.size()) return 0;
        std::size_t count = std::min<std::size_t>(into.size(), input.size() - static_cast<std::size_t>(offset));
        std::memcpy(into.data(), input.data() + offset, count);
        return count;
    };
}

inline ByteCounts countsOf(const Bytes& input) {
    ByteCounts counts{};
    for (std::uint8_t byte : input) ++counts[byte];
    return counts;
}

// Both passes on the given threads and pieces: the file bytes.
inline Bytes encodeInParallel(const Bytes& input, unsigned threads, std::size_t pieceBytes) {
    ParallelEncoder encoder(threads, {{nullptr, true}, pieceBytes});
    ByteCounts counts{};
    std::uint64_t progressed = 0;
    ParallelPass first = encoder.count(readerOf(input), counts, [&](std::uint64_t bytes) { progressed += bytes; });
    EXPECT_EQ(first.bytes, input.size());
    EXPECT_EQ(progressed, input.size());
    EXPECT_EQ(counts, countsOf(input));
    HuffmanTree tree(frequencyTableOf(counts));
    CodeTables tables(tree.codeTable(), counts);
    Bytes output;
    progressed = 0;
    ParallelPass second = encoder.encode(
        readerOf(input), tables, kSettings,
        [&](std::span<const std::uint8_t> bytes) { output.insert(output.end(), bytes.begin(), bytes.end()); },
        [&](std::uint64_t bytes) { progressed += bytes; });
    EXPECT_EQ(second.bytes, first.bytes);
    EXPECT_EQ(second.checksum, first.checksum);
    EXPECT_EQ(progressed, input.size());
    EXPECT_EQ(output.size(), tables.outputBytes());
    return output;
}

struct InputCase {
    std::string name;
    Bytes bytes;
};

inline std::vector<InputCase> inputCases() {
    std::mt19937 random(1313);
    Bytes everyValue(300001);
    for (auto& byte : everyValue) byte = static_cast<std::uint8_t>(random());
    Bytes skewed(200000);
    for (auto& byte : skewed) byte = static_cast<std::uint8_t>(random() % 10 < 9 ? 'e' : random() % 64);
    Bytes text;
    const std::string words[] = {"the ", "quick ", "brown ", "fox ", "jumps\n", "over ", "LAZY ", "dogs, ", "1234 "};
    while (text.size() < 150000) {
        const std::string& word = words[random() % 9];
        text.insert(text.end(), word.begin(), word.end());
    }
    // Fibonacci counts: codes of 1 to 25 bits, pairs that the pair table cannot hold.
    Bytes longCodes;
    for (const auto& [symbol, count] : testing::fibonacciCounts(26)) {
        longCodes.insert(longCodes.end(), static_cast<std::size_t>(count), static_cast<std::uint8_t>(symbol));
    }
    std::shuffle(longCodes.begin(), longCodes.end(), random);
    // The passes read a piece 64 KiB at a time: this input ends where such a part ends, inside
    // its one piece, so that the read after that part gives nothing.
    Bytes wholeParts;
    while (wholeParts.size() < 3 * 64 * 1024) wholeParts.insert(wholeParts.end(), text.begin(), text.end());
    wholeParts.resize(3 * 64 * 1024);
    return {
        {"empty", {}},
        {"one byte", {'x'}},
        {"one distinct value: no bits at all", Bytes(70000, 'a')},
        {"abracadabra", Bytes{'a', 'b', 'r', 'a', 'c', 'a', 'd', 'a', 'b', 'r', 'a'}},
        {"incompressible: every code 8 bits", everyValue},
        {"skewed", skewed},
        {"text", text},
        {"long codes", longCodes},
        {"three whole parts of a piece", wholeParts},
    };
}

struct Layout {
    unsigned threads;
    std::size_t pieceBytes;
};

}  // namespace huffcrypt::parallelEncoderTests
