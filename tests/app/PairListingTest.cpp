// Reading a pair without decoding it: -l shows what the counts file holds (the sizes only with
// the key) and leaves the tag to -t; and a version 1 counts file, which has no tag, is read only
// when asked.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "PairAuthenticationFixture.h"
#include "support/EncodingCheck.h"
#include "support/FileState.h"

namespace huffcrypt::pairAuthenticationTests {
namespace {

// A version 1 counts file has the counts in the clear and no tag: it is read only with
// --unauthenticated, and then with the settings' IV. --unauthenticated does not make a version 2
// pair's tag optional.
TEST_F(PairAuthenticationTest, VersionOneIsReadOnlyWhenAskedFor) {
    const std::string input = mixedInput(3000, 42);
    options_.environment["HUFFCRYPT_KEY_FILE"] = "key-with-iv";
    sandbox_.write("in", input);
    ToolResult encoded = run({"-q", "in", "o"});
    ASSERT_EQ(encoded.exitStatus, 0) << encoded.err;
    ASSERT_NO_FATAL_FAILURE(testing::expectEncodingOf(sandbox_.read("o"), input, {kKey, kIv}));
    sandbox_.write("c1", testing::countsTextOf(input));

    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        std::map<std::string, std::optional<std::string>> environment;
        int exitStatus;
        std::string err;  // its start
    };
    const std::string refused = "huffcrypt: counts file c1: version 1, which has no tag: nothing would show a changed or "
                                "mismatched pair; decode it with --unauthenticated if it is yours\n";
    const std::vector<Case> cases = {
        {"decoding", {"-d", "--counts", "c1", "o", "back"}, {}, 1, refused},
        {"testing", {"-t", "--counts", "c1", "o"}, {}, 1, refused},
        {"decoding, unauthenticated", {"-d", "--unauthenticated", "--counts", "c1", "o", "back"}, {}, 0, ""},
        {"testing, unauthenticated", {"-t", "--unauthenticated", "--counts", "c1", "o"}, {}, 0, ""},
        {"a key with no IV", {"-d", "--unauthenticated", "--counts", "c1", "o", "back"}, {{"HUFFCRYPT_KEY_FILE", "key"}}, 1,
         "huffcrypt: counts file c1: version 1 pairs are decoded under the settings' IV, and there is none: set "
         "HUFFCRYPT_IV to the IV the pair was made with\n"},
        {"a key with no IV, and HUFFCRYPT_IV",
         {"-d", "--unauthenticated", "--counts", "c1", "o", "back"},
         {{"HUFFCRYPT_KEY_FILE", "key"}, {"HUFFCRYPT_IV", "01234567 89abcdef"}}, 0, ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        sandbox_.write("back", kPrecious, 0640);
        ToolOptions options = options_;
        for (const auto& [name, value] : test.environment) options.environment[name] = value;
        ToolResult result = testing::runTool(sandbox_, test.arguments, options);
        EXPECT_EQ(result.exitStatus, test.exitStatus);
        EXPECT_EQ(result.err, test.err);
        EXPECT_EQ(result.out, test.exitStatus == 0 ? "OK\n" : "");
        bool decodes = test.exitStatus == 0 && test.arguments[0] == "-d";
        EXPECT_TRUE(sandbox_.read("back") == (decodes ? input : std::string(kPrecious)));
        EXPECT_TRUE(sandbox_.temporaryFiles().empty());
    }

    // -l reads it without the key.
    Counts counts = countsOf(input);
    std::size_t values = static_cast<std::size_t>(std::count_if(counts.begin(), counts.end(), [](std::uint64_t n) { return n != 0; }));
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.1f%%", 100.0 * static_cast<double>(encodedBytes(counts)) / static_cast<double>(input.size()));
    ToolOptions noKey = options_;
    noKey.environment["HUFFCRYPT_KEY_FILE"] = "no-such-key";
    ToolResult listed = testing::runTool(sandbox_, {"-l", "--counts", "c1", "o"}, noKey);
    EXPECT_EQ(listed.exitStatus, 0) << listed.err;
    EXPECT_EQ(listed.out, "version        1\n"
                          "iv             none in the file (the settings' IV)\n"
                          "encoded size   " + std::to_string(encodedBytes(counts)) + " bytes\n"
                          "original size  " + std::to_string(input.size()) + " bytes\n"
                          "ratio          " + ratio + "\n"
                          "byte values    " + std::to_string(values) + "\n"
                          "INPUT size     " + std::to_string(encodedBytes(counts)) + " bytes, as the counts give\n");

    // A version 2 pair with a changed OUTPUT: still refused.
    options_.environment["HUFFCRYPT_KEY_FILE"] = "key";
    ASSERT_NO_FATAL_FAILURE(encode(input, "c2", "o2"));
    std::string changed = sandbox_.read("o2");
    changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 1);
    sandbox_.write("o2", changed);
    sandbox_.write("back", kPrecious, 0640);
    ToolResult forced = run({"-d", "--unauthenticated", "--counts", "c2", "o2", "back"});
    EXPECT_EQ(forced.exitStatus, 1);
    EXPECT_EQ(forced.err, "huffcrypt: o2 with its counts file c2: OUTPUT or counts file changed: authentication failed\n");
    EXPECT_EQ(sandbox_.read("back"), kPrecious);
}

// ---- -t and -l ----

std::string listLine(const std::string& name, const std::string& value) {
    return name + std::string(15 - name.size(), ' ') + value + "\n";
}

std::string bytesText(std::uint64_t bytes) { return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes"); }

// -l: the version and IV from the file, the sizes from its counts (which only the key opens),
// and whether INPUT has the size they give; -t on a good pair: OK, and no file made.
TEST_F(PairAuthenticationTest, ListingAndTestingOfAPair) {
    struct Input {
        std::string name;
        std::string bytes;
    };
    const std::vector<Input> inputs = {{"mixed", mixedInput(5000, 9)}, {"16 y and 16 n", kYesNo}, {"one byte", "x"},
                                       {"empty", ""}};
    for (const Input& input : inputs) {
        SCOPED_TRACE(input.name);
        ASSERT_NO_FATAL_FAILURE(encode(input.bytes, "c", "o"));
        const std::string countsText = sandbox_.read("c"), output = sandbox_.read("o");
        Counts counts = countsOf(input.bytes);
        const std::uint64_t encoded = encodedBytes(counts);
        ASSERT_EQ(output.size(), encoded);
        char ratio[32] = "-";
        if (!input.bytes.empty()) {
            std::snprintf(ratio, sizeof ratio, "%.1f%%", 100.0 * static_cast<double>(encoded) / static_cast<double>(input.bytes.size()));
        }
        auto values = static_cast<std::uint64_t>(std::count_if(counts.begin(), counts.end(), [](std::uint64_t n) { return n != 0; }));
        const std::string listing = listLine("version", "2") + listLine("iv", fieldOf(countsText, "iv")) +
                                    listLine("encoded size", bytesText(encoded)) +
                                    listLine("original size", bytesText(input.bytes.size())) + listLine("ratio", ratio) +
                                    listLine("byte values", std::to_string(values)) +
                                    listLine("tag", "not checked here (huffcrypt -t checks the pair)");

        const std::vector<std::string> before = namesIn(sandbox_);
        ToolResult tested = run({"-t", "--counts", "c", "o"});
        EXPECT_EQ(tested.exitStatus, 0) << tested.err;
        EXPECT_EQ(tested.out, "OK\n");
        EXPECT_EQ(namesIn(sandbox_), before);

        ToolResult alone = run({"-l", "--counts", "c"});
        EXPECT_EQ(alone.exitStatus, 0) << alone.err;
        EXPECT_EQ(alone.out, listing);
        ToolResult withInput = run({"-l", "--counts", "c", "o"});
        EXPECT_EQ(withInput.exitStatus, 0) << withInput.err;
        EXPECT_EQ(withInput.out, listing + listLine("INPUT size", bytesText(encoded) + ", as the counts give"));
        // INPUT on standard input.
        ToolOptions piped = options_;
        piped.stdinPath = sandbox_.path("o");
        ToolResult fromStandardInput = testing::runTool(sandbox_, {"-l", "--counts", "c", "-"}, piped);
        EXPECT_EQ(fromStandardInput.out, withInput.out);
        // A word more: the size is wrong, and said so.
        sandbox_.write("longer", output + "abcd");
        ToolResult longer = run({"-l", "--counts", "c", "longer"});
        EXPECT_EQ(longer.exitStatus, 1);
        EXPECT_EQ(longer.out, listing + listLine("INPUT size", bytesText(encoded + 4) + ", but the counts give " + bytesText(encoded)));
        unlink(sandbox_.path("longer").c_str());
        EXPECT_EQ(namesIn(sandbox_), before);
    }

    // A bad pair of the right size: -l leaves the tag to -t, which refuses it.
    ASSERT_NO_FATAL_FAILURE(encode(mixedInput(5000, 10), "c", "o"));
    std::string changed = sandbox_.read("o");
    changed[0] = static_cast<char>(changed[0] ^ 4);
    sandbox_.write("o", changed);
    ToolResult listed = run({"-l", "--counts", "c", "o"});
    EXPECT_EQ(listed.exitStatus, 0) << listed.err;
    EXPECT_NE(listed.out.find(listLine("INPUT size", bytesText(changed.size()) + ", as the counts give")), std::string::npos);
    ToolResult tested = run({"-t", "--counts", "c", "o"});
    EXPECT_EQ(tested.exitStatus, 1);
    EXPECT_EQ(tested.err, "huffcrypt: o with its counts file c: OUTPUT or counts file changed: authentication failed\n");

    // Without the key, the IV is still there to read; the sizes are not.
    ToolOptions noKey = options_;
    noKey.environment["HUFFCRYPT_KEY_FILE"] = "no-such-key";
    ToolResult keyless = testing::runTool(sandbox_, {"-l", "--counts", "c"}, noKey);
    EXPECT_NE(keyless.out.find(listLine("iv", fieldOf(sandbox_.read("c"), "iv"))), std::string::npos) << keyless.out;
    EXPECT_NE(keyless.out.find("encoded size   needs the key ("), std::string::npos) << keyless.out;
    EXPECT_EQ(keyless.out.find("byte values"), std::string::npos) << keyless.out;
}

}  // namespace
}  // namespace huffcrypt::pairAuthenticationTests
