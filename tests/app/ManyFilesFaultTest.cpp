// Runs over many files that meet a fault: files and directories the tool may not read among the
// others (the others done, each failure on its line, exit status 1), and a run ended by a
// terminating signal part way (no temporary file left, every pair made whole and decoding, and
// a second run with -f doing the rest).

#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ManyFilesFixture.h"

namespace huffcrypt::manyFilesTests {
namespace {

// Runs the tool as a user without the right to read what its permission bits forbid: root is
// run with CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH out of its bounding set (setpriv, of
// util-linux), so that chmod 000 keeps it out as it keeps out anyone else.
ToolOptions withoutOverride(Sandbox& sandbox) {
    ToolOptions options = withKey(sandbox);
    if (testing::runningAsRoot()) options.wrapper = {"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search"};
    return options;
}

TEST(ManyFilesFaultTest, UnreadableFileAndDirectoryFailAloneAndTheOthersAreDone) {
    Sandbox sandbox;
    makeTree(sandbox);
    sandbox.write("tree/secret", "not for this run\n", 0);
    sandbox.makeDirectory("tree/sub/locked", 0);
    ToolOptions options = withoutOverride(sandbox);
    ToolResult result = testing::finishTool(sandbox, testing::startTool(sandbox, {"--out-dir", "out", "-T", "4", "-r", "tree"}, options),
                                            options);
    sandbox.makeDirectory("tree/sub/locked", 0755);  // so that the sandbox can be removed
    EXPECT_EQ(result.exitStatus, 1) << result.err;
    EXPECT_EQ(result.out, "");
    // The walk's lines, in the order of the names; the unreadable file's when its run fails.
    EXPECT_EQ(result.err, treeNotes() + "huffcrypt: tree/sub/locked: Permission denied\n" +
                              "huffcrypt: tree/secret: Permission denied\n");
    expectPairsOf(sandbox, "out/tree", treeFiles());
    EXPECT_TRUE(temporariesUnder(sandbox, "out").empty());
}

struct SignalCase {
    int signalNumber;
    const char* threads;
};

std::ostream& operator<<(std::ostream& out, const SignalCase& test) {
    return out << sigabbrev_np(test.signalNumber) << "OnThreads" << test.threads;
}

constexpr int kSmallFiles = 3000;
constexpr std::size_t kFinishedBeforeTheSignal = 20;

std::string smallFileName(int index) {
    char name[32];
    std::snprintf(name, sizeof name, "many/f%04d", index);
    return name;
}

// How many counts files are under out/many: pairs put in place (the counts file goes first).
std::size_t countsFilesMade(const Sandbox& sandbox) {
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(sandbox.path("out/many"), error)) {
        if (entry.path().string().ends_with(".hc.counts")) ++count;
    }
    return count;
}

bool running(pid_t child) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

class ManyFilesSignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(ManyFilesSignalTest, LeavesWholePairsOnlyAndARunWithForceDoesTheRest) {
    const SignalCase& test = GetParam();
    Sandbox sandbox;
    sandbox.makeDirectory("many");
    std::map<std::string, std::string> files;
    for (int index = 0; index < kSmallFiles; ++index) {
        std::string name = smallFileName(index);
        files[name.substr(5)] = skewedBytes(1024, static_cast<unsigned>(index));
        sandbox.write(name, files[name.substr(5)]);
    }
    ToolOptions options = withKey(sandbox);
    pid_t child = testing::startTool(sandbox, {"--out-dir", "out", "-T", test.threads, "-r", "many"}, options);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (running(child) && countsFilesMade(sandbox) < kFinishedBeforeTheSignal && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(child, test.signalNumber);
    ToolResult result = testing::finishTool(sandbox, child, options);
    ASSERT_EQ(result.signalNumber, test.signalNumber) << "exit status " << result.exitStatus << ": " << result.err;

    EXPECT_TRUE(temporariesUnder(sandbox, "out").empty());
    // Every pair in place is whole and decodes; the run stopped before the end.
    std::map<std::string, std::string> made = filesUnder(sandbox, "out/many");
    std::map<std::string, std::string> finished;
    for (const auto& [path, content] : made) {
        if (path.ends_with(".hc.counts")) finished[path.substr(0, path.size() - 10)] = files[path.substr(0, path.size() - 10)];
    }
    EXPECT_GE(finished.size(), kFinishedBeforeTheSignal);
    EXPECT_LT(finished.size(), files.size()) << "the run ended before the signal";
    expectPairsOf(sandbox, "out/many", finished);

    ToolResult again = testing::finishTool(
        sandbox, testing::startTool(sandbox, {"-q", "-f", "--out-dir", "out", "-T", test.threads, "-r", "many"}, options), options);
    EXPECT_EQ(again.exitStatus, 0) << again.err;
    EXPECT_EQ(again.err, "");
    expectPairsOf(sandbox, "out/many", files);
    EXPECT_TRUE(temporariesUnder(sandbox, "out").empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, ManyFilesSignalTest,
                         ::testing::Values(SignalCase{SIGTERM, "1"}, SignalCase{SIGTERM, "4"}, SignalCase{SIGINT, "4"}),
                         [](const auto& named) {
                             return std::string(sigabbrev_np(named.param.signalNumber)) + "OnThreads" + named.param.threads;
                         });

}  // namespace
}  // namespace huffcrypt::manyFilesTests
