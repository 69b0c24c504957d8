// Getting the bytes back: the counts file's format, and the tool's round trip from INPUT through
// an encoding and its counts file to INPUT again, with every check of the decoder failing its bad
// case cleanly (status 1, one message, OUTPUT as it was).
//
// An encoding run with --counts writes a counts file of version 2, under a fresh IV and salt:
// two runs on one input give other files, the same counts. Its key check and then its tag come
// before anything else of the pair, so the checks that come after them (INPUT's length, the fill
// bits, the decoded counts) are reached here with counts files of version 1, written by hand,
// decoded with --unauthenticated under the settings' IV, with which the encoding was made
// (--settings-iv).

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "pair/CountsFile.h"
#include "app/io/InputFile.h"
#include "support/EncodingCheck.h"
#include "support/FibonacciCounts.h"
#include "support/FileState.h"
#include "support/PairFile.h"
#include "support/ToolRunner.h"
#include "huffcrypt/types.hpp"

namespace huffcrypt {
namespace {

using testing::Sandbox;
using testing::ToolOptions;
using testing::ToolResult;

TEST(CountsFileTest, TextOfTheCounts) {
    ByteCounts counts{};
    counts['A'] = 12345;
    counts[0] = 1;
    counts[255] = 9223372036854763461ULL;  // the total is 2^63 - 1
    EXPECT_EQ(countsText(counts), "huffcrypt-counts 1\n00 1\n41 12345\nff 9223372036854763461\n");
    EXPECT_EQ(parseCounts(countsText(counts), "c"), counts);
    EXPECT_EQ(countsText(ByteCounts{}), "huffcrypt-counts 1\n");
    EXPECT_EQ(parseCounts("huffcrypt-counts 1\n", "c"), ByteCounts{});
}

TEST(CountsFileTest, RefusesWhatItWouldNotWrite) {
    struct Bad {
        std::string text;
        std::string message;
    };
    const std::string form = "expected a line \"HH COUNT\": a byte value as two lowercase hex digits, one space, a "
                             "count from 1 in decimal, byte values in increasing order";
    const std::vector<Bad> cases = {
        {"", "c: line 1: empty; a counts file starts with \"huffcrypt-counts 1\""},
        {"huffcrypt-counts 2\n", "c: line 1: not a counts file of this version (the first line must be \"huffcrypt-counts 1\")"},
        {"huffcrypt-counts 10\n", "c: line 1: not a counts file of this version (the first line must be \"huffcrypt-counts 1\")"},
        {"huffcrypt-counts 1 \n", "c: line 1: not a counts file of this version (the first line must be \"huffcrypt-counts 1\")"},
        {"huffcrypt-counts 1", "c: line 1: the line does not end with a newline"},
        {"huffcrypt-counts 1\n41 5", "c: line 2: the line does not end with a newline"},
        {"huffcrypt-counts 1\n41 0\n", "c: line 2: " + form},
        {"huffcrypt-counts 1\n41 07\n", "c: line 2: " + form},
        {"huffcrypt-counts 1\n4A 7\n", "c: line 2: " + form},
        {"huffcrypt-counts 1\n41  7\n", "c: line 2: " + form},
        {"huffcrypt-counts 1\n41 7 \n", "c: line 2: " + form},
        {"huffcrypt-counts 1\n41 -7\n", "c: line 2: " + form},
        {"huffcrypt-counts 1\n\n", "c: line 2: " + form},
        {"huffcrypt-counts 1\n42 1\n41 1\n", "c: line 3: byte values must be in increasing order, each once"},
        {"huffcrypt-counts 1\n41 1\n41 1\n", "c: line 3: byte values must be in increasing order, each once"},
        {"huffcrypt-counts 1\n41 9223372036854775808\n", "c: line 2: the count is larger than 2^63 - 1"},
        {"huffcrypt-counts 1\n41 12345678901234567890\n", "c: line 2: the count is larger than 2^63 - 1"},
        {"huffcrypt-counts 1\n41 1234567890123456789012345678901234567890\n", "c: line 2: the count is larger than 2^63 - 1"},
        {"huffcrypt-counts 1\n41 12345678901234567890x\n", "c: line 2: " + form},
        {"huffcrypt-counts 1\n41 9223372036854775807\n42 1\n", "c: line 3: the counts add up to more than 2^63 - 1"},
    };
    for (const Bad& bad : cases) {
        SCOPED_TRACE(bad.text);
        try {
            parseCounts(bad.text, "c");
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), bad.message);
        }
    }
}

