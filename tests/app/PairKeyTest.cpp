// A pair and its key: every other key is a wrong key, refused at the key check, and the counts
// file follows from the key alone. It is recomputed here with the reference Rabbit and
// libsodium's Poly1305, and must be the tool's byte for byte.

#include <gtest/gtest.h>

#if defined(HUFFCRYPT_HAVE_SODIUM)
#include <sodium.h>
#endif

#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "PairAuthenticationFixture.h"
#include "cipher/Poly1305.h"
#include "support/EncodingCheck.h"

namespace huffcrypt::pairAuthenticationTests {
namespace {

// A pair made with one key is a wrong key's to every other: each of 50 random keys fails the
// key check, in decoding, in -t and in -l, and nothing is written.
TEST_F(PairAuthenticationTest, EveryOtherKeyIsAWrongKey) {
    ASSERT_NO_FATAL_FAILURE(encode(kYesNo, "c", "o"));
    const std::uint32_t seed = 8861;
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    ToolOptions other = options_;
    other.environment["HUFFCRYPT_KEY_FILE"] = "other-key";
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::array<std::uint32_t, 8> key{};
        std::string text = "key =";
        for (std::uint32_t& word : key) {
            word = static_cast<std::uint32_t>(random() & 0xFFFF);
            text += " " + wordHex(word);
        }
        ASSERT_NE(key, kKey);
        SCOPED_TRACE(text);
        sandbox_.write("other-key", text + "\n", 0600);
        const std::vector<std::string> before = namesIn(sandbox_);

        ToolResult decoding = testing::runTool(sandbox_, {"-d", "--counts", "c", "o", "back"}, other);
        EXPECT_EQ(decoding.exitStatus, 1);
        EXPECT_EQ(decoding.err, "huffcrypt: counts file c: wrong key: the pair was not made with key file other-key (or its salt or "
                                "key-check line changed)\n");
        ToolResult tested = testing::runTool(sandbox_, {"-t", "--counts", "c", "o"}, other);
        EXPECT_EQ(tested.exitStatus, 1);
        EXPECT_EQ(tested.err, decoding.err);
        ToolResult listing = testing::runTool(sandbox_, {"-l", "--counts", "c", "o"}, other);
        EXPECT_EQ(listing.exitStatus, 1);
        EXPECT_EQ(listing.out, "");
        EXPECT_EQ(listing.err, decoding.err);
        EXPECT_EQ(namesIn(sandbox_), before);
    }
    EXPECT_EQ(decoded("c", "o"), kYesNo);
}

// ---- The derivation ----

std::string littleEndian64(std::uint64_t value) {
    std::string bytes;
    for (int i = 0; i < 8; ++i) bytes += static_cast<char>(value >> (8 * i));
    return bytes;
}

// Whether this build has an independent Poly1305 to take tags with: libsodium, or, in a cross
// build (which has no libsodium for its machine), the RFC 8439 algorithm as written out in
// poly1305Reference, which the machine's own build checks against libsodium.
#if defined(HUFFCRYPT_HAVE_SODIUM) || defined(HUFFCRYPT_CROSS_BUILD)
constexpr bool kHaveTagOracle = true;
#else
constexpr bool kHaveTagOracle = false;
#endif

// The tag of a pair: Poly1305 over P || pad16(P) || OUTPUT || pad16(OUTPUT) || le64(|P|) ||
// le64(|OUTPUT|), P being the counts file's bytes before its tag line.
std::string pairTagHex(const std::array<std::uint8_t, 32>& macKey, const std::string& authenticated, const std::string& output) {
    auto pad = [](std::size_t size) { return std::string((16 - size % 16) % 16, '\0'); };
    std::string message = authenticated + pad(authenticated.size()) + output + pad(output.size()) + littleEndian64(authenticated.size()) +
                          littleEndian64(output.size());
    std::array<std::uint8_t, 16> tag{};
#if defined(HUFFCRYPT_HAVE_SODIUM)
    EXPECT_GE(sodium_init(), 0);
    crypto_onetimeauth_poly1305(tag.data(), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                macKey.data());
#elif defined(HUFFCRYPT_CROSS_BUILD)
    tag = poly1305Reference(macKey, std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
#else
    (void)macKey;
    ADD_FAILURE() << "no Poly1305 to check the tag with";
#endif
    return bytesHex(tag.data(), tag.size());
}

// The counts file and OUTPUT of a pair the tool made, recomputed from the key, the input and the
// file's IV and salt alone: K_aux and the auxiliary stream from the reference Rabbit, the key
// check, the encrypted counts, the tag from libsodium. For a key of 16-bit words (the RFC's) and
// one of full 32-bit words.
TEST_F(PairAuthenticationTest, CountsFileFollowsFromTheKey) {
    if (!kHaveTagOracle) HUFFCRYPT_SKIP_UNLESS_CI("libsodium is not installed: no Poly1305 to check the tag with");
    struct Key {
        std::string text;
        std::array<std::uint32_t, 8> words;
    };
    const std::vector<Key> keys = {
        {kKeyText, kKey},
        {"key = 0xdeadbeef 01234567 89abcdef fedcba98 76543210 c3ac0001 0000ffff ffff0000\n",
         {0xdeadbeef, 0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210, 0xc3ac0001, 0x0000ffff, 0xffff0000}},
    };
    // Every byte value, some of them often.
    std::string input = mixedInput(5000, 4503);
    for (int value = 0; value < 256; ++value) input += static_cast<char>(value);
    for (const Key& key : keys) {
        SCOPED_TRACE(key.text);
        sandbox_.write("key", key.text, 0600);
        ASSERT_NO_FATAL_FAILURE(encode(input, "c", "o"));
        const std::string countsText = sandbox_.read("c"), output = sandbox_.read("o");
        const std::array<std::uint32_t, 2> iv = wordsOf(fieldOf(countsText, "iv")), salt = wordsOf(fieldOf(countsText, "salt"));

        AuxiliaryWords stream = auxiliaryWords(key.words, salt);
        std::string authenticated = "huffcrypt-counts 2\n";
        authenticated += "iv " + wordHex(iv[0]) + " " + wordHex(iv[1]) + "\n";
        authenticated += "salt " + wordHex(salt[0]) + " " + wordHex(salt[1]) + "\n";
        authenticated += "key-check " + wordHex(stream.keyCheck[0]) + wordHex(stream.keyCheck[1]) + "\n";
        authenticated += "counts " + encryptedCountsHex(countsOf(input), stream) + "\n";
        EXPECT_EQ(countsText.substr(0, authenticated.size()), authenticated);
        EXPECT_EQ(countsText, authenticated + "tag " + pairTagHex(stream.macKey, authenticated, output) + "\n");

        // OUTPUT: the input's code words under the key and the file's IV, nothing more.
        ASSERT_NO_FATAL_FAILURE(testing::expectEncodingOf(output, input, {key.words, iv}));
        EXPECT_EQ(decoded("c", "o"), input);
    }
}

}  // namespace
}  // namespace huffcrypt::pairAuthenticationTests
