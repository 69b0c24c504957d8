// Getting the bytes back: the tool's round trip from INPUT through an encoding and its counts
// file to INPUT again, with every check of the decoder failing its bad case cleanly (status 1,
// one message, OUTPUT as it was).
//
// An encoding run with --counts writes a counts file of version 2, under a fresh IV and salt:
// two runs on one input give other files, the same counts. Its key check and then its tag come
// before anything else of the pair, so the checks that come after them (INPUT's length, the fill
// bits, the decoded counts) are reached here with counts files of version 1, written by hand,
// decoded with --unauthenticated under the settings' IV, with which the encoding was made
// (--settings-iv).

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "DecodingFixture.h"
#include "support/EncodingCheck.h"
#include "support/FibonacciCounts.h"
#include "support/FileState.h"
#include "support/PairFile.h"

namespace huffcrypt::decodingTests {
namespace {

TEST_F(RoundTrip, EveryKindOfInputComesBack) {
    const std::uint32_t seed = 5150;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::string everyValue, uniform(400000, '\0'), skewed(300000, '\0'), longCodes, sixBits(3000000, '\0');
    for (int i = 0; i < 256 * 3; ++i) everyValue += static_cast<char>(i % 256);
    for (char& c : uniform) c = static_cast<char>(random());
    for (char& c : skewed) c = static_cast<char>(random() % 10 == 0 ? random() : 'e');
    // Codes of 1 to 26 bits: longer than one table lookup.
    for (const auto& [symbol, count] : testing::fibonacciCounts(27)) longCodes += std::string(static_cast<std::size_t>(count), static_cast<char>(symbol));
    std::shuffle(longCodes.begin(), longCodes.end(), random);
    // An encoding of over 2 MiB: many pieces on threads, the reading and the decrypting apart.
    for (char& c : sixBits) c = static_cast<char>(random() % 64);
    struct Input {
        std::string name;
        std::string bytes;
    };
    const std::vector<Input> inputs = {{"abracadabra", "abracadabra"}, {"empty", ""},     {"one byte", "x"},
                                       {"one value", std::string(5000, 'q')}, {"every value", everyValue},
                                       {"random", uniform}, {"skewed", skewed}, {"long codes", longCodes},
                                       {"64 values, 3 MB", sixBits}};
    for (const Input& input : inputs) {
        SCOPED_TRACE(input.name);
        sandbox_.write("in", input.bytes);
        ToolResult encoded = run({"-q", "--counts", "counts", "in", "out"});
        ASSERT_EQ(encoded.exitStatus, 0) << encoded.err;
        // The counts file holds the input's counts under the key, and OUTPUT is the input's
        // encoding under the IV the counts file names.
        const std::string counts = sandbox_.read("counts");
        const testing::PairFile pair = testing::readPairFile(counts, kKeySettings);
        EXPECT_TRUE(pair.keyFits);
        EXPECT_EQ(pair.counts, testing::byteCountsOf(input.bytes));
        testing::expectEncodingOf(sandbox_.read("out"), input.bytes, testing::settingsOfPair(counts, kKeySettings));
        ToolResult decoded = run({"-d", "--counts=counts", "out", "back"});
        ASSERT_EQ(decoded.exitStatus, 0) << decoded.err;
        EXPECT_EQ(decoded.out, "OK\n");
        EXPECT_EQ(sandbox_.read("back"), input.bytes);
        // On threads, and from a pipe, the same. A pair made on threads has its own IV and salt,
        // and the same counts; under one IV (the settings', asked for) the bytes are the same.
        ASSERT_EQ(run({"-q", "-T", "4", "--counts", "counts4", "in", "out4"}).exitStatus, 0);
        EXPECT_EQ(testing::readPairFile(sandbox_.read("counts4"), kKeySettings).counts, pair.counts);
        ASSERT_EQ(run({"-q", "-d", "--counts", "counts4", "out4", "back1"}).exitStatus, 0);
        EXPECT_EQ(sandbox_.read("back1"), input.bytes);
        ASSERT_EQ(run({"-q", "--settings-iv", "--counts", "fixed1", "in", "fixed-out1"}).exitStatus, 0);
        ASSERT_EQ(run({"-q", "--settings-iv", "-T", "4", "--counts", "fixed4", "in", "fixed-out4"}).exitStatus, 0);
        EXPECT_EQ(sandbox_.read("fixed-out4"), sandbox_.read("fixed-out1"));
        const testing::PairFile fixed1 = testing::readPairFile(sandbox_.read("fixed1"), kKeySettings);
        const testing::PairFile fixed4 = testing::readPairFile(sandbox_.read("fixed4"), kKeySettings);
        EXPECT_EQ(fixed1.iv, kKeySettings.iv);
        EXPECT_EQ(fixed4.iv, kKeySettings.iv);
        EXPECT_EQ(fixed4.counts, fixed1.counts);
        EXPECT_EQ(fixed1.counts, pair.counts);
        ASSERT_EQ(run({"-q", "-d", "-T", "4", "--counts", "counts", "out", "back4"}).exitStatus, 0);
        EXPECT_EQ(sandbox_.read("back4"), input.bytes);
        ToolOptions piped = options_;
        piped.stdinPath = sandbox_.path("out");
        for (const char* threads : {"3", "4"}) {
            ASSERT_EQ(testing::runTool(sandbox_, {"-q", "-d", "-T", threads, "--counts", "counts", "-", "back3"}, piped).exitStatus, 0);
            EXPECT_EQ(sandbox_.read("back3"), input.bytes) << "-T " << threads;
        }
    }
}

// Every check, and its bad case, on one thread and on three: OUTPUT stays as it was and the
// message says what is wrong. The encoding is long enough for several pieces on threads. The
// checks of the decoding itself are reached with counts files of version 1 (the input's counts,
// and another input's, written by hand) and --unauthenticated; a pair of version 2 refuses the
// same damage at its tag, before them, and a wrong key at its key check, before that.
TEST_F(RoundTrip, EveryCheckRejectsItsBadCase) {
    std::mt19937 random(77);
    std::string text;
    const char* words[] = {"alpha ", "beta ", "GAMMA ", "delta\n", "42 "};
    while (text.size() < 1500000) text += words[random() % 5];
    sandbox_.write("in", text);
    ASSERT_EQ(run({"-q", "--settings-iv", "--counts", "pair", "in", "out"}).exitStatus, 0);
    sandbox_.write("counts", testing::countsTextOf(text));
    sandbox_.write("other-counts", testing::countsTextOf(text.substr(0, 50000) + "!"));
    const std::string encoded = sandbox_.read("out");
    const std::string length = std::to_string(encoded.size());

    struct Bad {
        std::string name;
        std::string file;                                // the encoding as given to -d
        std::vector<std::string> extra;                  // before INPUT
        std::map<std::string, std::optional<std::string>> environment;
        std::string message;  // the whole of stderr
    };
    std::string flipped = encoded;
    flipped[encoded.size() / 2] = static_cast<char>(flipped[encoded.size() / 2] ^ 0x10);
    std::string lastBitFlipped = encoded;
    lastBitFlipped.back() = static_cast<char>(lastBitFlipped.back() ^ 0x80);
    const std::string wrong = "huffcrypt: bad: wrong key, IV or counts file (";
    const std::vector<Bad> cases = {
        {"truncated", encoded.substr(0, encoded.size() - 4), {}, {},
         "huffcrypt: bad: " + std::to_string(encoded.size() - 4) + " bytes, but the counts file makes " + length +
             ": wrong counts file, or a file cut short or extended\n"},
        {"extended", encoded + "x", {}, {},
         "huffcrypt: bad: " + std::to_string(encoded.size() + 1) + " bytes, but the counts file makes " + length +
             ": wrong counts file, or a file cut short or extended\n"},
        {"a flipped bit", flipped, {}, {}, ""},
        {"a flipped bit in the last word", lastBitFlipped, {}, {}, ""},
        {"a wrong key", encoded, {}, {{"HUFFCRYPT_KEY_FILE", "other-key"}}, ""},
        {"a wrong IV", encoded, {}, {{"HUFFCRYPT_IV", "1 2"}}, ""},
        {"the counts of another input", encoded, {"--counts", "other-counts"}, {}, ""},
    };
    sandbox_.write("other-key", "key = 1 2 3 4 5 6 7 8\niv = 01234567 89abcdef\n", 0600);
    std::map<std::string, std::string> oneThread;  // each case's message on one thread
    for (const std::string threads : {"1", "3", "4"}) {
        for (const Bad& bad : cases) {
            SCOPED_TRACE(bad.name + ", -T " + threads);
            sandbox_.write("bad", bad.file);
            sandbox_.write("back", kPrecious, 0640);
            ToolOptions options = options_;
            for (const auto& [name, value] : bad.environment) options.environment[name] = value;
            std::vector<std::string> arguments = {"-d", "--unauthenticated", "-T", threads};
            arguments.insert(arguments.end(), bad.extra.begin(), bad.extra.end());
            if (bad.extra.empty()) arguments.insert(arguments.end(), {"--counts", "counts"});
            arguments.insert(arguments.end(), {"bad", "back"});
            ToolResult result = testing::runTool(sandbox_, arguments, options);
            EXPECT_EQ(result.exitStatus, 1);
            EXPECT_EQ(result.out, "");
            if (!bad.message.empty()) {
                EXPECT_EQ(result.err, bad.message);
            } else if (result.err.find("bytes, but the counts file makes") == std::string::npos) {
                EXPECT_EQ(result.err.substr(0, wrong.size()), wrong) << result.err;
            }
            EXPECT_EQ(sandbox_.read("back"), kPrecious);
            EXPECT_TRUE(sandbox_.temporaryFiles().empty());
            // Threads find what one thread finds.
            if (threads == "1") {
                oneThread[bad.name] = result.err;
            } else {
                EXPECT_EQ(result.err, oneThread[bad.name]);
            }
        }
    }

    // The pair of version 2 itself, with another key: its key check fails, on every thread count
    // alike, before INPUT is read.
    for (const char* threads : {"1", "3"}) {
        SCOPED_TRACE(std::string("a wrong key for the pair, -T ") + threads);
        sandbox_.write("back", kPrecious, 0640);
        ToolOptions options = options_;
        options.environment["HUFFCRYPT_KEY_FILE"] = "other-key";
        ToolResult result = testing::runTool(sandbox_, {"-d", "-T", threads, "--counts", "pair", "out", "back"}, options);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "huffcrypt: counts file pair: wrong key: the pair was not made with key file other-key (or its salt or "
                                 "key-check line changed)\n");
        EXPECT_EQ(sandbox_.read("back"), kPrecious);
        EXPECT_TRUE(sandbox_.temporaryFiles().empty());
    }
    // And with its key it gives the bytes back.
    ASSERT_EQ(run({"-q", "-d", "--counts", "pair", "out", "back"}).exitStatus, 0);
    EXPECT_TRUE(sandbox_.read("back") == text);