const char* const kKey = "key = 1a2b 3c4d 5e6f 7a8b 9c0d 1e2f 3a4b 5c6d\niv = 01234567 89abcdef\n";
// kKey's words.
const CipherSettings kKeySettings = {{0x1a2b, 0x3c4d, 0x5e6f, 0x7a8b, 0x9c0d, 0x1e2f, 0x3a4b, 0x5c6d}, {0x01234567, 0x89abcdef}};
const char* const kPrecious = "precious old output\n";

class RoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox_.write("key", kKey, 0600);
        options_.environment = {{"HUFFCRYPT_KEY_FILE", "key"}};
    }
    ToolResult run(std::vector<std::string> arguments) { return testing::runTool(sandbox_, arguments, options_); }
    Sandbox sandbox_;
    ToolOptions options_;
};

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

// A pipe that a child process fills: first `bytes`, then, if `endless`, more bytes until the
// reader goes. How many bytes the pipe took is written to the file `fedName` when it is done.
class Feeder {
public:
    Feeder(const Sandbox& sandbox, const std::string& bytes, bool endless, std::string fedName = "fed")
        : fedPath_(sandbox.path(fedName)) {
        int ends[2];
        if (pipe(ends) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            close(ends[0]);
            signal(SIGPIPE, SIG_IGN);
            std::uint64_t fed = 0;
            auto feed = [&](const char* data, std::size_t size) {
                while (size > 0) {
                    ssize_t written = write(ends[1], data, size);
                    if (written <= 0) return false;
                    fed += static_cast<std::uint64_t>(written);
                    data += written;
                    size -= static_cast<std::size_t>(written);
                }
                return true;
            };
            const std::string more(64 << 10, 'x');
            // At most 1 GiB in all, so that a reader that never stops ends the test, not the machine.
            if (feed(bytes.data(), bytes.size()) && endless) {
                while (fed < (std::uint64_t{1} << 30) && feed(more.data(), more.size())) {
                }
            }
            std::ofstream(fedPath_) << fed;
            _exit(0);
        }
        close(ends[1]);
        readEnd_ = ends[0];
        capacity_ = fcntl(readEnd_, F_GETPIPE_SZ);
    }
    ~Feeder() { finish(); }

    Feeder(const Feeder&) = delete;
    Feeder& operator=(const Feeder&) = delete;

    // Puts the pipe on the run's standard input.
    std::function<void()> asStandardInput() const {
        int readEnd = readEnd_;
        return [readEnd] {
            if (dup2(readEnd, STDIN_FILENO) < 0) _exit(126);
        };
    }

    // Once the run is over: how many bytes the pipe took.
    std::uint64_t finish() {
        if (readEnd_ >= 0) close(readEnd_);
        readEnd_ = -1;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
        std::uint64_t fed = 0;
        std::ifstream(fedPath_) >> fed;
        return fed;
    }
    std::uint64_t capacity() const { return static_cast<std::uint64_t>(capacity_); }

private:
    std::string fedPath_;
    pid_t pid_ = -1;
    int readEnd_ = -1;
    int capacity_ = 0;
};

