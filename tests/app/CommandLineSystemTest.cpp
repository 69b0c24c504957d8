// The binary under conditions the case table cannot set up: signals in the middle of a run, a
// full filesystem, running out of memory.

#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/mount.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "support/ToolRunner.h"

namespace huffcrypt {
namespace {

using testing::Sandbox;
using testing::ToolOptions;
using testing::ToolResult;

const char* const kKeyFile = "key = 1 2 3 4 5 6 7 8\niv = 9 a\n";
const char* const kPrecious = "precious old output\n";

ToolOptions withKey(Sandbox& sandbox) {
    sandbox.write("key", kKeyFile, 0600);
    ToolOptions options;
    options.environment = {{"HUFFCRYPT_KEY_FILE", "key"}};
    return options;
}

// A sparse file of two byte values: quick to make, and long enough to encode that a signal
// arrives while the temporary output file exists.
void writeLongSparseInput(const Sandbox& sandbox, const std::string& name) {
    int descriptor = open(sandbox.path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(ftruncate(descriptor, off_t{1} << 30), 0);
    ASSERT_EQ(pwrite(descriptor, "x", 1, 12345), 1);
    close(descriptor);
}

// Starts a run on a long input "in" over an existing "out" (kPrecious) and waits until it has
// created its temporary output file, that is, until the second pass over the input has begun.
// @return the run's process, or -1 (the run ended) if no temporary file appeared.
pid_t startInSecondPass(const Sandbox& sandbox, const ToolOptions& options) {
    writeLongSparseInput(sandbox, "in");
    sandbox.write("out", kPrecious, 0640);
    pid_t child = testing::startTool(sandbox, {"in", "out"}, options);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (sandbox.temporaryFiles().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!sandbox.temporaryFiles().empty()) return child;
    kill(child, SIGKILL);
    testing::finishTool(sandbox, child, options);
    return -1;
}

class SignalTest : public ::testing::TestWithParam<int> {};

TEST_P(SignalTest, RemovesTheTemporaryFileAndEndsByTheSignal) {
    int signalNumber = GetParam();
    Sandbox sandbox;
    ToolOptions options = withKey(sandbox);
    pid_t child = startInSecondPass(sandbox, options);
    ASSERT_NE(child, -1) << "the run never created its temporary file";
    ino_t inode = sandbox.statusOf("out").st_ino;
    kill(child, signalNumber);
    ToolResult result = testing::finishTool(sandbox, child, options);

    EXPECT_EQ(result.signalNumber, signalNumber) << "exit status " << result.exitStatus << ": " << result.err;
    EXPECT_TRUE(sandbox.temporaryFiles().empty());
    EXPECT_EQ(sandbox.read("out"), kPrecious);
    EXPECT_EQ(sandbox.statusOf("out").st_ino, inode);
}

INSTANTIATE_TEST_SUITE_P(Terminating, SignalTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& signal) { return std::string(sigabbrev_np(signal.param)); });

// The input changes while it is encoded: longer, or one byte rewritten in place.
class InputChangeTest : public ::testing::TestWithParam<bool> {};

TEST_P(InputChangeTest, FailsAndLeavesTheOldOutput) {
    bool append = GetParam();
    Sandbox sandbox;
    ToolOptions options = withKey(sandbox);
    pid_t child = startInSecondPass(sandbox, options);
    ASSERT_NE(child, -1) << "the run never created its temporary file";
    int descriptor = open(sandbox.path("in").c_str(), O_WRONLY | (append ? O_APPEND : 0));
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(append ? write(descriptor, "yyyy", 4) : pwrite(descriptor, "x", 1, 7), append ? 4 : 1);
    close(descriptor);
    ToolResult result = testing::finishTool(sandbox, child, options);

    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "huffcrypt: in: the file changed while it was being read\n");
    EXPECT_EQ(sandbox.read("out"), kPrecious);
    EXPECT_TRUE(sandbox.temporaryFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(Changes, InputChangeTest, ::testing::Values(true, false),
                         [](const auto& change) { return change.param ? "Appended" : "RewrittenInPlace"; });

TEST(FileSizeLimitTest, IsAWriteError) {
    Sandbox sandbox;
    ToolOptions options = withKey(sandbox);
    std::mt19937 random(6);
    std::string input(1 << 20, '\0');
    for (char& c : input) c = static_cast<char>(random());
    sandbox.write("in", input);
    options.fileSizeLimit = 64 * 1024;
    ToolResult result = testing::runTool(sandbox, {"in", "out"}, options);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "huffcrypt: out: File too large\n");
    EXPECT_FALSE(sandbox.exists("out"));
    EXPECT_TRUE(sandbox.temporaryFiles().empty());
}

// With stderr on a terminal a long run shows a progress line and erases it before "OK".
TEST(ProgressTest, ShownOnATerminalAndErased) {
    Sandbox sandbox;
    ToolOptions options = withKey(sandbox);
    writeLongSparseInput(sandbox, "in");
    int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    options.stderrPath = ptsname(terminal);

    pid_t child = testing::startTool(sandbox, {"in", "out"}, options);
    std::string shown;
    char buffer[4096];
    // Read while the run goes on, so that the terminal never fills up.
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        struct pollfd ready = {terminal, POLLIN, 0};
        if (poll(&ready, 1, 50) > 0) {
            ssize_t count = read(terminal, buffer, sizeof buffer);
            if (count > 0) shown.append(buffer, static_cast<std::size_t>(count));
        }
    }
    struct pollfd ready = {terminal, POLLIN, 0};
    while (poll(&ready, 1, 0) > 0) {
        ssize_t count = read(terminal, buffer, sizeof buffer);
        if (count <= 0) break;
        shown.append(buffer, static_cast<std::size_t>(count));
    }
    close(terminal);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(sandbox.read(".stdout"), "OK\n");
    EXPECT_NE(shown.find("huffcrypt: "), std::string::npos) << shown;
    EXPECT_NE(shown.find("%, "), std::string::npos) << shown;
    ASSERT_GE(shown.size(), 4U);
    EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K") << "the line is erased at the end";
}

class SmallFilesystem {
public:
    explicit SmallFilesystem(const std::string& path) : path_(path) {
        mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, "size=1m") == 0;
    }
    ~SmallFilesystem() {
        if (mounted_) umount(path_.c_str());
    }
    bool mounted() const { return mounted_; }

private:
    std::string path_;
    bool mounted_ = false;
};

