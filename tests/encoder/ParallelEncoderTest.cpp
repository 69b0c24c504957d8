// The passes on several threads against the readable reference: the same file bytes for every
// thread count and piece size, pieces that end at every bit of a word, the checksum of a pass,
// and the thread count a request gives.

#include "encoder/ParallelEncoder.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ParallelEncoderFixture.h"
#include "common/ByteChecksum.h"
#include "encoder/ByteHistogram.h"
#include "encoder/FileEncoder.h"
#include "huffman/HuffmanTree.h"

namespace huffcrypt::parallelEncoderTests {
namespace {

TEST(ParallelEncoderTest, GivesAnInputNoMoreThreadsThanItHasPieces) {
    const std::uint64_t piece = 256 * 1024;
    struct Case {
        unsigned threads;
        std::uint64_t size;
        unsigned expected;
    };
    const std::vector<Case> cases = {{15, 0, 15},         {15, 1, 1},          {15, piece, 1},
                                     {15, piece + 1, 2},  {15, 4 * piece, 4},  {15, 4 * piece + 1, 5},
                                     {3, 100 * piece, 3}, {64, std::uint64_t{1} << 40, 64}};
    for (const Case& test : cases) {
        EXPECT_EQ(ParallelEncoder::threadsForInput(test.threads, test.size), test.expected)
            << test.threads << " threads, " << test.size << " bytes";
    }
}

// The cores the calling thread may run on, from its CPU affinity mask.
std::vector<int> allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

// A request of n threads gives n, at most kMaxThreads; 0 gives one per core the affinity mask
// allows, here the whole mask and then the calling thread held to two cores and to one.
TEST(ParallelEncoderTest, ThreadsForARequest) {
    const std::vector<std::pair<unsigned, unsigned>> requests = {{1, 1}, {2, 2}, {7, 7}, {64, 64}, {65, 64}, {1000, 64}};
    for (const auto& [requested, expected] : requests) {
        EXPECT_EQ(ParallelEncoder::threadsFor(requested), expected) << requested;
    }
    const std::vector<int> cpus = allowedCpus();
    ASSERT_FALSE(cpus.empty());
    EXPECT_EQ(ParallelEncoder::threadsFor(0), std::min<std::size_t>(cpus.size(), ParallelEncoder::kMaxThreads));

    // The whole mask again at the end, however the test ends.
    struct Restore {
        cpu_set_t all;
        ~Restore() { sched_setaffinity(0, sizeof all, &all); }
    } restore{};
    ASSERT_EQ(sched_getaffinity(0, sizeof restore.all, &restore.all), 0);
    for (std::size_t held : {std::size_t{2}, std::size_t{1}}) {
        if (cpus.size() < held) continue;
        cpu_set_t some;
        CPU_ZERO(&some);
        for (std::size_t i = 0; i < held; ++i) CPU_SET(cpus[i], &some);
        ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
        EXPECT_EQ(ParallelEncoder::threadsFor(0), held) << "on " << held << " cores";
    }
}

TEST(ParallelEncoderTest, GivesTheReferenceBytesForEveryThreadCountAndPieceSize) {
    // On 40 threads the counting runs on all 40, the encoding on fewer: the most that ever encode.
    const std::vector<Layout> layouts = {{1, 0},  {2, 0},  {3, 0},   {7, 0},    {16, 0},
                                         {2, 1},  {3, 3},  {7, 5},   {16, 97},  {3, 4096},
                                         {40, 0}, {40, 97}};
    for (const InputCase& input : inputCases()) {
        SCOPED_TRACE(input.name);
        Bytes expected = FileEncoder(SymbolSequence(input.bytes.begin(), input.bytes.end())).encodedBytes(kSettings);
        for (const Layout& layout : layouts) {
            // Tiny pieces on the long inputs would take long; their edges are shown on a prefix.
            if (layout.pieceBytes != 0 && layout.pieceBytes < 64 && input.bytes.size() > 20000) continue;
            EXPECT_EQ(encodeInParallel(input.bytes, layout.threads, layout.pieceBytes), expected)
                << layout.threads << " threads, pieces of " << layout.pieceBytes;
        }
    }
}

// The fuzzers' seeds, whole, on every thread count, in pieces of 1 and 7 bytes.
TEST(ParallelEncoderTest, FuzzSeedsGiveTheReferenceBytes) {
    std::size_t seeds = 0;
    for (const char* target : {"round_trip", "fast_vs_reference"}) {
        for (const auto& entry : std::filesystem::directory_iterator(std::string(HUFFCRYPT_FUZZ_CORPUS) + "/" + target)) {
            SCOPED_TRACE(entry.path().string());
            std::ifstream file(entry.path(), std::ios::binary);
            Bytes input((std::istreambuf_iterator<char>(file)), {});
            Bytes expected = FileEncoder(SymbolSequence(input.begin(), input.end())).encodedBytes(kSettings);
            for (unsigned threads : {1U, 2U, 3U, 7U, 16U}) {
                for (std::size_t pieceBytes : {1, 7}) {
                    ASSERT_EQ(encodeInParallel(input, threads, pieceBytes), expected) << threads << " threads, pieces of " << pieceBytes;
                }
            }
            ++seeds;
        }
    }
    EXPECT_GE(seeds, 8U);
}

// Pieces of 5 bytes of text start at every bit of a 32-bit word (worked out from the code
// lengths here), and the output is still the reference's.
TEST(ParallelEncoderTest, PiecesStartAtEveryBitOfAWord) {
    Bytes text = inputCases()[6].bytes;
    text.resize(20000);
    HuffmanTree tree(SymbolSequence(text.begin(), text.end()));
    std::set<std::uint64_t> offsets;
    std::uint64_t bit = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i % 5 == 0) offsets.insert(bit % 32);
        bit += tree.codeTable().at(text[i]).size();
    }
    ASSERT_EQ(offsets.size(), 32U);
    Bytes expected = FileEncoder(SymbolSequence(text.begin(), text.end())).encodedBytes(kSettings);
    for (unsigned threads : {2U, 7U}) EXPECT_EQ(encodeInParallel(text, threads, 5), expected) << threads;
}