// INPUT read once (a pipe, a device). With a counts file of version 1 (--unauthenticated), whose
// counts are known before INPUT is read, it is read no further than they allow and one byte more,
// whatever follows: an endless or extended input fails at once, and nothing is decoded from it.
// A pair of version 2 keeps its counts unknown until the tag over all of INPUT holds, so INPUT
// is read to its end first, into a copy (memory, then TMPDIR): what is read is bounded only by
// what arrives and by what the copy may take. A pipe cut short or extended fails at the tag once
// it ends; an endless one, or a device, fails when its copy can grow no more (here at a limit on
// the size of the files the run may write), not reading on past it; OUTPUT is as it was either way.
TEST_F(RoundTrip, InputReadOnceIsReadNoFurtherThanTheCountsAllow) {
    std::mt19937 random(31);
    std::string text;
    const char* words[] = {"pipe ", "ends ", "HERE ", "or\n", "never "};
    while (text.size() < 600000) text += words[random() % 5];
    sandbox_.write("in", text);
    ASSERT_EQ(run({"-q", "--settings-iv", "--counts", "pair", "in", "out"}).exitStatus, 0);
    sandbox_.write("counts", testing::countsTextOf(text));
    const std::string encoded = sandbox_.read("out");
    const std::string length = std::to_string(encoded.size());
    sandbox_.write("one-value", "huffcrypt-counts 1\n71 5000\n");
    const std::string lengthMessage = ": wrong counts file, or a file cut short or extended\n";
    const std::string moreThanTheCounts = " bytes, but the counts file makes " + length + lengthMessage;
    sandbox_.makeDirectory("spill", 0700);
    const std::string spill = sandbox_.path("spill");
    // The copy of a pipe or device beyond what memory keeps may take this much.
    const rlim_t copyLimit = 4 << 20;
    const std::string copyFull = ": File too large\n";
    const std::string authentication = " with its counts file pair: OUTPUT or counts file changed: authentication failed\n";

    struct Case {
        std::string name;
        std::string counts;  // the counts file
        std::string input;   // "-" for the pipe, else a path
        std::string fed;     // what the pipe gets first
        bool endless;        // and then bytes for ever
        std::string message;
    };
    const std::vector<Case> cases = {
        {"extended by one byte", "counts", "-", encoded + "x", false,
         "huffcrypt: standard input: more than " + length + moreThanTheCounts},
        {"cut short", "counts", "-", encoded.substr(0, encoded.size() - 4), false,
         "huffcrypt: standard input: " + std::to_string(encoded.size() - 4) + moreThanTheCounts},
        {"endless", "counts", "-", encoded, true, "huffcrypt: standard input: more than " + length + moreThanTheCounts},
        {"one value, endless", "one-value", "-", "", true,
         "huffcrypt: standard input: more than 0 bytes, but the counts file makes 0" + lengthMessage},
        {"one value, one byte", "one-value", "-", "q", false,
         "huffcrypt: standard input: more than 0 bytes, but the counts file makes 0" + lengthMessage},
        {"/dev/zero", "counts", "/dev/zero", "", false, "huffcrypt: /dev/zero: more than " + length + moreThanTheCounts},
        {"/dev/urandom", "counts", "/dev/urandom", "", false, "huffcrypt: /dev/urandom: more than " + length + moreThanTheCounts},
        {"one value, /dev/zero", "one-value", "/dev/zero", "", false,
         "huffcrypt: /dev/zero: more than 0 bytes, but the counts file makes 0" + lengthMessage},
        // The pair of version 2.
        {"pair, extended by one byte", "pair", "-", encoded + "x", false, "huffcrypt: standard input" + authentication},
        {"pair, cut short", "pair", "-", encoded.substr(0, encoded.size() - 4), false,
         "huffcrypt: standard input" + authentication},
        {"pair, endless", "pair", "-", encoded, true,
         "huffcrypt: TMPDIR " + spill + ": cannot keep a copy of standard input" + copyFull},
        {"pair, /dev/zero", "pair", "/dev/zero", "", false, "huffcrypt: TMPDIR " + spill + ": cannot keep a copy of /dev/zero" + copyFull},
    };
    for (const char* threads : {"1", "4"}) {
        for (const Case& bad : cases) {
            SCOPED_TRACE(bad.name + ", -T " + threads);
            const bool paired = bad.counts == "pair";
            sandbox_.write("back", kPrecious, 0640);
            ToolOptions options = options_;
            options.timeoutSeconds = 120;  // a run that reads for ever ends by SIGALRM, and fails here
            options.environment["TMPDIR"] = spill;
            if (paired) options.fileSizeLimit = copyLimit;
            std::optional<Feeder> feeder;
            if (bad.input == "-") {
                feeder.emplace(sandbox_, bad.fed, bad.endless);
                options.inChild = feeder->asStandardInput();
            }
            std::vector<std::string> arguments = {"-d", "-T", threads, "--counts", bad.counts, bad.input, "back"};
            if (!paired) arguments.insert(arguments.begin() + 1, "--unauthenticated");
            ToolResult result = testing::runTool(sandbox_, arguments, options);
            EXPECT_EQ(result.exitStatus, 1);
            EXPECT_EQ(result.err, bad.message);
            EXPECT_EQ(sandbox_.read("back"), kPrecious);
            EXPECT_TRUE(sandbox_.temporaryFiles().empty());
            EXPECT_TRUE(std::filesystem::is_empty(spill));
            if (feeder && bad.endless) {
                // What was read, and what the pipe held when the run ended: for the pair, what
                // memory keeps, what the copy took and the chunk that did not fit.
                std::uint64_t capacity = feeder->capacity();
                std::uint64_t fed = feeder->finish();
                EXPECT_LE(fed, paired ? InputFile::kMaxKeptBytes + copyLimit + (64 << 10) + capacity
                                      : (bad.counts == "counts" ? encoded.size() : 0) + 1 + capacity);
            }
        }
    }
}

