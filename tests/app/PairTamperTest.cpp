// Any change to a pair, to its counts file or to its OUTPUT, is refused with the message that
// names it, by decoding and by -t alike, before a byte of OUTPUT is written: an old OUTPUT keeps
// its bytes, and standard output gets nothing until the tag holds.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "PairAuthenticationFixture.h"

namespace huffcrypt::pairAuthenticationTests {
namespace {

// ---- Tampering ----

// Replaces the digit at `index` among the hex digits of the line that starts with `label ` by
// another lowercase hex digit.
void changeDigit(std::string& countsText, const std::string& label, std::size_t index) {
    std::vector<std::string> lines = linesOf(countsText);
    for (std::string& line : lines) {
        if (line.rfind(label + " ", 0) != 0) continue;
        std::vector<std::size_t> digits;
        for (std::size_t at = label.size() + 1; at < line.size(); ++at) {
            if (line[at] != ' ') digits.push_back(at);
        }
        ASSERT_LT(index, digits.size());
        char& digit = line[digits[index]];
        static constexpr char kHex[] = "0123456789abcdef";
        digit = kHex[(std::string_view(kHex).find(digit) + 1) % 16];
        countsText = joined(lines);
        return;
    }
    FAIL() << "no line " << label;
}

// The number of hex digits on a label's line.
std::size_t digitsOf(const std::string& label) {
    if (label == "iv" || label == "salt" || label == "key-check") return 16;
    if (label == "counts") return 4096;
    return 32;  // tag
}

void uppercaseLine(std::string& countsText, std::size_t index) {
    std::vector<std::string> lines = linesOf(countsText);
    ASSERT_LT(index, lines.size());
    std::string& line = lines[index];
    std::size_t space = line.find(' ');
    std::string before = line;
    std::transform(line.begin() + static_cast<std::ptrdiff_t>(space), line.end(), line.begin() + static_cast<std::ptrdiff_t>(space),
                   [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c; });
    ASSERT_NE(line, before) << "no letter among the digits of line " << index + 1;
    countsText = joined(lines);
}

struct Tampering {
    std::string name;
    std::function<void(std::string& counts, std::string& output)> change;
    std::string message;  // what the error says, from its start
};

// Every change to a pair is refused, with the message that tells what is wrong, by decoding and
// by -t alike; decoding leaves its old OUTPUT as it was, -t makes no file at all.
TEST_F(PairAuthenticationTest, EveryTamperingIsRefusedBeforeAnythingIsWritten) {
    const std::string input = mixedInput(6000, 2701);
    ASSERT_NO_FATAL_FAILURE(encode(input, "c", "o"));
    const std::string counts = sandbox_.read("c"), output = sandbox_.read("o");
    ASSERT_GE(output.size(), 4U * 40);
    // The same input encoded again: another IV and salt, so another pair.
    ASSERT_NO_FATAL_FAILURE(encode(input, "c-again", "o-again"));
    const std::string otherCounts = sandbox_.read("c-again");
    unlink(sandbox_.path("c-again").c_str());
    unlink(sandbox_.path("o-again").c_str());

    const std::string authentication = "huffcrypt: o with its counts file c: OUTPUT or counts file changed: authentication failed\n";
    const std::string wrongKey = "huffcrypt: counts file c: wrong key: the pair was not made with key file key (or its salt or key-check "
                                 "line changed)\n";
    const std::string line = "huffcrypt: counts file c: line ";

    // The counts of an input whose code is 8 words shorter, encrypted with the pair's own
    // stream, so that they fit OUTPUT cut by 8 words: only the tag can tell.
    auto cutToFittingCounts = [&](std::string& countsText, std::string& outputBytes) {
        Counts fitting = countsOf(input);
        const std::uint64_t target = encodedBytes(fitting) - 32;
        auto most = static_cast<std::size_t>(std::max_element(fitting.begin(), fitting.end()) - fitting.begin());
        while (encodedBytes(fitting) > target && fitting[most] > 1) --fitting[most];
        ASSERT_EQ(encodedBytes(fitting), target);
        AuxiliaryWords stream = auxiliaryWords(kKey, wordsOf(fieldOf(countsText, "salt")));
        std::vector<std::string> lines = linesOf(countsText);
        ASSERT_EQ(lines[4].rfind("counts ", 0), 0U);
        lines[4] = "counts " + encryptedCountsHex(fitting, stream);
        countsText = joined(lines);
        outputBytes.resize(outputBytes.size() - 32);
    };
    auto flipBit = [](std::size_t at) {
        return [at](std::string&, std::string& outputBytes) {
            std::size_t position = std::min(at, outputBytes.size() - 1);
            outputBytes[position] = static_cast<char>(outputBytes[position] ^ 0x10);
        };
    };
    auto lines = [](const std::function<void(std::vector<std::string>&)>& edit) {
        return [edit](std::string& countsText, std::string&) {
            std::vector<std::string> all = linesOf(countsText);
            ASSERT_EQ(all.size(), 6U);
            edit(all);
            countsText = joined(all);
        };
    };
    auto moveLine = [](std::size_t from, std::size_t to) {
        return [from, to](std::vector<std::string>& all) {
            std::string moved = all[from];
            all.erase(all.begin() + static_cast<std::ptrdiff_t>(from));
            all.insert(all.begin() + static_cast<std::ptrdiff_t>(to), moved);
        };
    };

    std::vector<Tampering> cases = {
        {"a bit of OUTPUT's first byte", flipBit(0), authentication},
        {"a bit of OUTPUT's middle byte", flipBit(output.size() / 2), authentication},
        {"a bit of OUTPUT's last byte", flipBit(SIZE_MAX), authentication},
        {"OUTPUT cut by a word", [](std::string&, std::string& o) { o.resize(o.size() - 4); }, authentication},
        {"OUTPUT extended by a word", [](std::string&, std::string& o) { o += std::string(4, '\0'); }, authentication},
        {"OUTPUT cut by 8 words, the counts made to fit", cutToFittingCounts, authentication},
        {"OUTPUT with the counts file of another encoding", [&](std::string& c, std::string&) { c = otherCounts; },
         authentication},
        {"the first line without its version", lines([](auto& all) { all[0] = "huffcrypt-counts"; }),
         line + "1: not a counts file"},
        {"a line dropped: the header", lines([](auto& all) { all.erase(all.begin()); }), line + "1: not a counts file"},
        {"a line dropped: iv", lines([](auto& all) { all.erase(all.begin() + 1); }), line + "2: expected \"iv\""},
        {"a line dropped: key-check", lines([](auto& all) { all.erase(all.begin() + 3); }), line + "4: expected \"key-check\""},
        {"a line dropped: tag", lines([](auto& all) { all.pop_back(); }),
         line + "6: missing; a version 2 counts file has six lines"},
        {"a line doubled: iv", lines([](auto& all) { all.insert(all.begin() + 1, all[1]); }), line + "3: expected \"salt\""},
        {"a line doubled: key-check", lines([](auto& all) { all.insert(all.begin() + 3, all[3]); }), line + "5: expected \"counts\""},
        // Past the most a counts file of either version can hold.
        {"a line doubled: counts", lines([](auto& all) { all.insert(all.begin() + 4, all[4]); }),
         "huffcrypt: counts file c: too large for a counts file\n"},
        {"a line doubled: tag", lines([](auto& all) { all.push_back(all[5]); }), line + "7: nothing may follow the tag line"},
        {"a line moved: salt before iv", lines(moveLine(2, 1)), line + "2: expected \"iv\""},
        {"a line moved: tag before counts", lines(moveLine(5, 4)), line + "5: expected \"counts\""},
        {"a line moved: the header last", lines(moveLine(0, 5)), line + "1: not a counts file"},
        {"CRLF line endings", [](std::string& c, std::string&) {
             std::string crlf;
             for (char ch : c) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
             c = crlf;
         }, line + "1: not a counts file"},
        {"CRLF on the iv line", lines([](auto& all) { all[1] += '\r'; }), line + "2: expected \"iv\" and two words of 8 lowercase hex digits"},
        {"no newline after the tag", [](std::string& c, std::string&) { c.pop_back(); },
         line + "6: the line does not end with a newline"},
        {"uppercase hex in counts", [](std::string& c, std::string&) { uppercaseLine(c, 4); },
         line + "5: expected \"counts\" and 4096 lowercase hex digits"},
        {"uppercase hex in the tag", [](std::string& c, std::string&) { uppercaseLine(c, 5); },
         line + "6: expected \"tag\" and 32 lowercase hex digits"},
        {"a version 1 header over version 2 lines", lines([](auto& all) { all[0] = "huffcrypt-counts 1"; }),
         line + "2: expected a line \"HH COUNT\""},
    };
    // A digit changed in every field: its first, one in the middle, its last. The salt and the key
    // check make another key check; the rest only the tag can tell.
    const std::vector<std::string> labels = {"iv", "salt", "key-check", "counts", "tag"};
    for (const std::string& label : labels) {
        const std::size_t count = digitsOf(label);
        for (std::size_t index : {std::size_t{0}, count / 2 + 1, count - 1}) {
            bool keyChecked = label == "salt" || label == "key-check";
            cases.push_back({label + " digit " + std::to_string(index), [label, index](std::string& c, std::string&) {
                                 changeDigit(c, label, index);
                             },
                             keyChecked ? wrongKey : authentication});
        }
    }

    for (const Tampering& tampering : cases) {
        SCOPED_TRACE(tampering.name);
        std::string badCounts = counts, badOutput = output;
        tampering.change(badCounts, badOutput);
        ASSERT_FALSE(badCounts == counts && badOutput == output) << "nothing changed";
        sandbox_.write("c", badCounts);
        sandbox_.write("o", badOutput);
        sandbox_.write("back", kPrecious, 0640);
        const FileState old = stateOf(sandbox_, "back");
        const std::vector<std::string> before = namesIn(sandbox_);

        ToolResult decoding = run({"-d", "--counts", "c", "o", "back"});
        EXPECT_EQ(decoding.exitStatus, 1);
        EXPECT_EQ(decoding.out, "");
        EXPECT_TRUE(decoding.err.starts_with(tampering.message)) << decoding.err;
        EXPECT_EQ(std::count(decoding.err.begin(), decoding.err.end(), '\n'), 1) << decoding.err;
        EXPECT_EQ(stateOf(sandbox_, "back"), old);
        EXPECT_TRUE(sandbox_.temporaryFiles().empty());

        ToolResult tested = run({"-t", "--counts", "c", "o"});
        EXPECT_EQ(tested.exitStatus, 1);
        EXPECT_EQ(tested.out, "");
        EXPECT_TRUE(tested.err.starts_with(tampering.message)) << tested.err;
        EXPECT_EQ(namesIn(sandbox_), before);
    }

    // The forged counts do fit the cut OUTPUT: with the key, -l (which leaves the tag to -t)
    // finds OUTPUT the size they give.
    std::string forgedCounts = counts, cutOutput = output;
    ASSERT_NO_FATAL_FAILURE(cutToFittingCounts(forgedCounts, cutOutput));
    sandbox_.write("c", forgedCounts);
    sandbox_.write("o", cutOutput);
    ToolResult listed = run({"-l", "--counts", "c", "o"});
    EXPECT_EQ(listed.exitStatus, 0) << listed.err;
    EXPECT_NE(listed.out.find("INPUT size     " + std::to_string(cutOutput.size()) + " bytes, as the counts give\n"),
              std::string::npos)
        << listed.out;
}

// ---- Standard output ----

// A child that copies what comes through a new FIFO at path into the file `into`: a run's
// standard output as a pipe.
pid_t drainFifo(const std::string& path, const std::string& into) {
    if (mkfifo(path.c_str(), 0600) != 0) return -1;
    pid_t reader = fork();
    if (reader != 0) return reader;
    int in = open(path.c_str(), O_RDONLY);
    int out = open(into.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) _exit(1);
    char buffer[1 << 16];
    for (ssize_t count; (count = read(in, buffer, sizeof buffer)) > 0;) {
        if (write(out, buffer, static_cast<std::size_t>(count)) != count) _exit(1);
    }
    _exit(0);
}

int waitForChild(pid_t child) {
    int status = 0;
    if (child <= 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// On threads the checking pass shares OUTPUT out in pieces of 256 KiB, each thread tagging a
// run of them: a changed byte in any piece, at the edges of the pieces and of the threads' runs,
// and a changed length are refused as on one thread, and the pair as it was decodes.
TEST_F(PairAuthenticationTest, OnThreadsEveryPieceIsChecked) {
    constexpr std::size_t kPiece = 256 << 10;
    const std::string input = mixedInput(3 << 20, 1907);
    ASSERT_NO_FATAL_FAILURE(encode(input, "c", "o"));
    const std::string output = sandbox_.read("o");
    ASSERT_GT(output.size(), 4 * kPiece + 16);
    const std::string authentication = "huffcrypt: o with its counts file c: OUTPUT or counts file changed: authentication failed\n";

    std::vector<std::pair<std::string, std::string>> changed;
    for (std::size_t at : {std::size_t{0}, kPiece - 1, kPiece, 2 * kPiece + 7, 3 * kPiece - 16, output.size() - 17,
                           output.size() - 1}) {
        std::string bytes = output;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
        changed.emplace_back("byte " + std::to_string(at), bytes);
    }
    changed.emplace_back("cut by a word", output.substr(0, output.size() - 4));
    changed.emplace_back("extended by a word", output + std::string(4, '\0'));
    for (const char* threads : {"2", "5"}) {
        for (const auto& [name, bytes] : changed) {
            SCOPED_TRACE(name + std::string(", -T ") + threads);
            sandbox_.write("o", bytes);
            sandbox_.write("back", kPrecious, 0640);
            ToolResult decoding = run({"-d", "-T", threads, "--counts", "c", "o", "back"});
            EXPECT_EQ(decoding.exitStatus, 1);
            EXPECT_EQ(decoding.err, authentication);
            EXPECT_EQ(sandbox_.read("back"), kPrecious);
            ToolResult tested = run({"-t", "-T", threads, "--counts", "c", "o"});
            EXPECT_EQ(tested.exitStatus, 1);
            EXPECT_EQ(tested.err, authentication);
        }
        sandbox_.write("o", output);
        ToolResult decoding = run({"-q", "-d", "-T", threads, "--counts", "c", "o", "back"});
        EXPECT_EQ(decoding.exitStatus, 0) << decoding.err;
        EXPECT_TRUE(sandbox_.read("back") == input);
    }
}

// A pipe decoded to standard output (a file or a pipe): with a bad tag nothing at all reaches
// it, though OUTPUT is longer than a read; with a good one every byte does, and OK goes to
// standard error.
TEST_F(PairAuthenticationTest, StandardOutputGetsNothingUntilTheTagHolds) {
    const std::string input = mixedInput(400000, 65);
    ASSERT_NO_FATAL_FAILURE(encode(input, "c", "o"));
    const std::string counts = sandbox_.read("c"), output = sandbox_.read("o");
    ASSERT_GT(output.size(), 3U << 16);
    std::string lastByteChanged = output;
    lastByteChanged.back() = static_cast<char>(lastByteChanged.back() ^ 0x80);
    std::string tagChanged = counts;
    ASSERT_NO_FATAL_FAILURE(changeDigit(tagChanged, "tag", 31));

    struct Case {
        std::string name;
        std::string counts, output;
        bool good;
    };
    const std::vector<Case> cases = {{"good", counts, output, true},
                                     {"OUTPUT's last byte changed", counts, lastByteChanged, false},
                                     {"the tag changed", tagChanged, output, false}};
    for (const Case& test : cases) {
        for (bool outputIsPipe : {false, true}) {
            SCOPED_TRACE(test.name + (outputIsPipe ? ", standard output a pipe" : ", standard output a file"));
            sandbox_.write("c", test.counts);
            unlink(sandbox_.path("in.fifo").c_str());
            unlink(sandbox_.path("out.fifo").c_str());
            pid_t writer = testing::feedFifo(sandbox_, "in.fifo", test.output);
            ASSERT_GT(writer, 0);
            pid_t reader = outputIsPipe ? drainFifo(sandbox_.path("out.fifo"), sandbox_.path("piped")) : 0;
            ToolOptions options = options_;
            options.stdinPath = sandbox_.path("in.fifo");
            if (outputIsPipe) options.stdoutPath = sandbox_.path("out.fifo");
            ToolResult result = testing::runTool(sandbox_, {"-d", "--counts", "c", "-", "-"}, options);
            EXPECT_EQ(waitForChild(writer), 0);
            if (outputIsPipe) {
                EXPECT_EQ(waitForChild(reader), 0);
            }
            std::string out = outputIsPipe ? sandbox_.read("piped") : result.out;
            if (test.good) {
                EXPECT_EQ(result.exitStatus, 0) << result.err;
                EXPECT_EQ(result.err, "OK\n");
                EXPECT_TRUE(out == input) << out.size() << " bytes out of " << input.size();
            } else {
                EXPECT_EQ(result.exitStatus, 1);
                EXPECT_EQ(result.err,
                          "huffcrypt: standard input with its counts file c: OUTPUT or counts file changed: authentication failed\n");
                EXPECT_EQ(out.size(), 0U);
            }
        }
    }
    EXPECT_TRUE(sandbox_.temporaryFiles().empty());
}

}  // namespace
}  // namespace huffcrypt::pairAuthenticationTests
