// An input over 4 GiB whose most frequent byte occurs 2^32 + 1 times: counted in 32 bits it would
// wrap to 1 and lose its place to the rarest bytes, so the codes would change. The counts, the
// code bit count and the output length must all be exact, the output must decode to the input,
// and a run on every core must give the same bytes. Opt-in (CTest label "large"): it writes a sparse 4 GiB input and about 512 MiB of
// output, and counts 2^32 + 10 bytes in memory, and 2^32 + 14 in one partial counter, twice.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "cipher/Keystream.h"
#include "encoder/ByteHistogram.h"
#include "huffcrypt/types.hpp"
#include "huffman/HuffmanTree.h"
#include "support/PairFile.h"
#include "support/ToolRunner.h"

namespace huffcrypt {
namespace {

using testing::Sandbox;

const CipherSettings kSettings = {{1, 2, 3, 4, 5, 6, 7, 8}, {9, 10}};

// Decrypts and decodes the output file chunk by chunk with the tree of the input's counts, and
// checks each of the `size` bytes against expected(position). The settings are kSettings unless
// given (those a counts file names).
void expectDecodesTo(const std::string& path, const HuffmanTree& tree, std::uint64_t size,
                     const std::function<std::uint8_t(std::uint64_t)>& expected, const CipherSettings& settings = kSettings) {
    std::ifstream output(path, std::ios::binary);
    Keystream keystream(settings, true);
    std::vector<std::uint8_t> bytes(1 << 22);
    std::vector<std::uint32_t> words(bytes.size() / 4);
    const HuffmanNode* node = tree.root();
    std::uint64_t position = 0;
    while (position < size && output) {
        output.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        auto wordCount = static_cast<std::size_t>(output.gcount()) / 4;
        for (std::size_t i = 0; i < wordCount; ++i) {
            words[i] = bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16 | static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24;
        }
        keystream.apply(std::span(words.data(), wordCount));
        for (std::size_t i = 0; i < wordCount && position < size; ++i) {
            for (int bit = 0; bit < 32 && position < size; ++bit) {
                std::uint32_t streamByte = (words[i] >> (8 * (bit / 8))) & 0xFF;
                node = ((streamByte >> (7 - bit % 8)) & 1) ? node->right : node->left;
                if (!node->isLeaf()) continue;
                ASSERT_EQ(node->symbol, expected(position)) << "byte " << position;
                ++position;
                node = tree.root();
            }
        }
    }
    EXPECT_EQ(position, size);
}

TEST(LargeInputTest, CountsBeyondThirtyTwoBitsEncodeAndDecode) {
    const std::uint64_t size = (std::uint64_t{1} << 32) + 7;  // the marks and 2^32 + 1 zeros
    const std::map<std::uint64_t, std::uint8_t> marks = {
        {0, 'a'}, {1, 'b'}, {1000, 'a'}, {std::uint64_t{1} << 32, 'c'}, {size - 1, 'b'}, {size - 2, 0xFF}};
    Sandbox sandbox;
    sandbox.write("key", "key = 1 2 3 4 5 6 7 8\niv = 9 a\n", 0600);
    {
        int descriptor = open(sandbox.path("in").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(descriptor, 0);
        ASSERT_EQ(ftruncate(descriptor, static_cast<off_t>(size)), 0);
        for (const auto& [offset, byte] : marks) ASSERT_EQ(pwrite(descriptor, &byte, 1, static_cast<off_t>(offset)), 1);
        close(descriptor);
    }
    testing::ToolOptions options;
    options.environment = {{"HUFFCRYPT_KEY_FILE", "key"}};
    testing::ToolResult result = testing::runTool(sandbox, {"in", "out"}, options);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    // The same bytes from every core.
    testing::ToolResult threaded = testing::runTool(sandbox, {"-T", "0", "in", "threaded"}, options);
    ASSERT_EQ(threaded.exitStatus, 0) << threaded.err;
    EXPECT_LT(threaded.peakRssKiB, 64 * 1024);
    {
        std::ifstream one(sandbox.path("out"), std::ios::binary), many(sandbox.path("threaded"), std::ios::binary);
        std::vector<char> a(1 << 22), b(1 << 22);
        std::uint64_t compared = 0;
        while (one && many) {
            one.read(a.data(), static_cast<std::streamsize>(a.size()));
            many.read(b.data(), static_cast<std::streamsize>(b.size()));
            ASSERT_EQ(one.gcount(), many.gcount()) << "after " << compared << " bytes";
            ASSERT_TRUE(std::equal(a.begin(), a.begin() + one.gcount(), b.begin())) << "in the 4 MiB after " << compared;
            compared += static_cast<std::uint64_t>(one.gcount());
        }
        EXPECT_EQ(one.eof(), many.eof());
    }
    std::remove(sandbox.path("threaded").c_str());
    std::remove(sandbox.path("in").c_str());

    FrequencyTable counts;
    for (const auto& [offset, byte] : marks) ++counts[byte];
    counts[0] = static_cast<std::int64_t>(size - marks.size());
    ASSERT_EQ(counts[0], (std::int64_t{1} << 32) + 1);
    HuffmanTree tree(counts);
    std::uint64_t bitCount = 0;
    for (const auto& [symbol, count] : counts) bitCount += static_cast<std::uint64_t>(count) * tree.codeTable().at(symbol).size();
    std::uint64_t expectedLength = 4 * ((bitCount + 31) / 32);
    ASSERT_EQ(sandbox.statusOf("out").st_size, static_cast<off_t>(expectedLength));

    // Decrypt and decode chunk by chunk, checking every byte against the marks and zeros.
    auto nextMark = marks.begin();
    expectDecodesTo(sandbox.path("out"), tree, size, [&](std::uint64_t position) {
        std::uint8_t expected = 0;
        if (nextMark != marks.end() && nextMark->first == position) expected = (nextMark++)->second;
        return expected;
    });
}

// The histogram's counts past 2^32 for one byte value, and for bytes counted in its partial
// counters across their flush.
TEST(ByteHistogramLargeTest, CountsPastThirtyTwoBitsPerValue) {
    std::vector<std::uint8_t> chunk(std::size_t{64} << 20, 'x');
    chunk[12345] = 'y';
    ByteHistogram histogram;
    // 81 * 64 MiB: five flushes of the partial counters (every 2^30 bytes), so the totals pass
    // 2^32 in the flushed counts themselves, not only in their sum with the partial ones.
    constexpr std::uint64_t kChunks = 81;
    for (std::uint64_t i = 0; i < kChunks; ++i) histogram.add(chunk);
    EXPECT_EQ(histogram.count('x'), kChunks * (chunk.size() - 1));
    EXPECT_EQ(histogram.count('y'), kChunks);
    EXPECT_EQ(histogram.total(), kChunks * chunk.size());
    EXPECT_EQ(histogram.table().at('x'), static_cast<std::int64_t>(kChunks * (chunk.size() - 1)));
}

// A flush size asked for at or above 2^32 is held below it, so that no 32-bit partial counter
// wraps before its flush. Chunks of 15 bytes are all counted in one table (the 16-byte loop
// never runs), so one counter takes every byte: 2^32 + 14 of them, in about 4 s each.
TEST(ByteHistogramLargeTest, OnePartialCounterPastThirtyTwoBitsWhateverTheFlushSize) {
    constexpr std::uint64_t kCount = (std::uint64_t{1} << 32) + 14;
    static_assert(kCount % 15 == 0);
    const std::vector<std::uint8_t> chunk(15, 'x');
    for (std::uint64_t flushBytes : {std::uint64_t{1} << 32, std::numeric_limits<std::uint64_t>::max()}) {
        SCOPED_TRACE("flush size asked for: " + std::to_string(flushBytes));
        ByteHistogram histogram(flushBytes);
        for (std::uint64_t i = 0; i < kCount / 15; ++i) histogram.add(chunk);
        EXPECT_EQ(histogram.count('x'), kCount);
        EXPECT_EQ(histogram.total(), kCount);
        EXPECT_EQ(histogram.table().at('x'), static_cast<std::int64_t>(kCount));
    }
}

// The most threads there are (-T 64), on bytes that do not compress, whose pieces in flight are
// as long encoded as read: memory stays under the same 64 MiB, and the output decodes to the input.
TEST(MostThreadsTest, StayInBoundedMemory) {
    const std::size_t size = std::size_t{96} << 20;  // pieces enough to fill every thread's window
    Sandbox sandbox;
    sandbox.write("key", "key = 1 2 3 4 5 6 7 8\niv = 9 a\n", 0600);
    ByteHistogram histogram;
    {
        std::string input(size, '\0');
        std::mt19937_64 random(14);
        for (std::size_t i = 0; i < size; i += 8) {
            std::uint64_t value = random();
            std::memcpy(input.data() + i, &value, 8);
        }
        histogram.add(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
        sandbox.write("in", input);
    }  // released before the run, whose peak RSS counts what it shares with this process
    testing::ToolOptions options;
    options.environment = {{"HUFFCRYPT_KEY_FILE", "key"}};
    testing::ToolResult result = testing::runTool(sandbox, {"-T", "64", "in", "out"}, options);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_LT(result.peakRssKiB, 64 * 1024);

    std::string input = sandbox.read("in");
    HuffmanTree tree(histogram.table());
    expectDecodesTo(sandbox.path("out"), tree, size, [&](std::uint64_t position) {
        return static_cast<std::uint8_t>(input[static_cast<std::size_t>(position)]);
    });
}

// A 1 GiB pipe: what is not kept in memory goes to an unnamed file in TMPDIR, and the run stays
// under 64 MiB, on one thread and on every core (which read the spilled copy in parallel); its
// decoding too, on as many threads.
class GigabytePipeTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(GigabytePipeTest, InBoundedMemory) {
    const std::uint64_t size = std::uint64_t{1} << 30;
    Sandbox sandbox;
    sandbox.write("key", "key = 1 2 3 4 5 6 7 8\niv = 9 a\n", 0600);
    sandbox.makeDirectory("spill", 0700);
    testing::ToolOptions options;
    options.environment = {{"HUFFCRYPT_KEY_FILE", "key"}, {"TMPDIR", sandbox.path("spill")}};
    pid_t writer = testing::feedFifo(sandbox, "fifo", size);
    ASSERT_GT(writer, 0);
    options.stdinPath = sandbox.path("fifo");
    std::vector<std::string> arguments = GetParam();
    arguments.insert(arguments.end(), {"--counts", "counts", "/dev/stdin", "out"});
    testing::ToolResult result = testing::runTool(sandbox, arguments, options);
    waitpid(writer, nullptr, 0);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_LT(result.peakRssKiB, 64 * 1024);
    EXPECT_TRUE(std::filesystem::is_empty(sandbox.path("spill")));

    // feedFifo's bytes: every 64th one of 16 values in turn, 'a' elsewhere. The counts file holds
    // them, and the IV (a fresh one) that OUTPUT is encrypted under.
    FrequencyTable counts;
    counts['a'] = static_cast<std::int64_t>(size - size / 64);
    for (int value = 0; value < 16; ++value) counts['b' + value] = static_cast<std::int64_t>(size / 64 / 16);
    const std::string countsText = sandbox.read("counts");
    const testing::PairFile pair = testing::readPairFile(countsText, kSettings);
    EXPECT_TRUE(pair.keyFits);
    ByteCounts expectedCounts{};
    for (const auto& [value, count] : counts) expectedCounts[static_cast<std::size_t>(value)] = static_cast<std::uint64_t>(count);
    EXPECT_EQ(pair.counts, expectedCounts);
    HuffmanTree tree(counts);
    expectDecodesTo(
        sandbox.path("out"), tree, size,
        [](std::uint64_t position) { return static_cast<std::uint8_t>(position % 64 == 0 ? 'b' + position / 64 % 16 : 'a'); },
        testing::settingsOfPair(countsText, kSettings));

    // The tool decodes it back in bounded memory too.
    testing::ToolOptions plain;
    plain.environment = {{"HUFFCRYPT_KEY_FILE", "key"}};
    std::vector<std::string> decoding = GetParam();
    decoding.insert(decoding.end(), {"-q", "-d", "--counts", "counts", "out", "back"});
    testing::ToolResult decoded = testing::runTool(sandbox, decoding, plain);
    ASSERT_EQ(decoded.exitStatus, 0) << decoded.err;
    EXPECT_LT(decoded.peakRssKiB, 64 * 1024);
    std::ifstream back(sandbox.path("back"), std::ios::binary);
    std::vector<char> chunk(1 << 22);
    std::uint64_t position = 0;
    while (back.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || back.gcount() > 0) {
        for (std::streamsize i = 0; i < back.gcount(); ++i, ++position) {
            char expected = static_cast<char>(position % 64 == 0 ? 'b' + position / 64 % 16 : 'a');
            ASSERT_EQ(chunk[static_cast<std::size_t>(i)], expected) << "byte " << position;
        }
    }
    EXPECT_EQ(position, size);
}

INSTANTIATE_TEST_SUITE_P(Threads, GigabytePipeTest,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"-T", "0"}),
                         [](const auto& threads) { return threads.param.empty() ? std::string("One") : std::string("EveryCore"); });

}  // namespace
}  // namespace huffcrypt