// Noise (a wrong IV) decoded to standard output, which is written as the bytes come: no byte
// value reaches it more often than its count, however the noise decodes. Three values, or five,
// equally often: the codes are 1, 2, 2 bits (2, 2, 2, 3, 3), so random bits decode to a code of
// 1.5 bits on average (2.25) against 1.67 (2.4) in the input: noise gives more bytes than the
// counts, a half of them the first value where its count is a third. Noise is what a counts file
// of version 1 (--unauthenticated) meets under a wrong IV of the settings; a pair of version 2
// names its own IV, which the settings' does not change, and a pair whose OUTPUT changed (noise
// under the right IV) writes no byte at all to standard output, since nothing is decoded before
// the tag holds.
TEST_F(RoundTrip, NoiseNeverGivesMoreBytesThanTheCounts) {
    for (std::uint32_t values : {3U, 5U}) {
        SCOPED_TRACE(std::to_string(values) + " values, seed 41");
        std::mt19937 random(41);
        std::string input(400000, '\0');
        for (char& c : input) c = static_cast<char>('a' + random() % values);
        sandbox_.write("in", input);
        ASSERT_EQ(run({"-q", "--settings-iv", "--counts", "pair", "in", "out"}).exitStatus, 0);
        sandbox_.write("counts", testing::countsTextOf(input));
        ByteCounts limits{};
        for (char c : input) ++limits[static_cast<unsigned char>(c)];
        std::string changed = sandbox_.read("out");
        changed[changed.size() / 3] = static_cast<char>(changed[changed.size() / 3] ^ 0x04);
        sandbox_.write("changed", changed);
        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE(std::string("-T ") + threads);
            ToolOptions options = options_;
            options.environment["HUFFCRYPT_IV"] = "1 2";
            options.stdoutPath = sandbox_.path("noise");
            ToolResult result =
                testing::runTool(sandbox_, {"-d", "--unauthenticated", "-T", threads, "--counts", "counts", "out", "-"}, options);
            EXPECT_EQ(result.exitStatus, 1);
            EXPECT_EQ(result.err.rfind("huffcrypt: out: wrong key, IV or counts file (", 0), 0U) << result.err;
            std::string noise = sandbox_.read("noise");
            EXPECT_LE(noise.size(), input.size());
            ByteCounts counts{};
            for (char c : noise) ++counts[static_cast<unsigned char>(c)];
            for (std::size_t value = 0; value < 256; ++value) EXPECT_LE(counts[value], limits[value]) << value;

            // The pair, under the same settings: its own IV, and the input.
            ToolResult paired = testing::runTool(sandbox_, {"-d", "-T", threads, "--counts", "pair", "out", "-"}, options);
            EXPECT_EQ(paired.exitStatus, 0) << paired.err;
            EXPECT_TRUE(sandbox_.read("noise") == input);
            // Its OUTPUT changed: nothing.
            ToolResult refused = testing::runTool(sandbox_, {"-d", "-T", threads, "--counts", "pair", "changed", "-"}, options);
            EXPECT_EQ(refused.exitStatus, 1);
            EXPECT_EQ(refused.err, "huffcrypt: changed with its counts file pair: OUTPUT or counts file changed: authentication failed\n");
            EXPECT_EQ(sandbox_.read("noise"), "");
        }
    }
}

// The counts file may be read from a pipe: standard input, or a pipe named /dev/fd/N; it may not
// be INPUT itself.
TEST_F(RoundTrip, CountsFileFromAPipe) {
    sandbox_.write("in", "abracadabra");
    ASSERT_EQ(run({"-q", "--counts", "counts", "in", "out"}).exitStatus, 0);
    const std::string counts = sandbox_.read("counts");
    for (const char* path : {"-", "/dev/stdin", "/dev/fd/0"}) {
        SCOPED_TRACE(path);
        Feeder feeder(sandbox_, counts, false);
        ToolOptions options = options_;
        options.inChild = feeder.asStandardInput();
        ToolResult result = testing::runTool(sandbox_, {"-d", "--counts", path, "out", "back"}, options);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(sandbox_.read("back"), "abracadabra");
    }
    // Both from standard input: one pipe cannot be both.
    sandbox_.write("back", kPrecious, 0640);
    {
        Feeder feeder(sandbox_, counts, false);
        ToolOptions options = options_;
        options.inChild = feeder.asStandardInput();
        ToolResult both = testing::runTool(sandbox_, {"-d", "--counts", "-", "-", "back"}, options);
        EXPECT_EQ(both.exitStatus, 1);
        EXPECT_EQ(both.err, "huffcrypt: standard input: the counts file would be INPUT itself\n");
        EXPECT_EQ(sandbox_.read("back"), kPrecious);
    }
    // Too large for a counts file: refused after a few KiB, not read to the end.
    Feeder flood(sandbox_, "huffcrypt-counts 1\n", true);
    ToolOptions options = options_;
    options.inChild = flood.asStandardInput();
    ToolResult large = testing::runTool(sandbox_, {"-d", "--counts", "-", "out", "back"}, options);
    EXPECT_EQ(large.exitStatus, 1);
    EXPECT_EQ(large.err, "huffcrypt: counts file on standard input: too large for a counts file\n");
    std::uint64_t capacity = flood.capacity();
    EXPECT_LE(flood.finish(), 8192 + 1 + capacity);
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
}  // namespace huffcrypt
