// The bits after the last code are fill and must be 0, the first of them as much as the last: a
// 1 there is refused by the tool's decoding, on one thread and on several (the stream is several
// pieces long), with the message of a wrong key, IV or counts file, and OUTPUT is left as it was.
// The decoding sees it with a counts file of version 1, written by hand and decoded with
// --unauthenticated under the key file's IV, which the encoding was made with (--settings-iv): a
// pair of version 2 refuses any changed bit at its tag, before the decoding begins.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "huffman/HuffmanTree.h"
#include "support/FileState.h"
#include "support/ToolRunner.h"

namespace huffcrypt {
namespace {

using testing::Sandbox;
using testing::ToolOptions;
using testing::ToolResult;

const char* const kPrecious = "precious old output\n";

TEST(DecodingFillBitsTest, AOneAmongTheFillBitsIsRefused) {
    const std::uint32_t seed = 31;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::string text;
    const char* words[] = {"alpha ", "beta ", "GAMMA ", "delta\n", "42 ", "x"};
    while (text.size() < 1000000) text += words[random() % 6];
    Sandbox sandbox;
    sandbox.write("key", "key = 1 2 3 4 5 6 7 8\niv = 9 a\n", 0600);
    sandbox.write("in", text);
    ToolOptions options;
    options.environment = {{"HUFFCRYPT_KEY_FILE", "key"}};
    ASSERT_EQ(testing::runTool(sandbox, {"-q", "--settings-iv", "--counts", "pair", "in", "out"}, options).exitStatus, 0);
    sandbox.write("counts", testing::countsTextOf(text));
    const std::string encoded = sandbox.read("out");

    // Where the codes end, from the input's own tree: file byte k is stream byte k under the
    // keystream, so a bit flipped in the file is the same bit flipped in the stream.
    SymbolSequence symbols;
    for (char c : text) symbols.push_back(static_cast<unsigned char>(c));
    const std::uint64_t codeBits = HuffmanTree(symbols).encodeSymbols(symbols).size();
    ASSERT_EQ(encoded.size(), 4 * ((codeBits + 31) / 32));
    ASSERT_NE(codeBits % 8, 0U) << "the first fill bit inside a byte that holds codes too";
    ASSERT_LT(codeBits + 8, 8 * encoded.size()) << "fill bits in more than one byte";
    auto withBitSet = [&](std::uint64_t bit) {
        std::string bytes = encoded;
        const auto at = static_cast<std::size_t>(bit / 8);
        bytes[at] = static_cast<char>(bytes[at] ^ (0x80 >> (bit % 8)));
        return bytes;
    };
    const std::map<std::string, std::string> cases = {{"the first fill bit", withBitSet(codeBits)},
                                                      {"the last fill bit", withBitSet(8 * encoded.size() - 1)}};
    const std::string message =
        "huffcrypt: bad: wrong key, IV or counts file (the codes do not end where the counts say, followed by 0 bits)\n";
    for (const auto& [name, bad] : cases) {
        sandbox.write("bad", bad);
        for (const char* threads : {"1", "3", "4"}) {
            SCOPED_TRACE(name + ", -T " + threads);
            sandbox.write("back", kPrecious, 0640);
            ToolResult result =
                testing::runTool(sandbox, {"-d", "--unauthenticated", "-T", threads, "--counts", "counts", "bad", "back"}, options);
            EXPECT_EQ(result.exitStatus, 1);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, message);
            EXPECT_EQ(sandbox.read("back"), kPrecious);
            EXPECT_TRUE(sandbox.temporaryFiles().empty());
        }
    }
    // The stream itself, unchanged, comes back, with either counts file.
    ToolResult good =
        testing::runTool(sandbox, {"-q", "-d", "--unauthenticated", "-T", "3", "--counts", "counts", "out", "back"}, options);
    EXPECT_EQ(good.exitStatus, 0) << good.err;
    EXPECT_TRUE(sandbox.read("back") == text);
    sandbox.write("back", kPrecious, 0640);
    ToolResult paired = testing::runTool(sandbox, {"-q", "-d", "-T", "3", "--counts", "pair", "out", "back"}, options);
    EXPECT_EQ(paired.exitStatus, 0) << paired.err;
    EXPECT_TRUE(sandbox.read("back") == text);
}

}  // namespace
}  // namespace huffcrypt
