// INPUT under injected failures and changes: read errors in the middle of a pipe or of the copy
// kept of it, INPUT changed exactly between the passes, and a /proc file that is read only once.
// strace fails the reads, holds one, or shows what they gave.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "FaultInjectionFixture.h"
#include "support/TempDirectory.h"

namespace huffcrypt::faultTests {
namespace {

// INPUT that can be read only once, through a FIFO: a read error anywhere in it, or in the copy
// kept of it once it outgrows memory, fails the run with that error.
TEST(ReadOnceInputFaultTest, ReadErrorsFailTheRun) {
    REQUIRE_STRACE();
    const std::uint64_t kSize = 20 << 20;  // beyond what is kept in memory
    Sandbox sandbox;
    sandbox.write("key", kKeyFile, 0600);
    sandbox.makeDirectory("spill", 0700);
    auto run = [&](ToolOptions options) {
        options.environment["TMPDIR"] = sandbox.path("spill");
        unlink(sandbox.path("fifo").c_str());
        pid_t writer = testing::feedFifo(sandbox, "fifo", kSize);
        options.stdinPath = sandbox.path("fifo");
        ToolResult result = testing::runTool(sandbox, {"/dev/stdin", "out"}, options);
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
        return result;
    };
    struct Case {
        std::string syscall;
        std::string error;
        std::string fileMark;  // in strace's line for a call on the file
        std::string message;
    };
    std::string spill = sandbox.path("spill");
    for (const Case& testCase : std::vector<Case>{
             {"read", "EIO", sandbox.path("fifo>"), "huffcrypt: /dev/stdin: Input/output error\n"},
             {"write", "ENOSPC", spill + "/#", "huffcrypt: TMPDIR " + spill + ": cannot keep a copy of /dev/stdin: No space left on device\n"},
             {"pread64", "EIO", spill + "/#", "huffcrypt: TMPDIR " + spill + ": cannot keep a copy of /dev/stdin: Input/output error\n"}}) {
        SCOPED_TRACE(testCase.syscall);
        ToolOptions traced;
        traced.environment = tracedEnvironment();
        traced.environment["TMPDIR"] = sandbox.path("spill");
        std::string log = sandbox.path(".strace");
        traced.wrapper = {kStrace, "-f", "-qq", "-y", "-o", log, "-e", "trace=" + testCase.syscall};
        ASSERT_EQ(run(traced).exitStatus, 0);
        const std::size_t encodedSize = sandbox.read("out").size();
        std::vector<int> calls;
        {
            std::ifstream lines(log);
            int ordinal = 0;
            for (std::string line; std::getline(lines, line);) {
                if (line.find(testCase.syscall + "(") == std::string::npos) continue;
                ++ordinal;
                if (line.find(testCase.fileMark) != std::string::npos) calls.push_back(ordinal);
            }
        }
        unlink(log.c_str());
        ASSERT_GE(calls.size(), 3U);
        // The first, the ninth, one in the middle and the last.
        bool landed = false;  // on the planned file, in one run at least
        for (std::size_t index : {std::size_t{0}, std::min<std::size_t>(8, calls.size() - 1), calls.size() / 2, calls.size() - 1}) {
            SCOPED_TRACE("call " + std::to_string(calls[index]));
            sandbox.write("out", kPrecious, 0640);
            const std::string injectedLog = sandbox.path(".strace-injected");
            ToolResult result = run(injecting(testCase.syscall,
                                              {testCase.syscall + ":error=" + testCase.error + ":when=" + std::to_string(calls[index])},
                                              injectedLog));
            EXPECT_TRUE(sandbox.temporaryFiles().empty());
            EXPECT_TRUE(std::filesystem::is_empty(sandbox.path("spill")));
            // A pipe's reads come in other sizes from run to run (and the sanitizers' runtime
            // reads files of its own), so the planned number may fall on another call, or on
            // none: the run must then end as it would without the fault, or with its message.
            const std::string injected = injectedCall(injectedLog, testCase.syscall);
            unlink(injectedLog.c_str());
            if (injected.find(testCase.fileMark) == std::string::npos) {
                if (result.exitStatus == 0) {
                    EXPECT_EQ(sandbox.read("out").size(), encodedSize);
                } else {
                    EXPECT_EQ(result.err, testCase.message);
                    EXPECT_EQ(sandbox.read("out"), kPrecious);
                }
                continue;
            }
            landed = true;
            EXPECT_EQ(result.exitStatus, 1);
            EXPECT_EQ(result.err, testCase.message);
            EXPECT_EQ(sandbox.read("out"), kPrecious);
        }
        EXPECT_TRUE(landed) << "no fault fell on the file";
    }
}

// The number of the pread64 call that starts the second pass over `in` (the second read at
// offset 0).
int secondPassStart(const Sandbox& sandbox) {
    std::string log = sandbox.path(".strace");
    ToolOptions traced;
    traced.environment = tracedEnvironment();
    traced.wrapper = {kStrace, "-f", "-qq", "-y", "-o", log, "-e", "trace=pread64"};
    ToolResult result = testing::runTool(sandbox, {"in", "out"}, traced);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    std::ifstream lines(log);
    int ordinal = 0, starts = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("pread64(") == std::string::npos) continue;
        ++ordinal;
        if (line.find("/in>") != std::string::npos && line.find(", 0) = ") != std::string::npos && ++starts == 2) {
            unlink(log.c_str());
            return ordinal;
        }
    }
    unlink(log.c_str());
    return -1;
}

// INPUT changed exactly between the passes, the run held at the start of the second by strace,
// in ways that keep its size, its byte counts and its modification time; the last two keep every
// byte too, so that only the change time tells.
struct Change {
    std::string name;
    bool onTmpfs;  // where writes through a shared mapping keep even the change time
    std::function<void(const std::string& path)> apply;
};

