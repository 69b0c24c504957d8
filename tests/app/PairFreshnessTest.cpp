// Fresh values: every encoding draws its own IV and salt; under --settings-iv OUTPUT is that of
// the settings' IV every time, but every counts file still has its own salt and tag.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "PairAuthenticationFixture.h"
#include "support/EncodingCheck.h"

namespace huffcrypt::pairAuthenticationTests {
namespace {

// 100 encodings of one input: 100 IVs, 100 salts, 100 OUTPUTs, and each pair decodes.
TEST_F(PairAuthenticationTest, EveryEncodingHasItsOwnIvAndSalt) {
    const std::string input = mixedInput(2000, 77);
    std::set<std::string> ivs, salts, outputs;
    for (int attempt = 0; attempt < 100; ++attempt) {
        SCOPED_TRACE("encoding " + std::to_string(attempt));
        ASSERT_NO_FATAL_FAILURE(encode(input, "c", "o"));
        std::string counts = sandbox_.read("c");
        ivs.insert(fieldOf(counts, "iv"));
        salts.insert(fieldOf(counts, "salt"));
        outputs.insert(sandbox_.read("o"));
        ASSERT_EQ(decoded("c", "o"), input);
    }
    EXPECT_EQ(ivs.size(), 100U);
    EXPECT_EQ(salts.size(), 100U);
    EXPECT_EQ(outputs.size(), 100U);
}

// --settings-iv: OUTPUT under the settings' IV, the same every time (and the same as without a
// counts file), but every counts file has its own salt and tag.
TEST_F(PairAuthenticationTest, SettingsIvKeepsOutputButNotSaltOrTag) {
    const std::string input = mixedInput(2000, 78);
    options_.environment["HUFFCRYPT_KEY_FILE"] = "key-with-iv";
    sandbox_.write("in", input);
    ASSERT_EQ(run({"-q", "in", "plain"}).exitStatus, 0);
    const std::string plain = sandbox_.read("plain");
    ASSERT_NO_FATAL_FAILURE(testing::expectEncodingOf(plain, input, {kKey, kIv}));

    std::set<std::string> salts, tags;
    for (int attempt = 0; attempt < 100; ++attempt) {
        SCOPED_TRACE("encoding " + std::to_string(attempt));
        ASSERT_NO_FATAL_FAILURE(encode(input, "c", "o", {"--settings-iv"}));
        std::string counts = sandbox_.read("c");
        EXPECT_EQ(fieldOf(counts, "iv"), "01234567 89abcdef");
        ASSERT_TRUE(sandbox_.read("o") == plain);
        salts.insert(fieldOf(counts, "salt"));
        tags.insert(fieldOf(counts, "tag"));
        ASSERT_EQ(decoded("c", "o"), input);
    }
    EXPECT_EQ(salts.size(), 100U);
    EXPECT_EQ(tags.size(), 100U);

    // HUFFCRYPT_IV is the settings' IV over the key file's; with neither there is none.
    ToolOptions environmentIv = options_;
    environmentIv.environment["HUFFCRYPT_IV"] = "0badcafe 12345678";
    ASSERT_EQ(testing::runTool(sandbox_, {"-q", "--counts", "c", "--settings-iv", "in", "o"}, environmentIv).exitStatus, 0);
    EXPECT_EQ(fieldOf(sandbox_.read("c"), "iv"), "0badcafe 12345678");
    ASSERT_NO_FATAL_FAILURE(testing::expectEncodingOf(sandbox_.read("o"), input, {kKey, {0x0badcafe, 0x12345678}}));
    EXPECT_EQ(decoded("c", "o"), input);
    ToolOptions noIv = options_;
    noIv.environment["HUFFCRYPT_KEY_FILE"] = "key";
    sandbox_.write("o", kPrecious);
    ToolResult refused = testing::runTool(sandbox_, {"-q", "--counts", "c", "--settings-iv", "in", "o"}, noIv);
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.err, "huffcrypt: --settings-iv: the settings have no IV: set HUFFCRYPT_IV, or give the key file an iv line\n");
    EXPECT_EQ(sandbox_.read("o"), kPrecious);
}

}  // namespace
}  // namespace huffcrypt::pairAuthenticationTests
