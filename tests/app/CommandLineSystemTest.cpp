// The binary at the limits of the system: a file size limit, a full filesystem, running out of
// memory, and a pipe at the bound of what is kept in memory, beyond it, and filling the
// directory that takes the rest.

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "CommandLineSystemFixture.h"

namespace huffcrypt::commandLineSystemTests {
namespace {

// A write beyond RLIMIT_FSIZE fails like any write error, whatever the spelling of OUTPUT.
TEST(FileSizeLimitTest, IsAWriteError) {
    Sandbox sandbox;
    ToolOptions options = withKey(sandbox);
    std::mt19937 random(6);
    std::string input(1 << 20, '\0');
    for (char& c : input) c = static_cast<char>(random());
    sandbox.write("in", input);
    options.fileSizeLimit = 64 * 1024;
    sandbox.link("made", "dangling");
    // A new file, an existing one by two spellings, and a dangling link whose target the run
    // made to find its place, which goes again.
    for (const char* output : {"new", "out", "/proc/self/cwd/out", "dangling"}) {
        SCOPED_TRACE(output);
        sandbox.write("out", kPrecious, 0640);
        ToolResult result = testing::runTool(sandbox, {"in", output}, options);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.err, std::string("huffcrypt: ") + output + ": File too large\n");
        EXPECT_EQ(sandbox.read("out"), kPrecious);
        EXPECT_EQ(namesIn(sandbox), (std::set<std::string>{"dangling", "in", "key", "out"}));
    }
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
    if (!filesystem.mounted()) HUFFCRYPT_SKIP_UNLESS_CI("cannot mount a tmpfs here (needs root)");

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

// Out of memory is reported like any failure: here a pipe's bytes kept in memory outgrow a small
// address space, where a regular file of the same size still fits.
TEST(OutOfMemoryTest, IsReportedLikeAnyFailure) {
#ifdef HUFFCRYPT_SANITIZE
    GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
#endif
    if (!testing::environmentWrapper().empty()) {
        GTEST_SKIP() << "the tool runs under HUFFCRYPT_TEST_WRAPPER (valgrind, qemu), which needs more address space than the "
                        "limit leaves";
    }
    Sandbox sandbox;
    ToolOptions options = withKey(sandbox);
    options.addressSpaceLimit = rlim_t{24} << 20;
    sandbox.write("in", std::string(16 << 20, 'a') + "b");
    ToolResult fromFile = testing::runTool(sandbox, {"in", "from-file"}, options);
    EXPECT_EQ(fromFile.exitStatus, 0) << fromFile.err;

    pid_t writer = testing::feedFifo(sandbox, "fifo", 16 << 20);
    ASSERT_GT(writer, 0);
    options.stdinPath = sandbox.path("fifo");
    ToolResult result = testing::runTool(sandbox, {"/dev/stdin", "out"}, options);
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "huffcrypt: /dev/stdin: out of memory\n");
    EXPECT_FALSE(sandbox.exists("out"));
    EXPECT_TRUE(sandbox.temporaryFiles().empty());
}

// A pipe longer than what is kept in memory: the rest goes to an unnamed file in TMPDIR, memory
// stays bounded, and the output is that of the same bytes in a regular file.
TEST(PipeInputTest, SpillsBeyondMemoryAndStaysBounded) {
    constexpr std::uint64_t kSize = std::uint64_t{96} << 20;
    Sandbox sandbox;
    ToolOptions options = withKey(sandbox);
    sandbox.makeDirectory("spill", 0700);
    options.environment["TMPDIR"] = sandbox.path("spill");
    pid_t writer = testing::feedFifo(sandbox, "fifo", kSize);
    ASSERT_GT(writer, 0);
    options.stdinPath = sandbox.path("fifo");
    ToolResult result = testing::runTool(sandbox, {"/dev/stdin", "from-pipe"}, options);
    waitpid(writer, nullptr, 0);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    expectPeakBelow(result, 64 * 1024);
    EXPECT_TRUE(std::filesystem::is_empty(sandbox.path("spill"))) << "the copy has no name";

    // The same bytes from a regular file, read in place.
    sandbox.write("in", testing::fifoBytes(kSize));
    options.stdinPath = "/dev/null";
    ASSERT_EQ(testing::runTool(sandbox, {"in", "from-file"}, options).exitStatus, 0);
    EXPECT_TRUE(sandbox.read("from-pipe") == sandbox.read("from-file"));
}

// /dev/zero never ends: its copy fills the spill directory, which fails the run cleanly.
TEST(PipeInputTest, FullSpillDirectoryFailsTheRun) {
    Sandbox sandbox;
    ToolOptions options = withKey(sandbox);
    sandbox.makeDirectory("spill");
    SmallFilesystem filesystem(sandbox.path("spill"));
    if (!filesystem.mounted()) HUFFCRYPT_SKIP_UNLESS_CI("cannot mount a tmpfs here (needs root)");
    options.environment["TMPDIR"] = sandbox.path("spill");
    sandbox.write("out", kPrecious, 0640);
    ToolResult result = testing::runTool(sandbox, {"/dev/zero", "out"}, options);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "huffcrypt: TMPDIR " + sandbox.path("spill") + ": cannot keep a copy of /dev/zero: No space left on device\n");
    expectPeakBelow(result, 64 * 1024);
    EXPECT_EQ(sandbox.read("out"), kPrecious);
    EXPECT_TRUE(std::filesystem::is_empty(sandbox.path("spill")));
}

// A pipe of exactly what is kept in memory (16 MiB) stays in memory, and one byte more goes to
// TMPDIR: here a directory that does not exist, so that a copy there fails the run.
TEST(PipeInputTest, SixteenMiBStayInMemoryAndOneByteMoreSpills) {
    Sandbox sandbox;
    ToolOptions options = withKey(sandbox);
    options.environment["TMPDIR"] = sandbox.path("missing");
    const std::uint64_t kept = std::uint64_t{16} << 20;
    for (std::uint64_t size : {kept, kept + 1}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        pid_t writer = testing::feedFifo(sandbox, "fifo", size);
        ASSERT_GT(writer, 0);
        options.stdinPath = sandbox.path("fifo");
        sandbox.write("from-pipe", kPrecious, 0640);
        ToolResult result = testing::runTool(sandbox, {"/dev/stdin", "from-pipe"}, options);
        waitpid(writer, nullptr, 0);
        unlink(sandbox.path("fifo").c_str());
        options.stdinPath = "/dev/null";
        if (size > kept) {
            // The one line names the spill directory and the error.
            const std::string reason = sandbox.path("missing") + ": cannot keep a copy of /dev/stdin: " + std::strerror(ENOENT) + "\n";
            EXPECT_EQ(result.exitStatus, 1);
            EXPECT_EQ(result.err.rfind("huffcrypt: ", 0), 0U) << result.err;
            EXPECT_TRUE(result.err.ends_with(reason)) << result.err;
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
            EXPECT_EQ(sandbox.read("from-pipe"), kPrecious);
            continue;
        }
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        // The same bytes from a regular file, read in place.
        sandbox.write("in", testing::fifoBytes(size));
        ASSERT_EQ(testing::runTool(sandbox, {"in", "from-file"}, options).exitStatus, 0);
        EXPECT_TRUE(sandbox.read("from-pipe") == sandbox.read("from-file"));
    }
}

}  // namespace
}  // namespace huffcrypt::commandLineSystemTests