    // A malformed or truncated counts file, of either version, names the file and the line.
    for (const std::string name : {"pair", "counts"}) {
        SCOPED_TRACE(name);
        sandbox_.write("back", kPrecious, 0640);
        std::string counts = sandbox_.read(name);
        sandbox_.write("cut", counts.substr(0, counts.size() - 1));
        std::vector<std::string> arguments = {"-d", "--counts", "cut", "out", "back"};
        if (name == "counts") arguments.insert(arguments.begin() + 1, "--unauthenticated");
        ToolResult cut = run(arguments);
        EXPECT_EQ(cut.exitStatus, 1);
        EXPECT_EQ(cut.err.substr(0, 25), "huffcrypt: counts file cu");
        EXPECT_NE(cut.err.find(": the line does not end with a newline"), std::string::npos) << cut.err;
        EXPECT_EQ(sandbox_.read("back"), kPrecious);
    }

    // -d without --counts is a usage error.
    ToolResult missing = run({"-d", "out", "back"});
    EXPECT_EQ(missing.exitStatus, 2);
    EXPECT_EQ(missing.err, "huffcrypt: -d: needs the counts file of the encoding run: --counts FILE\nTry 'huffcrypt --help'\n");
}

// Counts whose code bits do not fit in 64 bits: the counts file is what is wrong. A counts file
// of version 1 gives them in the clear (--unauthenticated); one of version 2 made with the key
// (its tag holds) gives them once decrypted, and so may counts that add up to more than a
// file can hold, which version 1 cannot write.
TEST_F(RoundTrip, CountsWhoseCodeBitsOverflowNameTheCountsFile) {
    // Seven values of 2^60 each: codes of 3 bits (six) and 2 bits (one), 20 * 2^60 bits.
    std::string text = "huffcrypt-counts 1\n";
    ByteCounts counts{};
    for (const char* value : {"41", "42", "43", "44", "45", "46", "47"}) text += std::string(value) + " 1152921504606846976\n";
    for (int value = 0x41; value <= 0x47; ++value) counts[static_cast<std::size_t>(value)] = std::uint64_t{1} << 60;
    sandbox_.write("big", text);
    sandbox_.write("empty", "");
    ToolResult result = run({"-d", "--unauthenticated", "--counts", "big", "empty", "back"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "huffcrypt: counts file big: the counts' code bits overflow 64 bits\n");
    EXPECT_FALSE(sandbox_.exists("back"));

    sandbox_.write("big-pair", testing::sealedPairText(kKeySettings, {0x5a17, 0xc0ffee}, counts, ""));
    ToolResult sealed = run({"-d", "--counts", "big-pair", "empty", "back"});
    EXPECT_EQ(sealed.exitStatus, 1);
    EXPECT_EQ(sealed.err, "huffcrypt: counts file big-pair: the counts' code bits overflow 64 bits\n");
    EXPECT_FALSE(sandbox_.exists("back"));

    // 2^63 - 1 and 1.
    ByteCounts tooMany{};
    tooMany['a'] = (std::uint64_t{1} << 63) - 1;
    tooMany['b'] = 1;
    sandbox_.write("too-many", testing::sealedPairText(kKeySettings, {0x5a17, 0xc0ffef}, tooMany, ""));
    ToolResult over = run({"-d", "--counts", "too-many", "empty", "back"});
    EXPECT_EQ(over.exitStatus, 1);
    EXPECT_EQ(over.err, "huffcrypt: counts file too-many: the counts add up to more than 2^63 - 1\n");
    EXPECT_FALSE(sandbox_.exists("back"));
}

// Decoded bytes are as private as their encoding: a new OUTPUT takes at most its permission bits.
TEST_F(RoundTrip, DecodedOutputTakesAtMostTheEncodingsMode) {
    sandbox_.write("in", "abracadabra", 0600);
    ASSERT_EQ(run({"-q", "--counts", "counts", "in", "out"}).exitStatus, 0);
    EXPECT_EQ(sandbox_.statusOf("out").st_mode & 07777, 0600U);
    ASSERT_EQ(run({"-q", "-d", "--counts", "counts", "out", "back"}).exitStatus, 0);
    EXPECT_EQ(sandbox_.statusOf("back").st_mode & 07777, 0600U);
    chmod(sandbox_.path("out").c_str(), 0640);
    ASSERT_EQ(run({"-q", "-d", "--counts", "counts", "out", "back2"}).exitStatus, 0);
    EXPECT_EQ(sandbox_.statusOf("back2").st_mode & 07777, 0640U);
}

// The counts file may not be OUTPUT itself. (That the two are committed together is shown by
// the fault injection tests, which fail OUTPUT's rename.)
TEST_F(RoundTrip, CountsFileIsNotOutput) {
    sandbox_.write("in", "abracadabra");
    sandbox_.write("out2", kPrecious, 0640);
    ToolResult same = run({"--counts", "out2", "in", "out2"});
    EXPECT_EQ(same.exitStatus, 1);
    EXPECT_EQ(same.err, "huffcrypt: out2: the counts file would be OUTPUT itself\n");
    EXPECT_EQ(sandbox_.read("out2"), kPrecious);
}

// Decoded bytes and a counts file are not the binary encoding: both may go to a terminal (a
// pseudo-terminal here, named as OUTPUT and as the counts file), where the encoding may not.
TEST_F(RoundTrip, DecodedBytesAndTheCountsFileMayGoToATerminal) {
    int master = testing::openPseudoTerminal();
    ASSERT_GE(master, 0);
    std::string terminal = ptsname(master);
    // Everything the terminal shows so far, without the carriage returns its output adds.
    auto shown = [&] {
        std::string text;
        char buffer[4096];
        for (ssize_t got; (got = read(master, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
        std::erase(text, '\r');
        return text;
    };
    ASSERT_EQ(fcntl(master, F_SETFL, O_NONBLOCK), 0);
    sandbox_.write("in", "abracadabra");
    ASSERT_EQ(run({"-q", "--counts", "counts", "in", "out"}).exitStatus, 0);

    // The counts file shown is that of out2 (its own IV and salt): the input's counts under the
    // key, and it decodes out2.
    ToolResult counts = run({"-q", "--counts", terminal, "in", "out2"});
    EXPECT_EQ(counts.exitStatus, 0) << counts.err;
    const std::string shownCounts = shown();
    const testing::PairFile pair = testing::readPairFile(shownCounts, kKeySettings);
    EXPECT_TRUE(pair.keyFits);
    EXPECT_EQ(pair.counts, testing::byteCountsOf("abracadabra"));
    sandbox_.write("shown-counts", shownCounts);
    ToolResult fromShown = run({"-q", "-d", "--counts", "shown-counts", "out2", "back2"});
    EXPECT_EQ(fromShown.exitStatus, 0) << fromShown.err;
    EXPECT_EQ(sandbox_.read("back2"), "abracadabra");

    ToolResult decoded = run({"-q", "-d", "--counts", "counts", "out", terminal});
    EXPECT_EQ(decoded.exitStatus, 0) << decoded.err;
    EXPECT_EQ(shown(), "abracadabra");

    ToolResult encoded = run({"-q", "in", terminal});
    EXPECT_EQ(encoded.exitStatus, 1);
    EXPECT_EQ(encoded.err, "huffcrypt: " + terminal + ": is a terminal; the encoding is binary and is not written to one "
                           "(name a file, or redirect to one)\n");
    EXPECT_EQ(shown(), "");
    close(master);
}

}  // namespace
}  // namespace huffcrypt::decodingTests
