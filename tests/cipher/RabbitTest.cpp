/*
 * Checks the Rabbit cipher from three sides: its keystream against vectors read from a file, its
 * inner state against recorded states, and the keystream kernels against the reference
 * encryptWords on seeded random data. A vector record becomes CipherSettings through settingsOf,
 * and from there keystreamOf yields output words while afterSetup yields the state to expect. The
 * two-argument encryptWords works on the process-wide cipherSettings() and rabbitState(), so a
 * test has to assign the settings before calling it. Keystream and the overloads that take a state
 * are given theirs by the caller.
 */
#include "cipher/Rabbit.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cipher/Keystream.h"
#include "cipher/RabbitKernel.h"
#include "support/VectorFile.h"

namespace huffcrypt {
namespace {

using testing::VectorRecord;

// The function-local static reads the file once, on first use, so the records are ready whenever
// the parameter generators ask for them. The returned reference stays valid for the rest of the
// run.
const std::vector<VectorRecord>& rfcVectors() {
    static const std::vector<VectorRecord> records =
        testing::readVectorFile(std::string(HUFFCRYPT_TEST_DATA) + "/rabbit-rfc4503.vec");
    return records;
}

// Copies the matching records in file order; a section name that does not occur gives an empty
// vector.
std::vector<VectorRecord> recordsOf(const std::string& section) {
    std::vector<VectorRecord> selected;
    for (const VectorRecord& record : rfcVectors()) {
        if (record.section == section) selected.push_back(record);
    }
    return selected;
}

CipherSettings settingsOf(const VectorRecord& record) {
    CipherSettings settings;
    settings.key = testing::keyWords(record.at("Key"));
    // A record without an IV leaves iv as a default CipherSettings has it.
    if (record.has("IV")) settings.iv = testing::ivWords(record.at("IV"));
    return settings;
}

// Builds the expected state from single steps, apart from the process-wide one. The IV setup works
// on the state the key setup left, so it must come second. Each block is one nextState and stands
// for four keystream words: blocks = 3 gives the state after 12 words, or 48 bytes.
RabbitState afterSetup(const CipherSettings& settings, bool applyIv, int blocks = 0) {
    RabbitState state;
    resetState(state);
    setupKey(state, settings);
    if (applyIv) setupIv(state, settings);
    for (int i = 0; i < blocks; ++i) nextState(state);
    return state;
}

// The keystream of settings, drawn by encryptWords over zero words.
WordSequence keystreamOf(const CipherSettings& settings, bool applyIv, std::size_t wordCount) {
    // encryptWords takes no settings here, so they must be in place before the call. They remain
    // set afterwards, and tests that call encryptWords directly after this helper count on that.
    cipherSettings() = settings;
    WordSequence words(wordCount, 0);
    encryptWords(words, applyIv);
    return words;
}

}  // namespace

// Names the kernel in test output.
void PrintTo(const KeystreamKernel& kernel, std::ostream* out) { *out << kernel.name; }

namespace {

class RabbitVectorTest : public ::testing::TestWithParam<VectorRecord> {};

TEST_P(RabbitVectorTest, EncryptWordsGivesTheRfcKeystream) {
    const VectorRecord& record = GetParam();
    // The section alone decides whether the IV setup runs; key-only records must be drawn without
    // it.
    bool applyIv = record.section == "key-and-iv-setup";
    WordSequence expected = testing::keystreamWords(record.at("Out"));
    EXPECT_EQ(keystreamOf(settingsOf(record), applyIv, expected.size()), expected);

    // Every word XORed, not just zero words: 0xFFFFFFFF - i ^ keystream.
    WordSequence words(expected.size());
    // Word 0 is 0xFFFFFFFF, so it must come out as the complement of expected[0]. The call below
    // reuses the settings keystreamOf left behind and starts again at keystream word 0, which is
    // why the same expected words apply.
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = 0xFFFFFFFFU - static_cast<std::uint32_t>(i);
    WordSequence plain = words;
    encryptWords(words, applyIv);
    for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(words[i], plain[i] ^ expected[i]) << i;
}

// Joins both sections into one parameter list, key-only records first. The index in a test name
// counts through the joined list, which keeps names unique: after three key-only records the first
// one with an IV would be WithIv3.
INSTANTIATE_TEST_SUITE_P(AppendixA, RabbitVectorTest, ::testing::ValuesIn([] {
                             auto records = recordsOf("key-setup-only");
                             auto withIv = recordsOf("key-and-iv-setup");
                             records.insert(records.end(), withIv.begin(), withIv.end());
                             return records;
                         }()),
                         [](const auto& vector) {
                             return vector.param.section == "key-setup-only" ? "KeyOnly" + std::to_string(vector.index)
                                                                              : "WithIv" + std::to_string(vector.index);
                         });

// The prefix picks one of the snapshots in a record, so "After48" compares the fields After48.x,
// After48.c and After48.b. The trace tells which snapshot a failure belongs to.
void expectState(const RabbitState& state, const VectorRecord& record, const std::string& prefix) {
    SCOPED_TRACE(prefix);
    EXPECT_EQ(state.x, testing::stateWords(record.at(prefix + ".x")));
    EXPECT_EQ(state.c, testing::stateWords(record.at(prefix + ".c")));
    EXPECT_EQ(state.carry, std::stoul(record.at(prefix + ".b")));
}

TEST(RabbitTest, InnerStatesOfAppendixB) {
    auto records = recordsOf("inner-state");
    // Must be an ASSERT: front() on an empty vector is undefined, so the test has to stop here
    // when the section is missing.
    ASSERT_EQ(records.size(), 1U);
    const VectorRecord& record = records.front();
    CipherSettings settings = settingsOf(record);

    expectState(afterSetup(settings, false), record, "KeySetup");
    expectState(afterSetup(settings, false, 3), record, "After48");
    expectState(afterSetup(settings, true), record, "IvSetup");

    // encryptWords leaves the process-wide state where the last iteration put it.
    keystreamOf(settings, false, 12);
    // Twelve words take exactly three blocks, so the state must match the one after three
    // nextState calls.
    expectState(rabbitState(), record, "After48");

    // The process-wide operations follow the same steps.
    cipherSettings() = settings;
    // Starts over, since the run above left the shared state three blocks on. The key state is
    // checked before setupIv because that call changes it in place.
    resetState();
    setupKey();
    expectState(rabbitState(), record, "KeySetup");
    setupIv();
    expectState(rabbitState(), record, "IvSetup");
}

// Counts are taken modulo 32. 36 acts as 4 and moves the top digit 1 to the end, giving
// 0x23456781; -4 acts as 28, a turn right by 4, giving 0x81234567. 0 and 32 must both return the
// value unchanged, although a plain C++ shift of a 32-bit value by 32 is undefined.
TEST(RabbitTest, Rotl32) {
    struct Case {
        std::uint32_t value;
        std::int32_t count;
        std::uint32_t expected;
    };
    const std::vector<Case> cases = {{0x12345678, 0, 0x12345678},  {0x12345678, 32, 0x12345678},
                                     {0x12345678, 8, 0x34567812},  {0x12345678, 16, 0x56781234},
                                     {0x80000001, 1, 0x00000003},  {0x12345678, 36, 0x23456781},
                                     {0x12345678, -4, 0x81234567}};
    for (const Case& testCase : cases) EXPECT_EQ(rotl32(testCase.value, testCase.count), testCase.expected) << testCase.count;
}

// The key setup's fill, written out entry by entry: x_j and c_j as (left << 16) | right.
TEST(RabbitTest, KeyWordsJoinOnThirtyTwoBits) {
    // Each pair is {left, right}, with key indices taken modulo 8. Even j pairs j+1 with j in x
    // and j+4 with j+5 in c; odd j pairs j+5 with j+4 in x and j with j+1 in c. So x[3] is {0, 7}
    // and c[7] is {7, 0}.
    const int xEntries[8][2] = {{1, 0}, {6, 5}, {3, 2}, {0, 7}, {5, 4}, {2, 1}, {7, 6}, {4, 3}};
    const int cEntries[8][2] = {{4, 5}, {1, 2}, {6, 7}, {3, 4}, {0, 1}, {5, 6}, {2, 3}, {7, 0}};
    std::mt19937 random(16);
    for (int round = 0; round < 8; ++round) {
        CipherSettings settings;
        for (auto& word : settings.key) word = static_cast<std::uint32_t>(random());
        RabbitState expected;
        resetState(expected);
        for (int j = 0; j < 8; ++j) {
            // The right word is not masked, so its high half is ORed into the left word's low
            // half. With key[1] = 0x00020001 and key[0] = 0x00040003, x[0] is 0x00010000 |
            // 0x00040003 = 0x00050003.
            expected.x[j] = (settings.key[xEntries[j][0]] << 16) | settings.key[xEntries[j][1]];
            expected.c[j] = (settings.key[cEntries[j][0]] << 16) | settings.key[cEntries[j][1]];
        }
        expected.carry = 0;
        for (int i = 0; i < 4; ++i) nextState(expected);
        // The counters take in x as it stands after the fourth iteration, so this must follow the
        // loop above. c[0] takes x[4] and c[5] takes x[1]; x itself does not change, so the order
        // of j is free.
        for (int j = 0; j < 8; ++j) expected.c[j] ^= expected.x[(j + 4) % 8];
        EXPECT_EQ(afterSetup(settings, false), expected) << "round " << round;
    }

    // key[0] = 0xABCD1234 alone: it stands on the right in x0 and c7, which keep its high bits,
    // and on the left in x3 and c4, which lose them.
    CipherSettings single;
    // The filled values below count on the other seven key words being zero by default.
    single.key[0] = 0xABCD1234;
    RabbitState filled;
    resetState(filled);
    filled.x[0] = 0xABCD1234;
    filled.c[7] = 0xABCD1234;
    filled.x[3] = 0x12340000;
    filled.c[4] = 0x12340000;
    filled.carry = 0;
    for (int i = 0; i < 4; ++i) nextState(filled);
    for (int j = 0; j < 8; ++j) filled.c[j] ^= filled.x[(j + 4) % 8];
    EXPECT_EQ(afterSetup(single, false), filled);
}

TEST(RabbitTest, EncryptWordsEdgeCases) {
    CipherSettings settings;
    for (std::size_t j = 0; j < 8; ++j) settings.key[j] = 0x1111U * static_cast<std::uint32_t>(j + 1);
    settings.iv = {0x01234567, 0x89ABCDEF};
    cipherSettings() = settings;

    // Three blocks, enough to hold every shorter case below as a prefix.
    WordSequence twelve = keystreamOf(settings, true, 12);
    struct Case {
        std::size_t wordCount;
        int blocksDrawn;
    };
    // Blocks are the word count divided by four, rounded up: 5 words draw 2 blocks and 9 draw 3.
    // No words draw none, which leaves the state just as the setup made it.
    for (Case testCase : std::vector<Case>{{0, 0}, {1, 1}, {4, 1}, {5, 2}, {8, 2}, {9, 3}}) {
        SCOPED_TRACE(testCase.wordCount);
        WordSequence words = keystreamOf(settings, true, testCase.wordCount);
        EXPECT_EQ(words, WordSequence(twelve.begin(), twelve.begin() + static_cast<std::ptrdiff_t>(testCase.wordCount)));
        EXPECT_EQ(rabbitState(), afterSetup(settings, true, testCase.blocksDrawn));
    }

    // Twice gives the input back; a second call starts afresh.
    WordSequence words = {1, 2, 3, 4, 5, 6, 7};
    encryptWords(words, true);
    WordSequence once = words;
    encryptWords(words, true);
    EXPECT_EQ(words, (WordSequence{1, 2, 3, 4, 5, 6, 7}));
    encryptWords(words, true);
    EXPECT_EQ(words, once);

    // Without IV setup the IV is not read.
    CipherSettings otherIv = settings;
    otherIv.iv = {0xFFFFFFFF, 0};
    EXPECT_EQ(keystreamOf(settings, false, 12), keystreamOf(otherIv, false, 12));
    // Shows that the two IVs do give different keystreams once applied, so the equality above is
    // not met by chance.
    EXPECT_NE(keystreamOf(settings, true, 12), keystreamOf(otherIv, true, 12));
}

// Every kernel this CPU runs, against the RFC's vectors and the reference iterations.
class KernelTest : public ::testing::TestWithParam<KeystreamKernel> {};

TEST_P(KernelTest, GivesTheRfcKeystreamAndState) {
    const KeystreamKernel& kernel = GetParam();
    for (const VectorRecord& record : rfcVectors()) {
        SCOPED_TRACE(::testing::PrintToString(record));
        bool applyIv = record.section == "key-and-iv-setup";
        CipherSettings settings = settingsOf(record);
        // These records are checked by state rather than by output: 12 words bring the kernel to
        // the After48 snapshot.
        if (record.section == "inner-state") {
            Keystream keystream(settings, false, kernel);
            WordSequence words(12, 0);
            keystream.apply(words);
            expectState(keystream.state(), record, "After48");
            continue;
        }
        WordSequence expected = testing::keystreamWords(record.at("Out"));
        WordSequence words(expected.size(), 0);
        Keystream(settings, applyIv, kernel).apply(words);
        EXPECT_EQ(words, expected);
    }
}

// Applies spans of the given numbers of random words one after the other with the kernel, and
// checks the words and the inner state after every span against the reference encryptWords over
// all the words so far.
void expectSpansAgree(const KeystreamKernel& kernel, const CipherSettings& settings, bool applyIv,
                      const std::vector<std::size_t>& spans, std::mt19937& random) {
    // One Keystream lives through all spans, while the reference starts again over the whole
    // prefix each time. Any position or leftover words lost between two apply calls therefore show
    // up at the first span they affect.
    Keystream actual(settings, applyIv, kernel);
    WordSequence original, encrypted;
    for (std::size_t span = 0; span < spans.size(); ++span) {
        WordSequence words(spans[span]);
        for (auto& word : words) word = static_cast<std::uint32_t>(random());
        original.insert(original.end(), words.begin(), words.end());
        actual.apply(words);
        encrypted.insert(encrypted.end(), words.begin(), words.end());

        WordSequence reference = original;
        RabbitState state;
        encryptWords(state, settings, reference, applyIv);
        ASSERT_EQ(encrypted, reference) << "span " << span << " of " << spans[span] << " words";
        // The kernel draws whole blocks, as the reference does.
        ASSERT_EQ(actual.state(), state) << "span " << span << " of " << spans[span] << " words";
    }
}

CipherSettings randomSettings(std::mt19937& random) {
    CipherSettings settings;
    for (auto& word : settings.key) word = static_cast<std::uint32_t>(random());
    for (auto& word : settings.iv) word = static_cast<std::uint32_t>(random());
    return settings;
}

// Long runs with random keys (also with bits 16-31 set), applied in spans of random lengths.
TEST_P(KernelTest, AgreesWithTheReference) {
    const std::uint32_t seed = 77;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        CipherSettings settings = randomSettings(random);
        std::vector<std::size_t> spans(8);
        // Lengths run from 0 to 2999 words, so spans may be empty and may begin or end inside a
        // block.
        for (auto& span : spans) span = random() % 3000;
        // Every fourth round, starting with round 0, goes without the IV setup.
        expectSpansAgree(GetParam(), settings, round % 4 != 0, spans, random);
    }
}

// The vector kernels draw the counters in batches of eight blocks, two at a time, and keep the
// counters before the latest step: spans of every length from one block to a few batches.
TEST_P(KernelTest, AgreesWithTheReferenceForEveryShortSpan) {
    std::mt19937 random(78);
    std::vector<std::size_t> spans;
    // Four words per block keep each span on block boundaries. 35 blocks are two double batches of
    // 16 and three blocks more.
    for (std::size_t blocks = 1; blocks <= 35; ++blocks) spans.push_back(4 * blocks);
    expectSpansAgree(GetParam(), randomSettings(random), true, spans, random);
}

// The kernel's name becomes part of the test name, so GoogleTest needs it to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kernels, KernelTest,
                         ::testing::ValuesIn(keystreamKernels().available().begin(), keystreamKernels().available().end()),
                         [](const auto& kernel) { return std::string(kernel.param.name); });

