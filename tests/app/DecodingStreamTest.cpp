// Decoding streams: INPUT read once (a pipe, a device), read no further than the counts allow;
// noise decoded to standard output, which is written as the bytes come, never more often than
// the counts; and the counts file read from a pipe.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "DecodingFixture.h"
#include "app/io/InputFile.h"
#include "support/FileState.h"

namespace huffcrypt::decodingTests {
namespace {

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

}  // namespace
}  // namespace huffcrypt::decodingTests
