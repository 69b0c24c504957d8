// The code writer's loops, each on its own, against the tree's own bit string: every group size
// with every set of pair loops and every byte substitution this CPU runs (plain, BMI2, AVX-512
// VBMI), and byte by byte without the pair table, on inputs whose groups fit a store, overflow
// it, and hold pairs the table cannot take, written in pieces of every alignment.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "encoder/CodeWriter.h"
#include "huffman/HuffmanTree.h"
#include "support/FibonacciCounts.h"

namespace huffcrypt {
namespace {

using testing::fibonacciCounts;
using Bytes = std::vector<std::uint8_t>;

SymbolSequence symbolsOf(const Bytes& bytes) { return SymbolSequence(bytes.begin(), bytes.end()); }

// The bit string as bytes, first bit in bit 7, the last byte zero-filled.
Bytes packMsbFirst(const BitString& bits) {
    Bytes bytes((bits.size() + 7) / 8);
    for (std::size_t i = 0; i < bits.size(); ++i) {
        if (bits[i] == '1') bytes[i / 8] = static_cast<std::uint8_t>(bytes[i / 8] | 0x80 >> (i % 8));
    }
    return bytes;
}

std::vector<std::uint64_t> countsOf(const Bytes& bytes) {
    std::vector<std::uint64_t> counts(256);
    for (std::uint8_t byte : bytes) ++counts[byte];
    return counts;
}

// Everything the writer makes for the input, given in pieces of the lengths nextLength gives.
Bytes writeInPieces(CodeWriter& writer, const Bytes& input, const std::function<std::size_t()>& nextLength) {
    Bytes written;
    std::size_t position = 0;
    while (position < input.size()) {
        std::size_t length = std::min(input.size() - position, nextLength());
        std::size_t start = written.size();
        written.resize(start + writer.maxOutputBytes(length));
        written.resize(start + writer.encode(std::span(input).subspan(position, length), written.data() + start));
        position += length;
    }
    std::size_t start = written.size();
    written.resize(start + 1);
    written.resize(start + writer.finish(written.data() + start));
    return written;
}

struct WriterCase {
    std::string name;
    FrequencyTable treeCounts;  // the tree's counts; empty: the input's own
    std::uint32_t alphabet;     // input bytes are below this
    int commonShare;            // percent of the input that is byte 0, the rest spread evenly
};

std::vector<WriterCase> writerCases() {
    return {
        {"five symbols: every group fits a store", {}, 5, 0},
        {"skewed: 90% one byte, long codes for the rest", {}, 256, 90},
        {"text-like: groups now and then too long for a store", {}, 96, 20},
        {"codes of 1 to 29 bits: pairs the table cannot hold", fibonacciCounts(30), 30, 0},
        {"codes of up to 89 bits, written in pieces", fibonacciCounts(90), 90, 0},
        {"all 256 byte values evenly: every code is 8 bits", {}, 256, 0},
        {"bytes without a code add no bits", FrequencyTable{{0, 5}, {1, 3}, {2, 1}, {9, 1}}, 12, 30},
    };
}

struct Loop {
    const KernelChoice<const pairs::PairLoopSet*>* pairLoops;
    const KernelChoice<SubstituteBytes>* substitution;
    std::uint32_t group;  // 0: the writer picks
    CodeTables::Pairs pairs = CodeTables::Pairs::kTable;
};

std::vector<Loop> loops() {
    std::vector<Loop> all;
    for (const auto& pairLoops : pairs::loopSets().available()) {
        for (const auto& substitution : byteSubstitutions().available()) {
            for (std::uint32_t group = 0; group <= pairs::kMaxGroup; ++group) {
                all.push_back({&pairLoops, &substitution, group});
            }
        }
    }
    // Tables without the pair table, as a run on a few bytes takes them.
    all.push_back({&pairs::loopSets().best(), &byteSubstitutions().best(), 0, CodeTables::Pairs::kByteByByte});
    return all;
}

class CodeWriterTest : public ::testing::TestWithParam<Loop> {};

TEST_P(CodeWriterTest, WritesTheTreesBitString) {
    const Loop loop = GetParam();
    for (const WriterCase& test : writerCases()) {
        SCOPED_TRACE(test.name);
        std::mt19937 random(7177);
        Bytes input(60000);
        for (auto& byte : input) {
            bool common = static_cast<int>(random() % 100) < test.commonShare;
            byte = static_cast<std::uint8_t>(common ? 0 : random() % test.alphabet);
        }
        HuffmanTree tree = test.treeCounts.empty() ? HuffmanTree(symbolsOf(input)) : HuffmanTree(test.treeCounts);
        BitString expected = tree.encodeSymbols(symbolsOf(input));
        bool everyByteHasACode = true;
        for (std::uint8_t byte : input) everyByteHasACode = everyByteHasACode && tree.codeTable().contains(byte);

        CodeTables tables(tree.codeTable(), countsOf(input), loop.pairs);
        CodeWriter writer(tables, *loop.pairLoops->kernel, loop.substitution->kernel, loop.group);
        // Pieces of every length mod 8, from none to some hundreds of groups.
        Bytes written = writeInPieces(writer, input, [&random] { return random() % 3000; });
        EXPECT_EQ(written, packMsbFirst(expected));
        EXPECT_EQ(writer.bitCount(), expected.size());
        EXPECT_EQ(writer.allBytesHadCodes(), everyByteHasACode);
    }
}

// Long codes in runs, as capitals or digits come in text: far more groups are too long for a
// store than the byte counts foretell, and the writer joins fewer pairs from then on, with the
// same bytes as output.
TEST(CodeWriterGroupTest, JoinsFewerPairsWhereLongCodesCluster) {
    std::mt19937 random(4242);
    Bytes input;
    while (input.size() < 400000) {
        bool rareRun = random() % 10 == 0;
        for (int i = 0; i < 64; ++i) {
            input.push_back(static_cast<std::uint8_t>(rareRun ? 16 + random() % 200 : random() % 4));
        }
    }
    HuffmanTree tree(symbolsOf(input));
    CodeTables tables(tree.codeTable(), countsOf(input));
    for (bool fastLoops : {false, true}) {
        CodeWriter writer(tables, fastLoops);
        std::uint32_t firstGroup = writer.group();
        Bytes written = writeInPieces(writer, input, [] { return 65536; });
        EXPECT_LT(writer.group(), firstGroup);
        EXPECT_EQ(written, packMsbFirst(tree.encodeSymbols(symbolsOf(input))));
    }
}

// The controller on its own: windows of 16,384 groups; more than 1 in 25 too long lowers the
// group by one, fewer than 1 in 125 raises it by one, never above where it started or below 1.
TEST(CodeWriterGroupTest, ControllerLowersAndRaisesWithinItsRange) {
    struct Step {
        std::uint64_t groups, overlong;
        std::uint32_t expected;
    };
    const std::vector<Step> steps = {
        {16383, 16383, 4},  // a window not yet full: no change
        {1, 0, 3},          // the window is full, 16383 of 16384 too long
        {16384, 656, 2},    // just above 1 in 25
        {16384, 655, 2},    // just below: kept
        {16384, 16384, 1},
        {16384, 16384, 1},  // never below 1
        {16384, 131, 2},    // just below 1 in 125: raised again
        {16384, 132, 2},    // just above: kept
        {16384, 0, 3},
        {16384, 0, 4},
        {16384, 0, 4},  // never above the group it started from
    };
    GroupController controller(4);
    std::uint32_t group = 4;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        group = controller.next(group, steps[i].groups, steps[i].overlong);
        EXPECT_EQ(group, steps[i].expected) << "step " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Loops, CodeWriterTest, ::testing::ValuesIn(loops()), [](const auto& loopInfo) {
    if (loopInfo.param.pairs == CodeTables::Pairs::kByteByByte) return std::string("byteByByte");
    return std::string(loopInfo.param.pairLoops->name) + "_" + loopInfo.param.substitution->name + "_group" +
           (loopInfo.param.group == 0 ? std::string("Chosen") : std::to_string(loopInfo.param.group));
});

}  // namespace
}  // namespace huffcrypt