std::ostream& operator<<(std::ostream& out, const Change& change) { return out << change.name; }

// Swaps bytes 7 and 8 (different values), through a shared mapping or with pwrite and the old
// times put back.
void swapThroughMapping(const std::string& path) {
    int descriptor = open(path.c_str(), O_RDWR);
    ASSERT_GE(descriptor, 0);
    void* mapped = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* bytes = static_cast<char*>(mapped);
    std::swap(bytes[7], bytes[8]);
    munmap(mapped, 4096);
    close(descriptor);
}

// Bytes 7 and 8 written again with pwrite, swapped or as they were, and the old times put back
// (as touch -r does).
void rewriteKeepingTimes(const std::string& path, bool swap) {
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    int descriptor = open(path.c_str(), O_RDWR);
    ASSERT_GE(descriptor, 0);
    char pair[2];
    ASSERT_EQ(pread(descriptor, pair, 2, 7), 2);
    if (swap) std::swap(pair[0], pair[1]);
    ASSERT_EQ(pwrite(descriptor, pair, 2, 7), 2);
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(futimens(descriptor, times), 0);
    close(descriptor);
}

void swapKeepingTimes(const std::string& path) { rewriteKeepingTimes(path, true); }

// The same two bytes written again, and the old times put back.
void rewriteKeepingBytesAndTimes(const std::string& path) { rewriteKeepingTimes(path, false); }

// The mode it has, given again.
void chmodToItsOwnMode(const std::string& path) {
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ASSERT_EQ(chmod(path.c_str(), before.st_mode & 07777), 0);
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

class InputChangedBetweenPassesTest : public ::testing::TestWithParam<Change> {};

TEST_P(InputChangedBetweenPassesTest, IsFound) {
    REQUIRE_STRACE();
    const Change& change = GetParam();
    std::unique_ptr<testing::TempDirectory> base;
    if (change.onTmpfs) {
        if (!testing::onTmpfs("/dev/shm")) HUFFCRYPT_SKIP_UNLESS_CI("/dev/shm is not a tmpfs");
        base = std::make_unique<testing::TempDirectory>("/dev/shm");
    }
    Sandbox sandbox(base ? base->path() : "");
    sandbox.write("key", kKeyFile, 0600);
    std::string input = randomInput(700000, 13);
    input[7] = 'x';
    input[8] = 'y';
    sandbox.write("in", input);
    sandbox.write("out", kPrecious, 0640);
    int held = secondPassStart(sandbox);
    ASSERT_GT(held, 0);
    sandbox.write("out", kPrecious, 0640);

    ToolOptions options = injecting("pread64", {"pread64:delay_enter=2000000:when=" + std::to_string(held)});
    pid_t strace = testing::startTool(sandbox, {"in", "out"}, options);
    // The tool is strace's child; the first pass is over once it has read the whole input.
    pid_t tool = testing::toolUnder(strace);
    ASSERT_GT(tool, 0);
    bool between = testing::waitUntilRead(tool, input.size());
    if (between) change.apply(sandbox.path("in"));
    ToolResult result = testing::finishTool(sandbox, strace, options);
    ASSERT_TRUE(between) << "the run ended before its second pass: status " << result.exitStatus << ", " << result.err;

    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "huffcrypt: in: the file changed while it was being read\n");
    EXPECT_EQ(sandbox.read("out"), kPrecious);
    EXPECT_TRUE(sandbox.temporaryFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(Changes, InputChangedBetweenPassesTest,
                         ::testing::Values(Change{"RewrittenWithItsTimesPutBack", false, swapKeepingTimes},
                                           Change{"WrittenThroughAMappingOnTmpfs", true, swapThroughMapping},
                                           Change{"SameBytesRewrittenWithItsTimesPutBack", false, rewriteKeepingBytesAndTimes},
                                           Change{"ItsModeGivenAgain", false, chmodToItsOwnMode}),
                         [](const auto& change) { return change.param.name; });

// A file of size 0 that yields other bytes on every read (/proc/stat) is read once: the output is
// the encoding of the bytes that one read gave.
TEST(ReadOnceInputTest, ProcFileIsReadOnce) {
    REQUIRE_STRACE();
    Sandbox sandbox;
    sandbox.write("key", kKeyFile, 0600);
    std::string log = sandbox.path(".strace");
    ToolOptions options;
    options.environment = tracedEnvironment();
    options.wrapper = {kStrace, "-qq", "-y", "-xx", "-s", "1000000", "-o", log, "-e", "trace=read,pread64"};
    ToolResult result = testing::runTool(sandbox, {"/proc/stat", "out"}, options);
    ASSERT_EQ(result.exitStatus, 0) << result.err;

    // What the tool read of /proc/stat, from strace's hex dump of every read (-xx writes the
    // descriptor's path in hex too).
    std::string file = "<";
    for (char c : std::string("/proc/stat")) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
        file += hex;
    }
    file += ">";
    std::string bytesRead;
    int passes = 0;
    std::ifstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(file) == std::string::npos) continue;
        ASSERT_EQ(line.rfind("read(", 0), 0U) << "read in place: " << line;
        std::size_t start = line.find('"'), end = line.find('"', start + 1);
        if (start + 1 == end) ++passes;
        for (std::size_t at = start + 1; at + 4 <= end; at += 4) {
            bytesRead += static_cast<char>(std::stoi(line.substr(at + 2, 2), nullptr, 16));
        }
    }
    EXPECT_EQ(passes, 1);
    ASSERT_FALSE(bytesRead.empty());
    expectEncodingOf(sandbox.read("out"), bytesRead);
}

}  // namespace
}  // namespace huffcrypt::faultTests