// Seeded draws of the input, the thread count and the piece size.
TEST(ParallelEncoderTest, RandomLayouts) {
    const std::uint32_t seed = 2027;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int round = 0; round < 40; ++round) {
        Bytes input(random() % 30000);
        std::uint32_t alphabet = 1 + random() % 256;
        for (auto& byte : input) byte = static_cast<std::uint8_t>(random() % 4 == 0 ? random() % alphabet : random() % 3);
        auto threads = static_cast<unsigned>(1 + random() % 12);
        std::size_t pieceBytes = 1 + random() % 3000;
        Bytes expected = FileEncoder(SymbolSequence(input.begin(), input.end())).encodedBytes(kSettings);
        ASSERT_EQ(encodeInParallel(input, threads, pieceBytes), expected)
            << "round " << round << ": " << input.size() << " bytes, " << threads << " threads, pieces of " << pieceBytes;
    }
}

// The pass checksum is the one a single thread takes of the same bytes.
TEST(ParallelEncoderTest, CountingGivesTheChecksumOfOneThread) {
    Bytes input = inputCases()[4].bytes;  // 300,001 bytes: one piece short
    PieceChecksum sequential;
    sequential.add(input);
    for (unsigned threads : {1U, 4U}) {
        ByteCounts counts{};
        ParallelPass pass = ParallelEncoder(threads).count(readerOf(input), counts, [](std::uint64_t) {});
        EXPECT_EQ(pass.checksum, sequential.value()) << threads;
        EXPECT_EQ(pass.bytes, input.size());
    }
}

}  // namespace
}  // namespace huffcrypt::parallelEncoderTests
