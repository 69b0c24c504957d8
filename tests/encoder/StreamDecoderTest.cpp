// The table-driven decoder against the reference's bit strings: every split of the stream, codes
// of every length (one lookup, two and three to a lookup, longer than a lookup, 8 bits
// everywhere), and streams that are not what the encoder made.

#include "encoder/StreamDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "encoder/ByteHistogram.h"
#include "support/FibonacciCounts.h"

namespace huffcrypt {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The stream bytes of the reference: the bit string, first bit in bit 7, zero-filled to a word.
Bytes streamOf(const HuffmanTree& tree, const Bytes& input) {
    BitString bits = tree.encodeSymbols(SymbolSequence(input.begin(), input.end()));
    // The length rounds up to whole 32-bit words: 23 bits give 4 bytes, 33 give 8, none gives
    // none. The vector starts zeroed, so the bits after the last code stay 0.
    Bytes bytes((bits.size() + 31) / 32 * 4);
    for (std::size_t i = 0; i < bits.size(); ++i) {
        // Bit 0 sets 0x80 of byte 0, and bit 9 sets 0x40 of byte 1.
        if (bits[i] == '1') bytes[i / 8] = static_cast<std::uint8_t>(bytes[i / 8] | 0x80 >> (i % 8));
    }
    return bytes;
}

struct Decoded {
    Bytes bytes;
    bool accepted;
    std::array<std::uint64_t, 256> counts;
};

// Runs the stream through one decoder in random pieces. The generator belongs to the caller and
// moves on with each call, so repeated calls on one stream split it differently.
Decoded decodeInPieces(const HuffmanTree& tree, std::uint64_t codeBits, const Bytes& stream, std::mt19937& random) {
    Decoded result;
    // Output is appended because it may arrive over several calls; result is declared before the
    // decoder whose callback refers to it.
    StreamDecoder decoder(tree, codeBits, [&](std::span<const std::uint8_t> bytes) {
        result.bytes.insert(result.bytes.end(), bytes.begin(), bytes.end());
    });
    std::size_t position = 0;
    while (position < stream.size()) {
        // About a third of the pieces are 0 to 8 bytes, the rest 0 to 4999, cut to what is left.
        // Sizes need not be multiples of 4, so a word can be split between two calls. A length of
        // 0 makes an empty call and leaves position where it was.
        std::size_t length = std::min<std::size_t>(stream.size() - position, random() % 3 == 0 ? random() % 9 : random() % 5000);
        decoder.decode(std::span(stream).subspan(position, length));
        position += length;
    }
    result.accepted = decoder.finish();
    result.counts = decoder.decodedCounts();
    return result;
}

// The exact number of code bits, which the stream's size alone does not give: the 23 bits of
// abracadabra sit in a stream of 32.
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
    // About 95 in 100 bytes are 'e', which gets a 1-bit code, so long stretches of the stream are
    // very short codes.
    for (auto& byte : skewed) byte = static_cast<std::uint8_t>(random() % 20 == 0 ? random() : 'e');
    for (const auto& [symbol, count] : testing::fibonacciCounts(26)) longCodes.insert(longCodes.end(), static_cast<std::size_t>(count), static_cast<std::uint8_t>(symbol));
    // Without the shuffle equal symbols would stand in long runs; mixed, long and short codes
    // follow each other.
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
        for (int round = 0; round < 3; ++round) {
            Decoded decoded = decodeInPieces(tree, codeBitsOf(tree, test.input), stream, random);
            EXPECT_TRUE(decoded.accepted);
            ASSERT_EQ(decoded.bytes, test.input) << "round " << round;
            ByteHistogram histogram;
            histogram.add(test.input);
            EXPECT_EQ(decoded.counts, histogram.counts());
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
    // The next step needs this: with no fill bits, the last bit of the stream would belong to a
    // code.
    ASSERT_NE(codeBits % 32, 0U);

    // A 1 among the fill bits after the last code.
    Bytes fill = stream;
    fill.back() |= 1;
    EXPECT_FALSE(decodeInPieces(tree, codeBits, fill, random).accepted);
    // The stream cut short: it ends inside the codes.
    Bytes cut(stream.begin(), stream.end() - 8);
    // Eight bytes are 64 bits and at most 31 of them are fill, so at least 33 code bits are lost.
    EXPECT_FALSE(decodeInPieces(tree, codeBits, cut, random).accepted);
    // Noise: almost surely a code runs past the code bits, a fill bit is 1, or the counts differ.
    int caught = 0;
    for (int round = 0; round < 50; ++round) {
        Bytes noise(stream.size());
        for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
        Decoded decoded = decodeInPieces(tree, codeBits, noise, random);
        ByteHistogram histogram;
        histogram.add(input);
        // Two separate checks: noise that happens to end on a code boundary with zero fill must
        // also match the input's count for every byte value to go uncaught.
        if (!decoded.accepted || decoded.counts != histogram.counts()) ++caught;
    }
    EXPECT_EQ(caught, 50);
}

}  // namespace
}  // namespace huffcrypt
