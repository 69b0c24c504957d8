// The table-driven decoders, on one thread and on several, against the reference's bit strings:
// every split of the stream, codes of every length (one lookup, two and three to a lookup, longer
// than a lookup, 8 bits everywhere), pieces whose decodings never fall into step and those whose
// decodings must, pieces shorter than what their decoding reads past their end, streams that
// are not what the encoder made, and the pieces' bytes transformed in order first (where the
// bytes are given, or on a thread of its own).

#include "decoder/StreamDecoder.h"

#include "decoder/PieceDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "encoder/ByteHistogram.h"
#include "huffcrypt/types.hpp"
#include "support/FibonacciCounts.h"

namespace huffcrypt {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The stream bytes of the reference: the bit string, first bit in bit 7, zero-filled to a word.
Bytes streamOf(const HuffmanTree& tree, const Bytes& input) {
    BitString bits = tree.encodeSymbols(SymbolSequence(input.begin(), input.end()));
    Bytes bytes((bits.size() + 31) / 32 * 4);
    for (std::size_t i = 0; i < bits.size(); ++i) {
        if (bits[i] == '1') bytes[i / 8] = static_cast<std::uint8_t>(bytes[i / 8] | 0x80 >> (i % 8));
    }
    return bytes;
}

struct Decoded {
    Bytes bytes;
    bool accepted;
    ByteCounts counts;
};

// Where the pieces' bytes are transformed before they are decoded, as the keystream is applied.
enum class Transform { kNone, kWhereGiven, kApart };

// How a test decodes: with a StreamDecoder, or in pieces on some threads.
struct Decoding {
    std::string name;
    bool inPieces = false;
    unsigned threads = 1;
    PieceDecoderTuning tuning{};
    Transform transform = Transform::kNone;
};

const std::vector<Decoding>& everyDecoding() {
    static const std::vector<Decoding> decodings = {
        {"a stream decoder"},
        {"pieces on the calling thread", true},
        {"pieces on the calling thread, one lane, 4 KiB", true, 1, {4096, 0, 1}},
        {"2 threads", true, 2},
        {"3 threads, pieces of 4 KiB, a window of 512 bits", true, 3, {4096, 512}},
        {"3 threads, pieces of 4 KiB in one lane", true, 3, {4096, 512, 1}},
        {"7 threads, pieces of 64 bytes, a window of 64 bits", true, 7, {64, 64}},
        {"16 threads, pieces of 100 bytes, a window of 200 bits", true, 16, {100, 200}},
        {"pieces on the calling thread, transformed there", true, 1, {4096}, Transform::kWhereGiven},
        {"2 threads, transformed where the bytes are given", true, 2, {}, Transform::kWhereGiven},
        {"3 threads, pieces of 4 KiB, transformed apart", true, 3, {4096, 512}, Transform::kApart},
        {"16 threads, pieces of 100 bytes, transformed apart", true, 16, {100, 200}, Transform::kApart},
    };
    return decodings;
}

struct DecodedInPieces : Decoded {
    std::uint64_t decodedAgain = 0;
};

// What a test's transform XORs stream byte k with: it undoes only in the stream's order.
std::uint8_t maskByte(std::uint64_t k) { return static_cast<std::uint8_t>(k * 167 + (k >> 9) + 1); }

DecodedInPieces decodeInPieces(const HuffmanTree& tree, std::uint64_t codeBits, const Bytes& plainStream,
                               std::mt19937& random, const Decoding& how = {}) {
    DecodedInPieces result;
    auto sink = [&](std::span<const std::uint8_t> bytes) { result.bytes.insert(result.bytes.end(), bytes.begin(), bytes.end()); };
    std::optional<StreamDecoder> single;
    std::optional<PieceDecoder> parallel;
    Bytes stream = plainStream;
    PieceTransform transform;
    std::uint64_t transformed = 0;
    if (how.transform != Transform::kNone) {
        for (std::size_t k = 0; k < stream.size(); ++k) stream[k] ^= maskByte(k);
        transform.words = [&](std::span<std::uint32_t> words) {
            auto* bytes = reinterpret_cast<std::uint8_t*>(words.data());
            for (std::size_t i = 0; i < 4 * words.size(); ++i) bytes[i] ^= maskByte(transformed++);
        };
        transform.apartFromThreads = how.transform == Transform::kApart ? 2 : 0;
    }
    if (!how.inPieces) {
        single.emplace(tree, codeBits, sink);
    } else {
        parallel.emplace(tree, codeBits, sink, how.threads, how.tuning, transform);
        EXPECT_EQ(parallel->transformsApart(), how.transform == Transform::kApart && parallel->decodingThreads() > 1);
    }
    std::size_t position = 0;
    while (position < stream.size()) {
        std::size_t length = std::min<std::size_t>(stream.size() - position, random() % 3 == 0 ? random() % 9 : random() % 5000);
        auto bytes = std::span(stream).subspan(position, length);
        single ? single->decode(bytes) : parallel->decode(bytes);
        position += length;
    }
    result.accepted = single ? single->finish() : parallel->finish();
    result.counts = single ? single->decodedCounts() : parallel->decodedCounts();
    if (parallel) result.decodedAgain = parallel->decodedAgain();
    return result;
}

std::uint64_t codeBitsOf(const HuffmanTree& tree, const Bytes& input) {
    return tree.encodeSymbols(SymbolSequence(input.begin(), input.end())).size();
}

TEST(StreamDecoderTest, GivesBackWhatTheReferenceEncoded) {
    const std::uint32_t seed = 8080;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    Bytes text, uniform(200000), skewed(200000), longCodes;
    const std::string words[] = {"the ", "code ", "BITS ", "of\n", "7 ", "{x}; "};
    while (text.size() < 200000) {
        const std::string& word = words[random() % 6];
        text.insert(text.end(), word.begin(), word.end());
    }
    for (auto& byte : uniform) byte = static_cast<std::uint8_t>(random());
    for (auto& byte : skewed) byte = static_cast<std::uint8_t>(random() % 20 == 0 ? random() : 'e');
    for (const auto& [symbol, count] : testing::fibonacciCounts(26)) longCodes.insert(longCodes.end(), static_cast<std::size_t>(count), static_cast<std::uint8_t>(symbol));
    std::shuffle(longCodes.begin(), longCodes.end(), random);
    Bytes everyValueOnce(256);
    for (std::size_t i = 0; i < 256; ++i) everyValueOnce[i] = static_cast<std::uint8_t>(i);
    struct Case {
        std::string name;
        Bytes input;
    };
    for (const Case& test : std::vector<Case>{{"abracadabra", Bytes{'a', 'b', 'r', 'a', 'c', 'a', 'd', 'a', 'b', 'r', 'a'}},
                                              {"two values", Bytes{'x', 'y', 'y'}},
                                              {"text", text},
                                              {"every value once: codes of 8 bits", everyValueOnce},
                                              {"random", uniform},
                                              {"skewed", skewed},
                                              {"codes up to 25 bits", longCodes}}) {
        SCOPED_TRACE(test.name);
        HuffmanTree tree(SymbolSequence(test.input.begin(), test.input.end()));
        Bytes stream = streamOf(tree, test.input);
        ByteHistogram histogram;
        histogram.add(test.input);
        for (const Decoding& how : everyDecoding()) {
            SCOPED_TRACE(how.name);
            for (int round = 0; round < 3; ++round) {
                Decoded decoded = decodeInPieces(tree, codeBitsOf(tree, test.input), stream, random, how);
                EXPECT_TRUE(decoded.accepted);
                ASSERT_EQ(decoded.bytes, test.input) << "round " << round;
                EXPECT_EQ(decoded.counts, histogram.counts());
            }
        }
    }
}

TEST(StreamDecoderTest, RefusesStreamsTheEncoderDidNotMake) {
    std::mt19937 random(99);
    Bytes input;
    for (int i = 0; i < 5000; ++i) input.push_back(static_cast<std::uint8_t>("aaaabbcdefghijklmnop"[random() % 20]));
    HuffmanTree tree(SymbolSequence(input.begin(), input.end()));
    std::uint64_t codeBits = codeBitsOf(tree, input);
    Bytes stream = streamOf(tree, input);
    ASSERT_NE(codeBits % 32, 0U);
    ASSERT_NE(codeBits % 8, 0U) << "the first fill bit is inside a byte of codes";

    ByteHistogram histogram;
    histogram.add(input);
    for (const Decoding& how : everyDecoding()) {
        SCOPED_TRACE(how.name);
        // A 1 among the fill bits after the last code: the last of them, or the first.
        Bytes fill = stream;
        fill.back() |= 1;
        EXPECT_FALSE(decodeInPieces(tree, codeBits, fill, random, how).accepted);
        Bytes firstFill = stream;
        firstFill[static_cast<std::size_t>(codeBits / 8)] |= static_cast<std::uint8_t>(0x80 >> (codeBits % 8));
        EXPECT_FALSE(decodeInPieces(tree, codeBits, firstFill, random, how).accepted) << "a 1 right after the last code";
        // The stream cut short: it ends inside the codes, or between two of them, or has no bytes.
        for (std::size_t cutBytes : {std::size_t{8}, std::size_t{4}, stream.size() / 2, stream.size() - 64, stream.size()}) {
            Bytes cut(stream.begin(), stream.end() - static_cast<std::ptrdiff_t>(cutBytes));
            EXPECT_FALSE(decodeInPieces(tree, codeBits, cut, random, how).accepted) << "cut by " << cutBytes;
        }
        // A word too many is more fill (the file's length is the caller's check): it must be 0.
        // With a transform it would be transformed out of order, and is refused.
        Bytes extended = stream;
        extended.insert(extended.end(), 4, 0);
        if (how.transform == Transform::kNone) {
            EXPECT_TRUE(decodeInPieces(tree, codeBits, extended, random, how).accepted);
            extended.back() = 1;
            EXPECT_FALSE(decodeInPieces(tree, codeBits, extended, random, how).accepted);
        } else {
            EXPECT_THROW(decodeInPieces(tree, codeBits, extended, random, how), std::logic_error);
        }
        // Noise: almost surely a code runs past the code bits, a fill bit is 1, or the counts differ.
        int caught = 0;
        for (int round = 0; round < 50; ++round) {
            Bytes noise(stream.size());
            for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
            Decoded decoded = decodeInPieces(tree, codeBits, noise, random, how);
            if (!decoded.accepted || decoded.counts != histogram.counts()) ++caught;
        }
        EXPECT_EQ(caught, 50);
    }
}

// Where the decodings of two parts meet, and where they cannot. With codes of several lengths
// (text, skewed bytes, codes of 1 to 25 bits) a decoding that starts inside a code falls into step
// with the true one within a few codes, far inside the window, so no piece and no half is
// decoded again. With 32 values, each as often, every code is 5 bits: a part whose first bit is
// not a multiple of 5 begins inside a code and its decoding never falls into step, so it is
// decoded again. The bytes are the input's either way.
TEST(PieceDecoderTest, DecodesAgainOnlyWhereTheDecodingsNeverMeet) {
    const std::uint32_t seed = 5;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    Bytes text, skewed(300000), longCodes, fiveBits;
    const std::string words[] = {"the ", "code ", "BITS ", "of\n", "7 ", "{x}; "};
    while (text.size() < 300000) {
        const std::string& word = words[random() % 6];
        text.insert(text.end(), word.begin(), word.end());
    }
    for (auto& byte : skewed) byte = static_cast<std::uint8_t>(random() % 20 == 0 ? random() : 'e');
    for (const auto& [symbol, count] : testing::fibonacciCounts(26)) {
        longCodes.insert(longCodes.end(), static_cast<std::size_t>(count), static_cast<std::uint8_t>(symbol));
    }
    std::shuffle(longCodes.begin(), longCodes.end(), random);
    for (int round = 0; round < 3000; ++round) {
        for (std::uint8_t value = 0; value < 32; ++value) fiveBits.push_back(static_cast<std::uint8_t>('@' + value));
    }
    std::shuffle(fiveBits.begin(), fiveBits.end(), random);
    // Pieces of 4 KiB: 32768 bits, 3 more than a multiple of 5, so four pieces in five start
    // inside a code, and their halves start 16384 bits in, 4 more than a multiple of 5; pieces
    // of 16 KiB and their halves are 2 and 1 more.
    const std::vector<Decoding> layouts = {
        {"pieces on the calling thread", true},
        {"2 threads, pieces of 16 KiB", true, 2, {16384}},
        {"pieces of 4 KiB on the calling thread, one lane", true, 1, {4096, 0, 1}},
        {"3 threads, pieces of 4 KiB, a window of 256 bits", true, 3, {4096, 256}},
    };
    struct Case {
        std::string name;
        const Bytes& input;
        bool meet;
    };
    for (const Case& test : {Case{"text", text, true}, Case{"skewed", skewed, true}, Case{"codes of 1 to 25 bits", longCodes, true},
                             Case{"every code 5 bits", fiveBits, false}}) {
        SCOPED_TRACE(test.name);
        HuffmanTree tree(SymbolSequence(test.input.begin(), test.input.end()));
        std::set<std::size_t> lengths;
        for (const auto& [symbol, code] : tree.codeTable()) lengths.insert(code.size());
        ASSERT_EQ(lengths.size() > 1, test.meet);
        if (!test.meet) {
            ASSERT_EQ(*lengths.begin(), 5U);
        }
        Bytes stream = streamOf(tree, test.input);
        for (const Decoding& how : layouts) {
            // The 5-bit codes start every part on a code boundary unless the pieces are small.
            if (!test.meet && how.tuning.pieceBytes == 0) continue;
            SCOPED_TRACE(how.name);
            DecodedInPieces decoded = decodeInPieces(tree, codeBitsOf(tree, test.input), stream, random, how);
            EXPECT_TRUE(decoded.accepted);
            EXPECT_EQ(decoded.bytes, test.input);
            if (test.meet) {
                EXPECT_EQ(decoded.decodedAgain, 0U);
            } else {
                EXPECT_GT(decoded.decodedAgain, 0U);
            }
        }
    }
}

// Pieces asked for shorter than what a piece's decoding reads past its end (the window and the
// longest code), with codes longer than such a piece: a code that begins near a piece's end runs
// on past the next piece. The bytes and the verdict must be the plain decoder's, for a valid
// stream and for one cut short.
TEST(PieceDecoderTest, PiecesShorterThanTheOverlapWithCodesLongerThanAPiece) {
    const std::uint32_t seed = 4711;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Fibonacci counts over 70 values give codes of 1 to 69 bits; the stream holds a few of each,
    // drawn alike, so that most codes are longer than a piece of 4 bytes.
    HuffmanTree tree(testing::fibonacciCounts(70));
    Bytes input(20000);
    for (auto& byte : input) byte = static_cast<std::uint8_t>(random() % 70);
    const std::uint64_t codeBits = codeBitsOf(tree, input);
    const Bytes stream = streamOf(tree, input);
    const Bytes cut(stream.begin(), stream.end() - 8);
    const std::vector<Decoding> layouts = {
        {"pieces of 4 bytes, a window of 64 bits", true, 1, {4, 64}},
        {"pieces of 4 bytes, the tool's window", true, 1, {4, 0}},
        {"pieces of 8 bytes, a window of 64 bits, one lane", true, 1, {8, 64, 1}},
        {"3 threads, pieces of 4 bytes, a window of 64 bits", true, 3, {4, 64}},
        {"7 threads, pieces of 1 byte, a window of 128 bits", true, 7, {1, 128}},
    };
    Decoded plain = decodeInPieces(tree, codeBits, stream, random);
    ASSERT_TRUE(plain.accepted);
    ASSERT_EQ(plain.bytes, input);
    ASSERT_FALSE(decodeInPieces(tree, codeBits, cut, random).accepted);
    for (const Decoding& how : layouts) {
        SCOPED_TRACE(how.name);
        DecodedInPieces decoded = decodeInPieces(tree, codeBits, stream, random, how);
        EXPECT_TRUE(decoded.accepted);
        EXPECT_EQ(decoded.bytes, plain.bytes);
        EXPECT_EQ(decoded.counts, plain.counts);
        EXPECT_FALSE(decodeInPieces(tree, codeBits, cut, random, how).accepted) << "cut short";
    }
}

// An error of the sink, which runs on the writer thread, reaches the caller, whose decoding stops.
TEST(PieceDecoderTest, TheSinksErrorReachesTheCaller) {
    Bytes input(300000);
    std::mt19937 random(6);
    for (auto& byte : input) byte = static_cast<std::uint8_t>(random() % 7 == 0 ? random() : 'a');
    HuffmanTree tree(SymbolSequence(input.begin(), input.end()));
    Bytes stream = streamOf(tree, input);
    PieceDecoder decoder(tree, codeBitsOf(tree, input), [](std::span<const std::uint8_t>) {
        throw std::runtime_error("no room");
    }, 4, {4096, 256});
    EXPECT_THROW(
        {
            for (std::size_t at = 0; at < stream.size(); at += 1000) {
                decoder.decode(std::span(stream).subspan(at, std::min<std::size_t>(1000, stream.size() - at)));
            }
            decoder.finish();
        },
        std::runtime_error);
}

// With the counts as a limit, a stream that decodes to a byte value more often than its count
// (noise under a wrong key, or a stream for other counts) gives no byte past the limit: the piece
// that would cross it, and all after it, never reach the sink.
TEST(PieceDecoderTest, GivesNothingPastTheCounts) {
    // The tree of the true input; the stream holds the same number of code bits, but its first
    // codes are all of the value with the shortest code, more of them than its count.
    Bytes input;
    for (int i = 0; i < 4000; ++i) input.push_back('a');
    for (int i = 0; i < 2000; ++i) input.push_back('b');
    for (int i = 0; i < 1000; ++i) input.push_back('c');
    for (int i = 0; i < 1000; ++i) input.push_back('d');
    HuffmanTree tree(SymbolSequence(input.begin(), input.end()));
    ASSERT_EQ(tree.codeTable().at('a').size(), 1U);
    ByteCounts counts{};
    for (std::uint8_t byte : input) ++counts[byte];
    const std::uint64_t codeBits = codeBitsOf(tree, input);
    // Every 'b' (2 bits) becomes two 'a's: 8000 of them, then the 'c's and 'd's.
    Bytes forged;
    for (int i = 0; i < 8000; ++i) forged.push_back('a');
    for (std::size_t i = 6000; i < input.size(); ++i) forged.push_back(input[i]);
    ASSERT_EQ(codeBitsOf(tree, forged), codeBits);
    Bytes stream = streamOf(tree, forged);

    for (const Decoding& how : everyDecoding()) {
        if (!how.inPieces) continue;
        SCOPED_TRACE(how.name);
        Bytes written;
        PieceDecoder decoder(tree, codeBits, [&](std::span<const std::uint8_t> bytes) {
            written.insert(written.end(), bytes.begin(), bytes.end());
        }, how.threads, how.tuning);
        decoder.limitCounts(counts);
        for (std::size_t at = 0; at < stream.size(); at += 777) {
            decoder.decode(std::span(stream).subspan(at, std::min<std::size_t>(777, stream.size() - at)));
        }
        EXPECT_FALSE(decoder.finish());
        EXPECT_TRUE(decoder.exceededCounts());
        EXPECT_LE(std::count(written.begin(), written.end(), 'a'), 4000);
        EXPECT_TRUE(std::all_of(written.begin(), written.end(), [](std::uint8_t byte) { return byte == 'a'; }));
    }
    // The true stream under the same limit decodes whole.
    Bytes back;
    PieceDecoder decoder(tree, codeBits, [&](std::span<const std::uint8_t> bytes) { back.insert(back.end(), bytes.begin(), bytes.end()); },
                         3, {64, 64});
    decoder.limitCounts(counts);
    Bytes trueStream = streamOf(tree, input);
    decoder.decode(trueStream);
    EXPECT_TRUE(decoder.finish());
    EXPECT_FALSE(decoder.exceededCounts());
    EXPECT_EQ(back, input);
}

}  // namespace
}  // namespace huffcrypt