// Seeded random splits: a keystream applied span by span equals one encryptWords, and its state
// equals the reference iterations.
TEST(KeystreamTest, SpansContinueTheKeystream) {
    const std::uint32_t seed = 7;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int round = 0; round < 100; ++round) {
        CipherSettings settings;
        // Odd rounds use full 32-bit key words; even rounds keep only the low 16 bits.
        for (auto& word : settings.key) word = static_cast<std::uint32_t>(round % 2 ? random() : random() & 0xFFFF);
        for (auto& word : settings.iv) word = static_cast<std::uint32_t>(random());
        bool applyIv = round % 3 != 0;
        std::size_t wordCount = random() % 2000;
        WordSequence original(wordCount);
        for (auto& word : original) word = static_cast<std::uint32_t>(random());

        WordSequence oneShot = original;
        cipherSettings() = settings;
        encryptWords(oneShot, applyIv);

        WordSequence spans = original;
        Keystream keystream(settings, applyIv);
        std::size_t position = 0;
        while (position < wordCount) {
            // About a third of the spans have 0 to 3 words, which often stay inside one block; the
            // others have up to 63. The minimum keeps the last span within the buffer.
            std::size_t length = std::min<std::size_t>(wordCount - position, random() % 3 == 0 ? random() % 4 : random() % 64);
            keystream.apply(std::span(spans).subspan(position, length));
            position += length;
        }
        ASSERT_EQ(spans, oneShot) << "round " << round;
        // The block count rounds up, since a started block has been drawn whole: 5 words give (5 +
        // 3) / 4 = 2.
        ASSERT_EQ(keystream.state(), afterSetup(settings, applyIv, static_cast<int>((wordCount + 3) / 4))) << "round " << round;
    }
}

}  // namespace
}  // namespace huffcrypt
