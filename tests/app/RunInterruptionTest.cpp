// A run acted on in the middle: every signal that ends it leaves nothing behind and OUTPUT as it
// was, and INPUT changed under it, in either pass and on one thread or four, fails it with the
// old OUTPUT kept.

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "CommandLineSystemFixture.h"

namespace huffcrypt::commandLineSystemTests {
namespace {

// Starts a run on a long input "in" over an existing "out" (kPrecious) and waits until it has
// read more than `bytes` (kLongInputSize: its second pass over the input has begun). @return the
// run's process, or -1 if it ended first.
pid_t startReading(const Sandbox& sandbox, const ToolOptions& options, const std::vector<std::string>& arguments = {"in", "out"},
                   std::uint64_t bytes = kLongInputSize) {
    writeLongSparseInput(sandbox, "in");
    sandbox.write("out", kPrecious, 0640);
    ToolOptions watched = options;
    watched.watched = true;
    pid_t child = testing::startTool(sandbox, arguments, watched);
    if (testing::waitUntilRead(child, bytes)) return child;
    kill(child, SIGKILL);
    testing::finishTool(sandbox, child, options);
    return -1;
}

// Every signal that ends the process, SIGKILL too: nothing is left in the directory, and OUTPUT
// is as it was.
class SignalTest : public ::testing::TestWithParam<int> {};

TEST_P(SignalTest, LeavesNothingBehindAndEndsByTheSignal) {
    int signalNumber = GetParam();
    Sandbox sandbox;
    ToolOptions options = withKey(sandbox);
    pid_t child = startReading(sandbox, options);
    ASSERT_NE(child, -1) << "the run ended before its second pass";
    ino_t inode = sandbox.statusOf("out").st_ino;
    kill(child, signalNumber);
    ToolResult result = testing::finishTool(sandbox, child, options);

    EXPECT_EQ(result.signalNumber, signalNumber) << "exit status " << result.exitStatus << ": " << result.err;
    EXPECT_EQ(namesIn(sandbox), (std::set<std::string>{"in", "key", "out"}));
    EXPECT_EQ(sandbox.read("out"), kPrecious);
    EXPECT_EQ(sandbox.statusOf("out").st_ino, inode);
}

INSTANTIATE_TEST_SUITE_P(Terminating, SignalTest,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU, SIGVTALRM,
                                           SIGKILL),
                         [](const auto& signal) { return std::string(sigabbrev_np(signal.param)); });

// The input changes while it is read: longer, one byte rewritten in place, or cut to a sixteenth
// of its length (below where the first pass reads); in the first pass or in the second, on one
// thread or on four. On four, a cut in the first pass leaves pieces that still gave bytes after
// a short one, which that pass finds itself: it is reported as one thread reports a change.
enum class Change { kAppended, kRewrittenInPlace, kCut };
struct InputChangeCase {
    Change change;
    bool firstPass;
    const char* threads;
};

std::string nameOf(const InputChangeCase& test) {
    const char* change = test.change == Change::kAppended ? "Appended" : test.change == Change::kCut ? "Cut" : "RewrittenInPlace";
    return std::string(change) + (test.firstPass ? "InFirstPass" : "InSecondPass") + "On" + test.threads + "Threads";
}

std::ostream& operator<<(std::ostream& out, const InputChangeCase& test) { return out << nameOf(test); }

class InputChangeTest : public ::testing::TestWithParam<InputChangeCase> {};

TEST_P(InputChangeTest, FailsAndLeavesTheOldOutput) {
    const InputChangeCase& test = GetParam();
    Sandbox sandbox;
    ToolOptions options = withKey(sandbox);
    // An eighth of the first pass read, or all of it.
    std::uint64_t read = test.firstPass ? kLongInputSize / 8 : kLongInputSize;
    pid_t child = startReading(sandbox, options, {"-T", test.threads, "in", "out"}, read);
    ASSERT_NE(child, -1) << "the run ended before it had read " << read << " bytes";
    int descriptor = open(sandbox.path("in").c_str(), O_WRONLY | (test.change == Change::kAppended ? O_APPEND : 0));
    ASSERT_GE(descriptor, 0);
    switch (test.change) {
        case Change::kAppended: ASSERT_EQ(write(descriptor, "yyyy", 4), 4); break;
        case Change::kRewrittenInPlace: ASSERT_EQ(pwrite(descriptor, "x", 1, 7), 1); break;
        case Change::kCut: ASSERT_EQ(ftruncate(descriptor, kLongInputSize / 16), 0); break;
    }
    close(descriptor);
    ToolResult result = testing::finishTool(sandbox, child, options);

    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "huffcrypt: in: the file changed while it was being read\n");
    EXPECT_EQ(sandbox.read("out"), kPrecious);
    EXPECT_TRUE(sandbox.temporaryFiles().empty());
}

std::vector<InputChangeCase> inputChangeCases() {
    std::vector<InputChangeCase> cases;
    for (Change change : {Change::kAppended, Change::kRewrittenInPlace, Change::kCut}) {
        for (bool firstPass : {true, false}) {
            for (const char* threads : {"1", "4"}) cases.push_back({change, firstPass, threads});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Changes, InputChangeTest, ::testing::ValuesIn(inputChangeCases()),
                         [](const auto& named) { return nameOf(named.param); });

}  // namespace
}  // namespace huffcrypt::commandLineSystemTests