TEST(FullFilesystemTest, KeepsTheOldOutputAndLeavesNoTemporaryFile) {
    Sandbox sandbox;
    ToolOptions options = withKey(sandbox);
    sandbox.makeDirectory("small");
    SmallFilesystem filesystem(sandbox.path("small"));
    if (!filesystem.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";

    std::mt19937 random(5);
    std::string input(4 << 20, '\0');
    for (char& c : input) c = static_cast<char>(random());
    sandbox.write("in", input);
    sandbox.write("small/out", kPrecious, 0640);
    ino_t inode = sandbox.statusOf("small/out").st_ino;

    ToolResult result = testing::runTool(sandbox, {"in", "small/out"}, options);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "huffcrypt: small/out: No space left on device\n");
    EXPECT_EQ(sandbox.read("small/out"), kPrecious);
    EXPECT_EQ(sandbox.statusOf("small/out").st_ino, inode);
    EXPECT_EQ(sandbox.statusOf("small/out").st_mode & 07777, 0640U);
    for (const auto& entry : std::filesystem::directory_iterator(sandbox.path("small"))) {
        EXPECT_EQ(entry.path().filename(), "out");
    }
}

TEST(OutOfMemoryTest, IsReportedLikeAnyFailure) {
#ifdef HUFFCRYPT_SANITIZE
    GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
#endif
    Sandbox sandbox;
    ToolOptions options = withKey(sandbox);
    ASSERT_EQ(mkfifo(sandbox.path("fifo").c_str(), 0600), 0);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        signal(SIGPIPE, SIG_IGN);
        int descriptor = open(sandbox.path("fifo").c_str(), O_WRONLY);
        std::string block(1 << 20, 'a');
        for (int i = 0; i < 256 && write(descriptor, block.data(), block.size()) > 0; ++i) {
        }
        _exit(0);
    }
    options.stdinPath = sandbox.path("fifo");
    options.addressSpaceLimit = rlim_t{96} << 20;
    ToolResult result = testing::runTool(sandbox, {"/dev/stdin", "out"}, options);
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "huffcrypt: /dev/stdin: out of memory\n");
    EXPECT_FALSE(sandbox.exists("out"));
    EXPECT_TRUE(sandbox.temporaryFiles().empty());
}

}  // namespace
}  // namespace huffcrypt
