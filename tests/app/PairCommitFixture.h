#pragma once

// What the tests of a pair's commit share. The counts file and OUTPUT are committed as one
// pair: both become the new files, or neither. Under an exclusive lock on their directory an
// existing counts file gets a second name (.huffcrypt-old-XXXXXX-NAME, a hard link, or the file
// itself moved there where a link is refused), the new counts file is renamed over the counts
// name, the new OUTPUT over OUTPUT, and the second name is removed; a failed rename of OUTPUT
// puts the old counts back. Here: the key, runs plain or under strace, seeded inputs, a pair
// made by the tool and checked, and the names of the commit's files. The tests that need strace
// are skipped when it is not installed (a failure under CI).

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/TestKeys.h"
#include "support/EncodingCheck.h"
#include "support/FileState.h"
#include "support/PairFile.h"
#include "support/Strace.h"
#include "support/ToolRunner.h"

namespace huffcrypt::pairCommitTests {

using testing::Sandbox;
using testing::ToolOptions;
using testing::ToolResult;
using testing::byteCountsOf;
using testing::FileState;
using testing::kStrace;
using testing::readAll;
using testing::stateOf;

using testing::kKeyFile;
using testing::kSettings;

// The environment of a run. LeakSanitizer cannot work in a process that strace traces, so in
// sanitizer builds the leak check is left to the other tests.
inline std::map<std::string, std::optional<std::string>> runEnvironment() {
    return {{"HUFFCRYPT_KEY_FILE", "key"}, {"ASAN_OPTIONS", "detect_leaks=0"}};
}

// A run of the tool under strace (these system calls traced, with these "-e inject=..." values),
// its log written to `log`.
inline ToolOptions traced(const std::string& syscalls, const std::vector<std::string>& injections, const std::string& log) {
    ToolOptions options;
    options.environment = runEnvironment();
    options.wrapper = {kStrace, "-f", "-qq", "-y", "-o", log, "-e", "trace=" + syscalls};
    for (const std::string& injection : injections) {
        options.wrapper.push_back("-e");
        options.wrapper.push_back("inject=" + injection);
    }
    options.timeoutSeconds = 120;
    return options;
}

// Makes options' standard input a new FIFO "fifo" in the sandbox, which a child process fills with
// `bytes` (testing::feedFifo): INPUT read once, as from a pipe. @return the writer, to wait for
// after the run.
inline pid_t feedStandardInput(const Sandbox& sandbox, ToolOptions& options, const std::string& bytes) {
    pid_t writer = testing::feedFifo(sandbox, "fifo", bytes);
    EXPECT_GT(writer, 0);
    options.stdinPath = sandbox.path("fifo");
    return writer;
}

inline ToolOptions plain() {
    ToolOptions options;
    options.environment = {{"HUFFCRYPT_KEY_FILE", "key"}};
    options.timeoutSeconds = 120;
    return options;
}

// Seeded input: mostly a few letters, and other bytes, their mix set by `seed`.
inline std::string randomInput(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::string input(size, '\0');
    unsigned letters = 3 + seed % 7;
    for (char& c : input) c = static_cast<char>(random() % 4 == 0 ? random() : 'a' + random() % letters);
    return input;
}

// Decoding `encoding` with `counts` (both in the sandbox) gives `expected`.
inline void expectDecodesTo(const Sandbox& sandbox, const std::string& counts, const std::string& encoding,
                     const std::string& expected) {
    SCOPED_TRACE("-d --counts " + counts + " " + encoding);
    ToolResult result = testing::runTool(sandbox, {"-q", "-d", "--counts", counts, encoding, "back"}, plain());
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    std::string bytes = sandbox.exists("back") ? sandbox.read("back") : "";
    unlink(sandbox.path("back").c_str());
    EXPECT_TRUE(bytes == expected) << "decoded to " << bytes.size() << " other bytes, not the " << expected.size() << " expected";
}

// `counts` and `encoding` (in the sandbox) are one pair made from `input`: the counts file is of
// version 2, fits the key and holds the input's byte counts, and the encoding is the input's
// under the IV that counts file names. Every pair has an IV of its own, so an OUTPUT beside
// another run's counts file fails this.
inline void expectPairOf(const Sandbox& sandbox, const std::string& counts, const std::string& encoding,
                  const std::string& input) {
    SCOPED_TRACE("the pair " + counts + " and " + encoding);
    testing::expectPairOf(sandbox.read(counts), sandbox.read(encoding), input, kSettings);
}

// A pair made by the tool: "c" and "o", from `input` (written to "old").
inline void makePair(const Sandbox& sandbox, const std::string& input) {
    sandbox.write("old", input, 0644);
    ToolResult result = testing::runTool(sandbox, {"-q", "--counts", "c", "old", "o"}, plain());
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    ASSERT_NO_FATAL_FAILURE(expectPairOf(sandbox, "c", "o", input));
}

// Waits until strace's log shows `count` calls of `syscall` begun (the last may be held), or
// until `strace` (a child of this process) ended or a minute went by. @return whether it did.
inline bool waitForCalls(pid_t strace, const std::string& log, const std::string& syscall, std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(strace), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
            return false;
        }
        std::string text = readAll(log);
        std::size_t seen = 0;
        for (std::size_t at = 0; (at = text.find(syscall + "(", at)) != std::string::npos; ++at) ++seen;
        if (seen >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

inline const std::string kOldCounts = R"(\.huffcrypt-old-[A-Za-z0-9]{6}-c)";
inline const std::string kNewCounts = R"(\.huffcrypt-new-[A-Za-z0-9]{6}-c)";
inline const std::string kNewOutput = R"(\.huffcrypt-new-[A-Za-z0-9]{6}-o)";

}  // namespace huffcrypt::pairCommitTests
