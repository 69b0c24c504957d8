#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "cipher/Rabbit.h"
#include "cipher/RabbitKernel.h"
#include "encoder/CodeWriter.h"
#include "encoder/FileEncoder.h"
#include "encoder/StreamEncoder.h"
#include "encoder/WordEncryption.h"
#include "support/Decoder.h"
#include "support/FibonacciCounts.h"
#include "support/TempDirectory.h"
#include "support/VectorFile.h"

namespace huffcrypt {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

SymbolSequence symbolsOf(const Bytes& bytes) { return SymbolSequence(bytes.begin(), bytes.end()); }

// The RFC's keystream for the all-zero key and IV (with IV setup): 12 words.
WordSequence zeroKeyKeystream() {
    for (const auto& record : testing::readVectorFile(std::string(HUFFCRYPT_TEST_DATA) + "/rabbit-rfc4503.vec")) {
        if (record.section == "key-and-iv-setup" && testing::withoutSpaces(record.at("IV")) == "0000000000000000") {
            return testing::keystreamWords(record.at("Out"));
        }
    }
    throw std::runtime_error("no all-zero vector with IV setup");
}

// File bytes from stream bytes: zero fill to whole words, then byte k XOR byte k % 4 of
// keystream word k / 4.
Bytes expectedFile(Bytes stream, const WordSequence& keystream) {
    while (stream.size() % 4 != 0) stream.push_back(0);
    for (std::size_t k = 0; k < stream.size(); ++k) {
        stream[k] = static_cast<std::uint8_t>(stream[k] ^ (keystream.at(k / 4) >> (8 * (k % 4))));
    }
    return stream;
}

// A way through the fast path: a keystream kernel and the plain or the CPU-specific code writer loops.
struct FastPath {
    const KeystreamKernel* kernel;
    bool fastLoops;
};

std::vector<FastPath> fastPaths() {
    std::vector<FastPath> paths;
    for (const KeystreamKernel& kernel : keystreamKernels().available()) {
        paths.push_back({&kernel, false});
        if (CodeWriter::cpuHasFastLoops()) paths.push_back({&kernel, true});
    }
    return paths;
}

std::string describe(const FastPath& path) { return std::string(path.kernel->name) + (path.fastLoops ? "+fast_loops" : ""); }

Bytes streamEncode(const HuffmanTree& tree, const CipherSettings& settings, const Bytes& input,
                   const std::vector<std::size_t>& splits = {}, FastPath path = fastPaths().back(),
                   std::size_t bufferBytes = StreamEncoder::kDefaultBufferBytes) {
    Bytes output;
    StreamEncoder encoder(
        tree, settings, [&](std::span<const std::uint8_t> bytes) { output.insert(output.end(), bytes.begin(), bytes.end()); },
        {{path.kernel, path.fastLoops}, bufferBytes});
    std::size_t position = 0;
    for (std::size_t split : splits) {
        std::size_t length = std::min(split, input.size() - position);
        encoder.encode(std::span(input).subspan(position, length));
        position += length;
    }
    encoder.encode(std::span(input).subspan(position));
    encoder.finish();
    return output;
}

// The reference path for any tree: the BitString, packed, encrypted, serialised.
Bytes referenceEncode(const HuffmanTree& tree, const CipherSettings& settings, const Bytes& input) {
    WordSequence words = packBits(tree.encodeSymbols(symbolsOf(input)));
    RabbitState state;
    encryptWords(state, settings, words, true);
    return serializeWords(words);
}

Bytes readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

struct FormatCase {
    std::string name;
    Bytes input;
    Bytes stream;  // the packed bytes before encryption, without the zero fill
};

std::vector<FormatCase> formatCases() {
    Bytes thirtyThree = bytesOf("b" + std::string(32, 'a'));
    return {
        {"abracadabra", bytesOf("abracadabra"), {0x6E, 0x8A, 0xDC}},
        {"one symbol: no bits, empty file", bytesOf("aaaa"), {}},
        {"empty input", {}, {}},
        {"b a gives 10", bytesOf("ba"), {0x80}},
        {"a a b gives 110", bytesOf("aab"), {0xC0}},
        {"a b c gives 10110", bytesOf("abc"), {0xB0}},
        {"A B C D gives 00100111", bytesOf("ABCD"), {0x27}},
        {"nine a and a b: a byte of 0x80 or more keeps its neighbours", bytesOf("aaaaaaaaab"), {0xFF, 0x80}},
        {"33 bits: the second word holds only bit 33", thirtyThree, {0x7F, 0xFF, 0xFF, 0xFF, 0x80}},
    };
}

class OutputFormatTest : public ::testing::Test {
protected:
    void SetUp() override { cipherSettings() = CipherSettings{}; }
    const WordSequence keystream_ = zeroKeyKeystream();
};

TEST_F(OutputFormatTest, WorkedCasesByteForByte) {
    testing::TempDirectory directory;
    for (const FormatCase& testCase : formatCases()) {
        SCOPED_TRACE(testCase.name);
        Bytes expected = expectedFile(testCase.stream, keystream_);
        FileEncoder fileEncoder(symbolsOf(testCase.input));
        EXPECT_EQ(fileEncoder.encodedBytes(CipherSettings{}), expected);

        std::string outputPath = directory.path() + "/out";
        std::ofstream(outputPath) << "an older, longer file that must be replaced entirely";
        // The original interface: the process-wide settings, which SetUp filled.
        fileEncoder.writeEncoded(outputPath);
        EXPECT_EQ(readFile(outputPath), expected);

        HuffmanTree tree(symbolsOf(testCase.input));
        StreamEncoder sized(tree, CipherSettings{}, [](std::span<const std::uint8_t>) {});
        EXPECT_EQ(sized.expectedOutputBytes(), expected.size());
        for (const FastPath& path : fastPaths()) {
            EXPECT_EQ(streamEncode(tree, CipherSettings{}, testCase.input, {}, path), expected) << describe(path);
            EXPECT_EQ(streamEncode(tree, CipherSettings{}, testCase.input, {1, 0, 2, 1}, path), expected) << describe(path);
        }
    }
}

TEST_F(OutputFormatTest, AllByteValuesOnceMake256Bytes) {
    Bytes input(256);
    for (std::size_t i = 0; i < 256; ++i) input[i] = static_cast<std::uint8_t>(i);
    FileEncoder fileEncoder(symbolsOf(input));
    Bytes output = fileEncoder.encodedBytes(CipherSettings{});
    EXPECT_EQ(output.size(), 256U);
    EXPECT_EQ(testing::decodeOutput(output, CipherSettings{}, HuffmanTree::countSymbols(symbolsOf(input))), input);
}

TEST_F(OutputFormatTest, DecryptingTheFileGivesThePackedWordsWithZeroFill) {
    Bytes input = bytesOf("b" + std::string(32, 'a'));
    Bytes output = FileEncoder(symbolsOf(input)).encodedBytes(CipherSettings{});
    WordSequence words;
    for (std::size_t i = 0; i < output.size(); i += 4) words.push_back(loadLittleEndian32(&output[i]));
    encryptWords(words, true);
    EXPECT_EQ(words, (WordSequence{0xFFFFFF7F, 0x00000080}));
}

TEST_F(OutputFormatTest, OutputLengthIsFourTimesTheWordCount) {
    // Two symbols of equal count have one-bit codes: n bytes make n bits.
    HuffmanTree tree(FrequencyTable{{0, 1}, {1, 1}});
    for (std::size_t bitCount = 0; bitCount <= 70; ++bitCount) {
        Bytes input(bitCount);
        for (std::size_t i = 0; i < bitCount; ++i) input[i] = static_cast<std::uint8_t>(i % 3 == 0);
        EXPECT_EQ(streamEncode(tree, CipherSettings{}, input).size(), 4 * ((bitCount + 31) / 32)) << bitCount;
    }
}

// Every fast path against the reference, at the bit counts around byte and word edges, at code
// lengths from 1 to the longest a tree of 64-bit counts allows, and on seeded random inputs.
class StreamEncoderTest : public ::testing::TestWithParam<FastPath> {};

TEST_P(StreamEncoderTest, GivesTheReferenceBytes) {
    const FastPath path = GetParam();
    const std::uint32_t seed = 3101;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto next = [&random](std::uint32_t bound) { return static_cast<std::uint32_t>(random() % bound); };
    CipherSettings settings;
    for (auto& word : settings.key) word = static_cast<std::uint32_t>(random());
    settings.iv = {0xDEADBEEF, 0x01234567};

    HuffmanTree oneBit(FrequencyTable{{0, 1}, {1, 1}});
    for (std::size_t bitCount : {0, 1, 7, 8, 9, 31, 32, 33, 64}) {
        Bytes input(bitCount);
        for (auto& byte : input) byte = static_cast<std::uint8_t>(next(2));
        ASSERT_EQ(streamEncode(oneBit, settings, input, {}, path), referenceEncode(oneBit, settings, input)) << bitCount << " bits";
    }

    // Codes of 1 to k - 1 bits: the writer joins as many pairs per store as the lengths allow,
    // writes groups too long for a store pair by pair, pairs of over 23 bits byte by byte, and
    // codes of over 32 bits in pieces.
    for (int symbolCount : {3, 8, 9, 10, 11, 15, 16, 29, 30, 33, 34, 90}) {
        HuffmanTree tree(testing::fibonacciCounts(symbolCount));
        Bytes input(5000);
        for (auto& byte : input) byte = static_cast<std::uint8_t>(next(static_cast<std::uint32_t>(symbolCount)));
        ASSERT_EQ(streamEncode(tree, settings, input, {1, 7, 100}, path), referenceEncode(tree, settings, input))
            << symbolCount << " symbols";
    }

    // Outputs longer than one output buffer (256 KiB), so that it is flushed in the middle and the
    // last word is filled after a flush: incompressible bytes (every code 8 bits, the byte
    // replacement) of a length that is no multiple of 4, and a skewed input of several buffers.
    for (std::size_t size : {std::size_t{300001}, std::size_t{1200003}}) {
        Bytes input(size);
        for (auto& byte : input) byte = static_cast<std::uint8_t>(size < 1000000 || next(8) == 0 ? next(256) : 'e');
        HuffmanTree tree(symbolsOf(input));
        ASSERT_EQ(streamEncode(tree, settings, input, {65536, 3}, path), FileEncoder(symbolsOf(input)).encodedBytes(settings))
            << size << " bytes";
    }

    for (int round = 0; round < 60; ++round) {
        Bytes input(next(200000));
        std::uint32_t alphabet = 1 + next(256);
        for (auto& byte : input) {
            std::uint32_t value = next(alphabet);
            if (round % 3 == 0) value = std::min(value, next(alphabet));
            if (round % 3 == 1 && next(10) != 0) value = 0;
            byte = static_cast<std::uint8_t>(value);
        }
        std::vector<std::size_t> splits;
        for (int i = 0; i < 8; ++i) splits.push_back(next(40000));
        // Buffers from the smallest to the tool's, so that flushes fall anywhere in a word.
        const std::size_t buffers[] = {4, 5, 6, 7, 61, 1000, 4096, StreamEncoder::kDefaultBufferBytes};
        std::size_t bufferBytes = buffers[round % 8];
        HuffmanTree tree(symbolsOf(input));
        ASSERT_EQ(streamEncode(tree, settings, input, splits, path, bufferBytes), FileEncoder(symbolsOf(input)).encodedBytes(settings))
            << "round " << round << ", buffer " << bufferBytes;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, StreamEncoderTest, ::testing::ValuesIn(fastPaths()), [](const auto& fastPath) {
    std::string name = describe(fastPath.param);
    std::replace(name.begin(), name.end(), '+', '_');
    return name;
});

TEST(StreamEncoderFlagsTest, RemembersAByteThatHasNoCode) {
    struct FlagCase {
        FrequencyTable counts;
        Bytes known;    // bytes the tree has codes for
        Bytes unknown;  // a byte it has none for
        std::uint64_t bitCount;
    };
    for (const FlagCase& test : {FlagCase{{{0, 1}, {1, 1}}, {0, 1, 1}, {2}, 3},
                                 FlagCase{{{7, 4}}, {7, 7, 7}, {8}, 0}}) {
        HuffmanTree tree(test.counts);
        StreamEncoder encoder(tree, CipherSettings{}, [](std::span<const std::uint8_t>) {});
        encoder.encode(test.known);
        EXPECT_TRUE(encoder.allBytesHadCodes());
        encoder.encode(test.unknown);
        EXPECT_FALSE(encoder.allBytesHadCodes());
        encoder.finish();
        EXPECT_EQ(encoder.bitCount(), test.bitCount);
    }
}

}  // namespace
}  // namespace huffcrypt
