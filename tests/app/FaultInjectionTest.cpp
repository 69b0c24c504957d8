// Failures injected into real runs with strace: every write, read, close, rename, chmod and
// fallocate that touches the run's own files fails in turn, and each run must end cleanly: "OK"
// with the right output, or status 1 with one line on stderr, the old OUTPUT as it was (content,
// inode, mode), no temporary file, and INPUT unharmed. Signals arrive in the middle of a write
// held open; the output goes to full and read-only filesystems. Skipped when strace is not
// installed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "huffman/HuffmanTree.h"
#include "support/EncodingCheck.h"
#include "support/ToolRunner.h"

namespace huffcrypt {
namespace {

using testing::Sandbox;
using testing::ToolOptions;
using testing::ToolResult;

const char* const kStrace = "/usr/bin/strace";
const char* const kKeyFile = "key = 1 2 3 4 5 6 7 8\niv = 9 a\n";
const CipherSettings kSettings = {{1, 2, 3, 4, 5, 6, 7, 8}, {9, 10}};
const char* const kPrecious = "precious old output\n";

bool haveStrace() { return access(kStrace, X_OK) == 0; }

// The environment of a traced run. LeakSanitizer cannot work in a process that strace traces, so
// in sanitizer builds the leak check is left to the other tests.
std::map<std::string, std::optional<std::string>> tracedEnvironment() {
    return {{"HUFFCRYPT_KEY_FILE", "key"}, {"ASAN_OPTIONS", "detect_leaks=0"}};
}

std::string randomInput(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::string input(size, '\0');
    for (char& c : input) c = static_cast<char>(random() % 3 == 0 ? random() : 'a' + random() % 8);
    return input;
}

void expectEncodingOf(const std::string& output, const std::string& input) {
    testing::expectEncodingOf(output, input, kSettings);
}

struct FileState {
    std::string content;
    ino_t inode = 0;
    mode_t mode = 0;
    bool operator==(const FileState&) const = default;
};

FileState stateOf(const Sandbox& sandbox, const std::string& name) {
    struct stat status = sandbox.statusOf(name);
    return {sandbox.read(name), status.st_ino, status.st_mode};
}

struct Fault {
    std::string syscall;
    std::string error;
};

std::ostream& operator<<(std::ostream& out, const Fault& fault) { return out << fault.syscall << "/" << fault.error; }

// The calls of one syscall in a normal run, in order, that touch the sandbox's files or stdout.
std::vector<int> callsOnOurFiles(const Sandbox& sandbox, const std::vector<std::string>& arguments, const Fault& fault) {
    ToolOptions options;
    options.environment = tracedEnvironment();
    std::string log = sandbox.path(".strace");
    options.wrapper = {kStrace, "-f", "-qq", "-y", "-o", log, "-e", "trace=" + fault.syscall};
    ToolResult result = testing::runTool(sandbox, arguments, options);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    std::ifstream lines(log);
    std::vector<int> calls;
    std::string line;
    int ordinal = 0;
    while (std::getline(lines, line)) {
        if (line.find(fault.syscall + "(") == std::string::npos || line.find("resumed>") != std::string::npos) continue;
        ++ordinal;
        // strace -y names the working directory after AT_FDCWD: that says nothing of the file.
        for (std::size_t at; (at = line.find("AT_FDCWD<")) != std::string::npos;) line.erase(at, line.find('>', at) - at + 1);
        bool ours = line.find(sandbox.dir()) != std::string::npos || line.find(".huffcrypt-") != std::string::npos ||
                    line.find(fault.syscall + "(1<") != std::string::npos;
        if (ours) calls.push_back(ordinal);
    }
    unlink(log.c_str());
    return calls;
}

class FaultInjectionTest : public ::testing::TestWithParam<Fault> {};

TEST_P(FaultInjectionTest, EveryCallOnTheRunsFilesFailsCleanly) {
    if (!haveStrace()) GTEST_SKIP() << "strace is not installed";
    const Fault& fault = GetParam();
    const std::string input = randomInput(700000, 11);
    for (bool sameFile : {false, true}) {
        SCOPED_TRACE(sameFile ? "INPUT and OUTPUT the same file" : "separate INPUT and OUTPUT");
        Sandbox sandbox;
        sandbox.write("key", kKeyFile, 0600);
        std::vector<std::string> arguments = {"in", sameFile ? "in" : "out"};
        sandbox.write("in", input, 0644);
        if (!sameFile) sandbox.write("out", kPrecious, 0640);
        std::vector<int> calls = callsOnOurFiles(sandbox, arguments, fault);
        ASSERT_FALSE(calls.empty()) << "no " << fault.syscall << " on the run's files";

        for (int call : calls) {
            SCOPED_TRACE(fault.syscall + " number " + std::to_string(call) + " fails with " + fault.error);
            sandbox.write("in", input, 0644);
            if (!sameFile) sandbox.write("out", kPrecious, 0640);
            FileState inputBefore = stateOf(sandbox, "in");
            FileState outputBefore = stateOf(sandbox, arguments[1]);

            ToolOptions options;
            options.environment = tracedEnvironment();
            options.wrapper = {kStrace,      "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + fault.syscall, "-e",
                               "inject=" + fault.syscall + ":error=" + fault.error + ":when=" + std::to_string(call)};
            ToolResult result = testing::runTool(sandbox, arguments, options);
            std::cout << "  " << fault << " at call " << call << (sameFile ? " (same file)" : "") << ": status "
                      << result.exitStatus << (result.err.empty() ? "" : ", " + result.err.substr(0, result.err.size() - 1))
                      << "\n";

            EXPECT_EQ(result.signalNumber, 0);
            EXPECT_TRUE(sandbox.temporaryFiles().empty());
            if (result.exitStatus == 0) {
                EXPECT_EQ(result.out, "OK\n");
                EXPECT_EQ(result.err, "");
                expectEncodingOf(sandbox.read(arguments[1]), input);
                continue;
            }
            ASSERT_EQ(result.exitStatus, 1) << result.err;
            EXPECT_EQ(result.out, "");
            EXPECT_TRUE(std::regex_match(result.err, std::regex("huffcrypt: [^\n]+: [^\n]+\n"))) << result.err;
            if (result.err.rfind("huffcrypt: standard output: ", 0) == 0) {
                // Only "OK" could not be written: OUTPUT is already the new file.
                expectEncodingOf(sandbox.read(arguments[1]), input);
                continue;
            }
            if (!sameFile) {
                EXPECT_EQ(stateOf(sandbox, "in"), inputBefore);
            }
            EXPECT_EQ(stateOf(sandbox, arguments[1]), outputBefore) << result.err;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Syscalls, FaultInjectionTest,
                         ::testing::Values(Fault{"write", "ENOSPC"}, Fault{"write", "EIO"}, Fault{"pread64", "EIO"},
                                           Fault{"read", "EIO"}, Fault{"close", "EIO"}, Fault{"rename", "EIO"},
                                           Fault{"rename", "EXDEV"}, Fault{"fchmod", "EPERM"},
                                           Fault{"openat", "EACCES"}, Fault{"openat", "EMFILE"},
                                           Fault{"fallocate", "ENOSPC"}, Fault{"fallocate", "EOPNOTSUPP"},
                                           Fault{"fallocate", "EINVAL"}),
                         [](const auto& fault) { return fault.param.syscall + "_" + fault.param.error; });

// A signal while a write is held open: the process ends by the signal and leaves nothing behind.
class SignalDuringWriteTest : public ::testing::TestWithParam<int> {};

TEST_P(SignalDuringWriteTest, EndsByTheSignalAndLeavesNoPartialFile) {
    if (!haveStrace()) GTEST_SKIP() << "strace is not installed";
    int signalNumber = GetParam();
    Sandbox sandbox;
    sandbox.write("key", kKeyFile, 0600);
    sandbox.write("in", randomInput(700000, 12));
    sandbox.write("out", kPrecious, 0640);
    FileState outputBefore = stateOf(sandbox, "out");
    ToolOptions options;
    options.environment = tracedEnvironment();
    std::string log = sandbox.path(".strace");
    // The second write (the output's second chunk) is held for 3 s before it starts; the signal
    // sent meanwhile arrives as the write is let go.
    options.wrapper = {kStrace, "-f", "-qq", "-o", log, "-e", "trace=write", "-e", "inject=write:delay_enter=3000000:when=2"};
    pid_t strace = testing::startTool(sandbox, {"in", "out"}, options);

    // The tool is strace's child; wait until it is held in its second write.
    pid_t tool = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream children("/proc/" + std::to_string(strace) + "/task/" + std::to_string(strace) + "/children");
        children >> tool;
        std::ifstream written(log);
        std::string text((std::istreambuf_iterator<char>(written)), {});
        std::size_t first = text.find("write(");
        if (tool > 0 && first != std::string::npos && text.find("write(", first + 1) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GT(tool, 0);
    ASSERT_FALSE(sandbox.temporaryFiles().empty());
    kill(tool, signalNumber);
    ToolResult result = testing::finishTool(sandbox, strace, options);

    std::ifstream traced(log);
    std::string text((std::istreambuf_iterator<char>(traced)), {});
    EXPECT_NE(text.find(std::string("+++ killed by SIG") + sigabbrev_np(signalNumber)), std::string::npos)
        << text.substr(text.size() > 400 ? text.size() - 400 : 0);
    EXPECT_EQ(result.signalNumber, signalNumber) << "strace passes the tool's end on";
    EXPECT_TRUE(sandbox.temporaryFiles().empty());
    EXPECT_EQ(stateOf(sandbox, "out"), outputBefore);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringWriteTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& signal) { return std::string(sigabbrev_np(signal.param)); });

// OUTPUT on a read-only filesystem: refused with EROFS, also for root, and an existing file there
// is left as it was.
TEST(ReadOnlyFilesystemTest, RefusesWithEROFS) {
    Sandbox sandbox;
    sandbox.write("key", kKeyFile, 0600);
    sandbox.write("in", "abracadabra");
    sandbox.makeDirectory("ro");
    std::string mountPoint = sandbox.path("ro");
    if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    sandbox.write("ro/out", kPrecious, 0640);
    ASSERT_EQ(mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m"), 0);
    FileState before = stateOf(sandbox, "ro/out");
    ToolOptions options;
    options.environment = {{"HUFFCRYPT_KEY_FILE", "key"}};
    for (const char* name : {"ro/out", "ro/new"}) {
        ToolResult result = testing::runTool(sandbox, {"in", name}, options);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.err, std::string("huffcrypt: ") + name + ": Read-only file system\n");
    }
    EXPECT_EQ(stateOf(sandbox, "ro/out"), before);
    EXPECT_FALSE(sandbox.exists("ro/new"));
    umount(mountPoint.c_str());
}

}  // namespace
}  // namespace huffcrypt
